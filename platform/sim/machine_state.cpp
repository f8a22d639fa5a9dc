#include "platform/sim/machine_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/sim/machine.h"

namespace platform::sim {

namespace {

std::filesystem::path StateFolder() {
  return MachineDir() / "state";
}

// Holds the machine-wide lock, shared for reading or exclusive for changing.
// flock locks belong to the open file, so threads of one process exclude
// each other as well as other processes do.
class MachineLock {
 public:
  explicit MachineLock(int operation) {
    std::error_code error;
    std::filesystem::create_directories(StateFolder(), error);
    fd_ = ::open((MachineDir() / "state.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) return;
    int result;
    do {
      result = ::flock(fd_, operation);
    } while (result != 0 && errno == EINTR);
    if (result != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~MachineLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

  bool Held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::string ReadArea(const std::string& area) {
  std::ifstream file(StateFolder() / area, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Written aside (under a name that is no area name) and renamed into place, so that a crash
// mid-write leaves the old text rather than half of the new one.
bool WriteArea(const std::string& area, const std::string& text) {
  const std::filesystem::path file = StateFolder() / area;
  const std::filesystem::path written = file.string() + ".new";
  {
    std::ofstream out(written, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  std::error_code error;
  std::filesystem::rename(written, file, error);
  return !error;
}

}  // namespace

bool MachineState::IsAreaName(const std::string& area) {
  if (area.empty()) return false;
  return std::all_of(area.begin(), area.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::string MachineState::Read(const std::string& area) {
  if (!IsAreaName(area)) return {};
  MachineLock lock(LOCK_SH);
  return ReadArea(area);
}

bool MachineState::Update(const std::string& area,
                          const std::function<std::string(const std::string&)>& change) {
  if (!IsAreaName(area)) return false;
  MachineLock lock(LOCK_EX);
  if (!lock.Held()) return false;
  return WriteArea(area, change(ReadArea(area)));
}

std::vector<std::string> MachineState::Areas() {
  MachineLock lock(LOCK_SH);
  std::vector<std::string> areas;
  std::error_code error;
  std::filesystem::directory_iterator entry(StateFolder(), error);
  for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    if (IsAreaName(name)) areas.push_back(name);
  }
  std::sort(areas.begin(), areas.end());
  return areas;
}

}  // namespace platform::sim
