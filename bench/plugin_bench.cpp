// The plugin in the host program through the installed tunnel service, on
// a simulated machine: "getVpnTunnelState" from call to reply beside a bare
// status request over the pipe from the same platform thread (the ratio of
// the medians; goal at most 1.3), then a session's status events over a
// minute: their period (goal 1 s +- 2 %) and the platform thread's time in
// the plugin's window and delegate per event (goal under 1 ms).
// Usage: plugin_bench [--samples N] [--seconds S]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/sim/identity.h"
#include "tests/plugin/plugin_host.h"
#include "tests/service/service_machine.h"

namespace {

using norvane::test::HostLine;
using norvane::test::PluginHost;

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The figure follows "us="; a line without it counts as 0, and std::stod throws if no digits
// follow.
double Microseconds(const HostLine& took) {
  const std::size_t at = took.text.find("us=");
  return at == std::string::npos ? 0 : std::stod(took.text.substr(at + 3));
}

// The trailing space in the awaited prefix keeps id "s1" from matching the reply to "s10".
double TimedCall(PluginHost& host, const std::string& command, const std::string& id) {
  host.Send(command);
  return Microseconds(host.Await("took " + id + " "));
}

}  // namespace

int main(int argc, char** argv) {
  int samples = 41;
  int seconds = 60;
  // Flags are read in pairs; an unknown flag skips its value, and a last flag with no value is
  // ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--samples") samples = std::atoi(argv[i + 1]);
    if (flag == "--seconds") seconds = std::atoi(argv[i + 1]);
  }
  norvane::test::ServiceMachine machine;
  norvane::test::CoreWorld world;
  norvane::test::PlacePluginHost(machine);
  if (!world.ok() || !machine.StartService()) {
    std::fprintf(stderr, "plugin_bench: no machine: %s\n", world.error().c_str());
    return 1;
  }
  // The standard user's identity is set before the host is made, so the calls below run as that
  // user.
  platform::sim::SetCurrentIdentity(platform::sim::kStandardUser);
  PluginHost host(machine);

  std::vector<double> viaPlugin;
  std::vector<double> bare;
  // The plugin call and the bare pipe request alternate, so both series see the same machine
  // conditions; the ids are s0, p0, s1, p1 and so on.
  for (int i = 0; i < samples; ++i) {
    const std::string a = "s" + std::to_string(i);
    const std::string b = "p" + std::to_string(i);
    viaPlugin.push_back(TimedCall(host, "call " + a + " getVpnTunnelState", a));
    bare.push_back(TimedCall(host, "pipestatus " + b, b));
  }
  const double plugin = Median(viaPlugin);
  const double pipe = Median(bare);
  std::printf("getVpnTunnelState (service mode, no session): median %.0f us\n", plugin);
  std::printf("bare status request over the pipe: median %.0f us\n", pipe);
  // A zero pipe median prints 0 rather than dividing by it.
  std::printf("ratio of the medians: %.2f (goal at most 1.3)\n", pipe > 0 ? plugin / pipe : 0);

  host.Send("listen");
  host.AwaitEvent();
  const std::string start = host.CallLater("startVless", norvane::test::StartArguments(world));
  // The session counts as up only when the start reply is exactly "success false" and an event
  // containing "CONNECTED" arrives within 120 s.
  if (host.AwaitReply(start) != "success false" ||
      host.AwaitEventWith("\"CONNECTED\"", std::chrono::seconds(120)).empty()) {
    std::fprintf(stderr, "plugin_bench: the session did not come up\n");
    return 1;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::int64_t> stamps;
  // The last wait may run past the end. A line with empty text is not stamped, so it adds no
  // period.
  while (std::chrono::steady_clock::now() < end) {
    const HostLine event = host.Await("event [");
    if (!event.text.empty()) stamps.push_back(event.atMs);
  }
  host.Call("stopVless");
  host.Quit();
  std::vector<double> periods;
  for (std::size_t i = 1; i < stamps.size(); ++i) periods.push_back(stamps[i] - stamps[i - 1]);
  if (!periods.empty()) {
    // The span over the count of periods is the mean period; (mean - 1000) / 10 is the percentage
    // off 1000 ms, e.g. 1012 ms gives 1.20 %.
    const double mean = (stamps.back() - stamps.front()) / static_cast<double>(periods.size());
    std::printf(
        "status events over %d s: %zu, mean period %.1f ms (%.2f %% off 1 s), "
        "shortest %.0f ms, longest %.0f ms\n",
        seconds, stamps.size(), mean, (mean - 1000) / 10,
        *std::min_element(periods.begin(), periods.end()),
        *std::max_element(periods.begin(), periods.end()));
  }
  // Only the last delegate line is read; its text after the 15-character "host: delegate " prefix
  // is printed, and its us= figure is divided by its events= count.
  const std::vector<HostLine> delegate = host.Lines("host: delegate ");
  if (!delegate.empty()) {
    const std::string& text = delegate.back().text;
    const double us = std::stod(text.substr(text.find("us=") + 3));
    const double events = std::stod(text.substr(text.find("events=") + 7));
    std::printf(
        "platform thread in the plugin's window and delegate: %s; %.0f us per event "
        "(replies included; goal under 1000)\n",
        text.c_str() + 15, events > 0 ? us / events : 0);
  }
  return 0;
}
