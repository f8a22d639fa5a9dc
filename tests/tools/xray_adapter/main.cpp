// `xray` for the tests: speaks Xray's command line and lets Debian's v2ray
// (the same configuration family) do the work.
//
//   xray [run] -config F | -c F     exec v2ray -config F (same process id)
//   xray [run] -test -config F      v2ray -test; every failure exits 23
//   xray version | xray -version    Xray's version lines
//   xray api statsquery -server=H:P [-pattern P] [-reset]
//                                   v2ctl's QueryStats answer as Xray's JSON
//
// XRAY_ADAPTER_VERSION sets the version number printed (default 1.8.24).
// XRAY_ADAPTER_STATS_STYLE=quoted prints statistics as Xray 1.8.7 did.
// XRAY_ADAPTER_API_PORT=N moves VPN mode's statistics API from its fixed port
// 10086 to N: a run listens there instead, and a query of 127.0.0.1:10086
// asks there, so that tests running at once each have an API of their own.
// An "api" object with a "listen" address (Xray 1.8) becomes v2ray's API
// inbound on that address.
// XRAY_LOCATION_ASSET is passed on as V2RAY_LOCATION_ASSET; without either,
// data files are looked for next to this executable, as Xray does.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/tools/xray_adapter/api_listen.h"
#include "tests/tools/xray_adapter/flags.h"
#include "tests/tools/xray_adapter/host.h"
#include "tests/tools/xray_adapter/stats_text.h"

