#include "engine/dns/state_file.h"

#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>

#include "engine/adapter/wintun_names.h"
#include "engine/tunnel_log.h"
#include "platform/file_system.h"
#include "platform/security.h"

bool OwnedBySystemOrAdministrators(const std::wstring& path) {
  platform::SecurityDescriptorPointer descriptor = nullptr;
  platform::SidPointer owner = nullptr;
  if (platform::GetNamedSecurityInfoW(path.c_str(), platform::kSeFileObject,
                                      platform::kOwnerSecurityInformation, &owner, nullptr,
                                      &descriptor) != 0) {
    return false;
  }
  const bool trusted = platform::IsWellKnownSid(owner, platform::kWinLocalSystemSid) ||
                       platform::IsWellKnownSid(owner, platform::kWinBuiltinAdministratorsSid);
  platform::LocalFree(descriptor);
  return trusted;
}

bool ReadStateFile(const std::wstring& path, std::size_t maxBytes, const std::string& what,
                   std::string* bytes) {
  bytes->clear();
  const std::filesystem::path host = platform::HostPath(path);
  std::error_code error;
  const std::uintmax_t size = std::filesystem::file_size(host, error);
  if (error) return false;
  if (!OwnedBySystemOrAdministrators(path)) {
    WriteTunnelLog(what + " left alone: not owned by SYSTEM or Administrators");
    return false;
  }
  if (size > maxBytes) {
    RefuseStateFile(path, what, "larger than " + std::to_string(maxBytes) + " bytes");
    return false;
  }
  std::ifstream file(host, std::ios::binary);
  bytes->resize(static_cast<std::size_t>(size));
  if (!file.read(bytes->data(), static_cast<std::streamsize>(size))) {
    bytes->clear();
    return false;
  }
  return true;
}

std::string_view FirstLine(std::string_view text) {
  return text.substr(0, text.find('\n'));
}

StateFileWrite WriteStateFile(const std::wstring& path, const std::string& bytes) {
  try {
    const std::filesystem::path host = platform::HostPath(path);
    std::filesystem::create_directories(host.parent_path());
    std::filesystem::path written = host;
    written += ".new";
    {
      std::ofstream file(written, std::ios::binary | std::ios::trunc);
      if (!file) return StateFileWrite::kNotOpened;
      if (!file.write(bytes.data(), static_cast<std::streamsize>(bytes.size())).flush()) {
        return StateFileWrite::kFailed;
      }
    }
    std::filesystem::rename(written, host);
    return StateFileWrite::kWritten;
  } catch (const std::exception&) {
    return StateFileWrite::kFailed;
  }
}

std::wstring RefusedStateFilePath(const std::wstring& path) {
  return path + L".refused";
}

void RefuseStateFile(const std::wstring& path, const std::string& what, const std::string& reason) {
  const std::wstring aside = RefusedStateFilePath(path);
  platform::DeleteFileW(aside);
  const std::string outcome =
      platform::MoveFileW(path, aside)
          ? "set aside as " + WideToUtf8(aside.substr(aside.find_last_of(L'\\') + 1).c_str())
          : std::string("it could not be set aside");
  WriteTunnelLog(what + " refused (" + reason + "); " + outcome);
}

bool StateFileReader::Line(std::string_view* line) {
  ++line_;
  const std::size_t end = rest_.find('\n');
  if (end == std::string_view::npos) return Fail("cut short");
  *line = rest_.substr(0, end);
  rest_.remove_prefix(end + 1);
  return true;
}

bool StateFileReader::Number(std::uint64_t max, std::uint64_t* value, const std::string& beyond) {
  std::string_view line;
  if (!Line(&line)) return false;
  if (line.empty() || (line.size() > 1 && line[0] == '0')) return Fail("not a number");
  std::uint64_t number = 0;
  for (const char c : line) {
    if (c < '0' || c > '9') return Fail("not a number");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (number > max / 10 || digit > max - number * 10) return Fail(beyond);
    number = number * 10 + digit;
  }
  *value = number;
  return true;
}

bool StateFileReader::Number(std::uint32_t* value) {
  std::uint64_t number = 0;
  if (!Number(std::numeric_limits<std::uint32_t>::max(), &number)) return false;
  *value = static_cast<std::uint32_t>(number);
  return true;
}

bool StateFileReader::Flag(bool* flag) {
  std::string_view line;
  if (!Line(&line)) return false;
  if (line != "0" && line != "1") return Fail("not a flag");
  *flag = line == "1";
  return true;
}

bool StateFileReader::End() {
  if (rest_.empty()) return true;
  ++line_;
  return Fail("more than the file should hold");
}

bool StateFileReader::Fail(const std::string& what) {
  error_ = "line " + std::to_string(line_) + ": " + what;
  return false;
}
