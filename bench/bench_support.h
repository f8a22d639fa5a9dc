// Shared by the benchmarks that run the engine through the real test core:
// medians, clocks, and curl's own time of a request through a SOCKS port.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <vector>

#include "tests/support/proxy_core.h"

namespace bench {

// Where the product's application lies, and its engine folder.
inline constexpr wchar_t kProductFolder[] = L"C:\\Program Files\\Norvane";
inline constexpr wchar_t kEngineFolder[] = L"C:\\Program Files\\Norvane\\xray";

// "--iterations N", or the fallback.
int IterationsArgument(int argc, char** argv, int fallback);

// A new simulated machine at root, the test core as xray.exe with its two
// data files in the engine folder, and the current directory the product's
// folder, so that both modes find xray in its "xray" folder.
bool PrepareXrayMachine(const std::filesystem::path& root, std::string* error);

// The proxy server on 127.0.0.3 and the "internet" on 127.0.0.4.
struct Internet {
  std::unique_ptr<norvane::test::ProxyServer> server;
  std::unique_ptr<norvane::test::HttpServer> http;
  // "http://127.0.0.4:PORT/".
  std::string Url() const;
};
bool StartInternet(Internet* internet, std::string* error);

using Clock = std::chrono::steady_clock;

double Median(std::vector<double> values);
double MillisecondsSince(Clock::time_point start);
double MicrosecondsSince(Clock::time_point start);

// "<stage>: median M ms to <what> over N sessions; beyond its fixed waits
// (W ms) O ms, ratio R (goal <= 0.05)", from the times and the fixed waits
// that lie inside them.
void ReportBeyondWaits(const char* stage, const char* what, const std::vector<double>& times,
                       double waitsMs);

// curl's own total time of one HEAD request through the SOCKS port, the
// host name resolved by the proxy, in microseconds; -1 when curl gave none.
double CurlMicroseconds(int socksPort, const std::string& url);

// What is written to it, kept: standard error's lines, which the threads
// of the engine write at once, rather than printed (the terminal would be
// timed too).
class KeptText : public std::streambuf {
 public:
  std::string Text();

 protected:
  int overflow(int c) override;
  std::streamsize xsputn(const char* text, std::streamsize count) override;

 private:
  std::mutex mutex_;
  std::string text_;
};

}  // namespace bench