namespace xray_adapter {
namespace {

constexpr char kV2ray[] = "/usr/bin/v2ray";
constexpr char kV2ctl[] = "/usr/bin/v2ctl";
constexpr int kExitUsage = 2;
constexpr int kExitConfigFailure = 23;
constexpr int kExitApiFailure = 1;
constexpr char kVpnApiPort[] = "10086";
constexpr char kVpnApiServer[] = "127.0.0.1:10086";

void Print(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

std::string VersionLines() {
  std::string version = GetEnvironment("XRAY_ADAPTER_VERSION");
  if (version.empty()) version = "1.8.24";
  return "Xray " + version +
         " (Xray, Penetrates Everything.) Custom (go1.21.1 linux/amd64)\n"
         "A unified platform for anti-censorship.\n";
}

int Usage(const std::string& problem) {
  Print(stderr, "xray: " + problem +
                    "\nusage: xray [run] [-test] -config FILE | xray version | "
                    "xray api statsquery -server=HOST:PORT [-pattern TEXT] [-reset]\n");
  return kExitUsage;
}

void PointAssetsAtXrayLocation() {
  std::string xrayAssets = GetEnvironment("XRAY_LOCATION_ASSET");
  if (!xrayAssets.empty()) {
    SetEnvironment("V2RAY_LOCATION_ASSET", LocalPath(xrayAssets));
  } else if (GetEnvironment("V2RAY_LOCATION_ASSET").empty()) {
    SetEnvironment("V2RAY_LOCATION_ASSET", ExecutableDirectory());
  }
}

// v2ray opens its answer with its own two version lines; Xray opens with its.
std::string WithXrayBanner(const std::string& out) {
  std::size_t first = out.find('\n');
  if (out.rfind("V2Ray ", 0) != 0 || first == std::string::npos) return out;
  std::size_t second = out.find('\n', first + 1);
  return VersionLines() + (second == std::string::npos ? "" : out.substr(second + 1));
}

// v2ray panics on a file it cannot read or parse as JSON; Xray reports those
// like any other configuration error.
std::string PanicMessage(const std::string& err) {
  std::size_t start = err.find("panic: ");
  if (start == std::string::npos) return "";
  start += 7;
  return err.substr(start, err.find('\n', start) - start);
}

int TestConfiguration(const std::vector<std::string>& configs) {
  std::vector<std::string> argv = {kV2ray, "-test"};
  for (const std::string& config : configs) {
    argv.push_back("-config");
    argv.push_back(LocalPath(config));
  }
  CapturedRun run = RunCaptured(argv);
  if (!run.started) {
    Print(stderr, "xray: cannot run " + std::string(kV2ray) + "\n");
    return kExitConfigFailure;
  }
  Print(stdout, WithXrayBanner(run.out));
  if (run.exitCode == 0) return 0;
  std::string panic = PanicMessage(run.err);
  if (!panic.empty()) {
    Print(stdout, "Failed to start: main: failed to load config files: [" + configs.front() +
                      "] > " + panic + "\n");
  } else {
    Print(stderr, run.err);
  }
  return kExitConfigFailure;
}

std::string MovedApiPort() {
  return GetEnvironment("XRAY_ADAPTER_API_PORT");
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The configuration as v2ray is to read it: the file itself, or, with the
// API port moved or an API that names its own listen address, a copy in
// memory.
std::string RunnableConfig(const std::string& config) {
  const std::string original = ReadWholeFile(LocalPath(config));
  std::string text = WithApiListenAsInbound(original);
  const std::string moved = MovedApiPort();
  if (!moved.empty()) {
    const std::string from = std::string("\"port\": ") + kVpnApiPort + ",";
    text = Replaced(text, from, "\"port\": " + moved + ",");
  }
  if (text == original) return LocalPath(config);
  const std::string copy = MemoryFilePath(text);
  return copy.empty() ? LocalPath(config) : copy;
}

int Run(const std::vector<std::string>& arguments) {
  Flags flags({{"config", "config"}, {"c", "config"}}, {{"test", "test"}, {"version", "version"}});
  if (!flags.Parse(arguments)) return Usage(flags.error());
  if (flags.IsSet("version")) {
    Print(stdout, VersionLines());
    return 0;
  }
  const std::vector<std::string>& configs = flags.Values("config");
  if (configs.empty()) return Usage("no configuration file given (-config FILE)");
  PointAssetsAtXrayLocation();
  if (flags.IsSet("test")) return TestConfiguration(configs);
  std::vector<std::string> argv = {kV2ray};
  for (const std::string& config : configs) {
    argv.push_back("-config");
    argv.push_back(RunnableConfig(config));
  }
  ExecProgram(argv);
  Print(stderr, "xray: cannot run " + std::string(kV2ray) + "\n");
  return kExitConfigFailure;
}

std::string ProtobufTextString(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

int StatsQuery(const std::vector<std::string>& arguments) {
  Flags flags({{"server", "server"},
               {"s", "server"},
               {"pattern", "pattern"},
               {"timeout", "timeout"},
               {"t", "timeout"}},
              {{"reset", "reset"}});
  if (!flags.Parse(arguments)) return Usage(flags.error());
  std::string server = flags.Value("server", "127.0.0.1:8080");
  if (server == kVpnApiServer && !MovedApiPort().empty()) server = "127.0.0.1:" + MovedApiPort();
  std::size_t colon = server.rfind(':');
  if (colon == std::string::npos || colon == 0) return Usage("invalid -server: " + server);
  int timeoutSeconds = std::atoi(flags.Value("timeout", "3").c_str());
  if (timeoutSeconds <= 0) return Usage("invalid -timeout");

  // v2ctl keeps retrying a refused port for three seconds; the answer is
  // known at once.
  std::string reason;
  if (!CanConnect(server.substr(0, colon), server.substr(colon + 1), timeoutSeconds * 1000,
                  &reason)) {
    Print(stderr, "xray: failed to dial " + server + " > " + reason + "\n");
    return kExitApiFailure;
  }
  std::string request = "pattern: " + ProtobufTextString(flags.Value("pattern", "")) +
                        " reset: " + (flags.IsSet("reset") ? "true" : "false");
  CapturedRun run =
      RunCaptured({kV2ctl, "api", "--server=" + server, "StatsService.QueryStats", request});
  if (!run.started || run.exitCode != 0) {
    Print(stderr, run.started ? run.err : "xray: cannot run " + std::string(kV2ctl) + "\n");
    return kExitApiFailure;
  }
  std::vector<Counter> counters;
  if (!ParseStatsText(run.out, &counters)) {
    Print(stderr, "xray: unreadable statistics answer:\n" + run.out);
    return kExitApiFailure;
  }
  StatsStyle style = GetEnvironment("XRAY_ADAPTER_STATS_STYLE") == "quoted"
                         ? StatsStyle::kQuotedStrings
                         : StatsStyle::kNumbers;
  Print(stdout, FormatStatsJson(counters, style));
  return 0;
}

int Main(const std::vector<std::string>& arguments) {
  if (arguments.empty()) return Usage("no command given");
  const std::string& command = arguments.front();
  std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
  if (command == "run") return Run(rest);
  if (command.rfind('-', 0) == 0) return Run(arguments);
  if (command == "version") {
    if (!rest.empty()) return Usage("version takes no arguments");
    Print(stdout, VersionLines());
    return 0;
  }
  if (command == "api") {
    if (rest.empty() || rest.front() != "statsquery") {
      return Usage("unknown api command: " + (rest.empty() ? std::string() : rest.front()));
    }
    return StatsQuery(std::vector<std::string>(rest.begin() + 1, rest.end()));
  }
  return Usage("unknown command: " + command);
}

}  // namespace
}  // namespace xray_adapter

int main(int argc, char** argv) {
  return xray_adapter::Main(std::vector<std::string>(argv + 1, argv + argc));
}
