/*
 * Helpers shared by the benchmarks: parsing an iteration count, preparing a simulated machine with
 * the test core standing in as xray, starting local proxy and HTTP servers, medians and clock
 * readings, a report of time spent beyond known waits, curl's own timing through a SOCKS port, and
 * a mutex-guarded stream buffer that keeps what is written. PrepareXrayMachine selects the
 * simulated root before anything resolves host paths through it.
 */
#include "bench/bench_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "platform/file_system.h"
#include "platform/sim/machine.h"

namespace bench {

int IterationsArgument(int argc, char** argv, int fallback) {
  // Only the exact form "prog --iterations N" is read; any other argument count gives the
  // fallback, and non-numeric N gives 0 through atoi.
  if (argc == 3 && std::string(argv[1]) == "--iterations") return std::atoi(argv[2]);
  return fallback;
}

bool PrepareXrayMachine(const std::filesystem::path& root, std::string* error) {
  platform::sim::UseSimRoot(root);
  if (!platform::sim::InitMachine(error)) return false;
  const std::wstring folder = kEngineFolder;
  if (!norvane::test::InstallXrayAdapter(platform::HostPath(folder + L"\\xray.exe"), error)) {
    return false;
  }
  // Opening for write creates each data file empty; a file that cannot be opened is passed over
  // silently.
  for (const wchar_t* data : {L"\\geoip.dat", L"\\geosite.dat"}) {
    std::FILE* file = std::fopen(platform::HostPath(folder + data).c_str(), "w");
    if (file != nullptr) std::fclose(file);
  }
  // Relative paths used afterwards resolve against the product folder's host path.
  std::filesystem::current_path(platform::HostPath(kProductFolder));
  return true;
}

std::string Internet::Url() const {
  return "http://" + http->Endpoint() + "/";
}

bool StartInternet(Internet* internet, std::string* error) {
  internet->server =
      norvane::test::ProxyServer::Start(norvane::test::ProxyProtocol::kSocks, "127.0.0.3", error);
  // When the proxy fails, the HTTP server is never started and http stays null.
  if (!internet->server) return false;
  internet->http = norvane::test::HttpServer::Start("127.0.0.4", error);
  return internet->http != nullptr;
}

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Even counts give the upper middle: {4, 1, 3, 2} sorts to {1, 2, 3, 4}, and index 2 yields 3.
  return values[values.size() / 2];
}

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double MicrosecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

void ReportBeyondWaits(const char* stage, const char* what, const std::vector<double>& times,
                       double waitsMs) {
  const double median = Median(times);
  // Example: median 1030 ms against 1000 ms of waits gives 30 ms beyond them and a ratio of 0.030.
  const double overhead = median - waitsMs;
  std::printf(
      "%s: median %.1f ms to %s over %zu sessions; beyond its fixed waits (%.0f ms) %.1f ms, "
      "ratio %.3f (goal <= 0.05)\n",
      stage, median, what, times.size(), waitsMs, overhead, overhead / waitsMs);
}

double CurlMicroseconds(int socksPort, const std::string& url) {
  // -I sends a HEAD request, and -w prints curl's total time in seconds as the only output.
  const std::string command =
      "curl -s -o /dev/null -I -w '%{time_total}' --socks5-hostname 127.0.0.1:" +
      std::to_string(socksPort) + " '" + url + "'";
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char text[64] = {};
  const std::size_t read = std::fread(text, 1, sizeof text - 1, pipe);
  ::pclose(pipe);
  // Seconds become microseconds: "0.001234" gives 1234; empty output gives -1.
  return read > 0 ? std::atof(text) * 1e6 : -1;
}

std::string KeptText::Text() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

// No put area is ever set, so every single character arrives here and every run of characters
// arrives at xsputn; both take the lock, so the engine's threads can write at once.
int KeptText::overflow(int c) {
  if (c != traits_type::eof()) {
    const std::lock_guard<std::mutex> lock(mutex_);
    text_ += static_cast<char>(c);
  }
  // Any return other than eof reports success, including when c was eof.
  return traits_type::not_eof(c);
}

std::streamsize KeptText::xsputn(const char* text, std::streamsize count) {
  const std::lock_guard<std::mutex> lock(mutex_);
  text_.append(text, static_cast<std::size_t>(count));
  return count;
}

}  // namespace bench
