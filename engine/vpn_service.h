// The VPN-mode engine: one tunnel session at a time, and the state that the
// session's machine-wide changes need in order to be undone.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/dns/dns_backup_file.h"
#include "engine/network/network_changes.h"
#include "engine/process/child_process.h"
#include "engine/process/output_pumps.h"
#include "engine/session/session_changes.h"
#include "engine/tunnel_values.h"

namespace norvane {

// Called once at the end of every run of the connect worker, on that thread,
// while a stopping thread may be waiting for it: it must not start or stop
// the session.
using ExitCallback = std::function<void()>;

class VpnService {
 public:
  // Finds xray and tun2socks and prepares the persistent tunnel adapter.
  VpnService();
  // Stops the session and deletes its temporary configuration.
  ~VpnService();
  VpnService(const VpnService&) = delete;
  VpnService& operator=(const VpnService&) = delete;

  // Stops any session, takes the client meta out of the configuration,
  // checks the engine's files and starts the connect worker. Empty on
  // success (the worker runs; the tunnel is up once IsTunnelReady), else the
  // message for the user.
  std::string Start(const std::string& config);
  // Ends the session and undoes its changes; also on an idle object.
  void Stop();
  // Undoes the session's routes, address, DNS and firewall changes and
  // empties its lists.
  void CleanupNetworkConfiguration();
  // The service's second pass at its stop: the tunnel's default routes and
  // address, both children, strays and the clean-up, whatever ran before.
  void ShutdownForService();

  void GetTrafficStats(std::uint64_t* up, std::uint64_t* down);
  bool IsTunnelReady() const;
  // The probe's delay in milliseconds through the session's SOCKS inbound;
  // -1 without a probe while the tunnel is not ready.
  int GetConnectedServerDelay(const std::string& url);
  // Set once, before the first start.
  void SetExitCallback(ExitCallback callback);

  // The engine's programs: the first of the candidate paths (beside the
  // current directory, then beside the executable) that is a regular file.
  std::optional<std::wstring> FindXrayExecutable();
  std::optional<std::wstring> FindTun2SocksExecutable();

  // Writes the configuration to a new file in the temporary folder's
  // "tavilo_vpn"; *path is set even when the write then fails.
  bool WriteXrayConfigFile(const std::string& config, std::wstring* path);
  // xray's own check of the file; true only for exit code 0 within the
  // check's time limit.
  bool ValidateXrayConfig(const std::string& configPath);
  // Start the children, hidden, with their output pumped to standard error
  // (and for tun2socks to the tunnel log); true when the process was created.
  bool StartXray(const std::string& configPath);
  bool StartTun2Socks(std::uint16_t socksPort);
  // Ends every xray.exe and tun2socks.exe that runs from below this
  // program's folder, whoever started it.
  static void KillStrayEngineProcesses();

  // The session's configuration (client meta already removed) rewritten for
  // VPN mode; records the configuration's own DNS servers on the way.
  std::string InjectXrayConfig(const std::string& config);
  // The VPN server's host, without port or brackets; empty when none is found.
  static std::string ExtractServerAddress(const std::string& config);
  // Runs the session's xray with `arguments`; true when it ended within its
  // time limit, with standard output and standard error in `output`.
  bool RunXrayCaptured(const std::string& arguments, std::string* output);

  // Whether the tunnel adapter is listed, in any state.
  static bool IsAdapterPresent();
  // The next hop of the best physical default route, else the first
  // "Default Gateway" of ipconfig's output; empty when neither has one.
  static std::string GetPhysicalGateway();
  // The host itself when it is an IPv4 literal, else its first IPv4 address;
  // empty when it does not resolve.
  static std::string ResolveServerIPv4(const std::string& host);
  // Routes the host's IPv4 addresses ("domain:" and "full:" prefixes
  // stripped) outside the tunnel, recording them in bypass_ips_.
  void AddHostBypassRoute(const std::string& host);
  // Routes every entry of bypass_subnets_ outside the tunnel.
  void AddLanBypassRoutes();
  // Recreates the firewall rule that opens share_proxy_ports_ to the local
  // subnet, recorded in network_changes_ first.
  void OpenProxySharingFirewall();
  // The clean-up's part: deletes the routes and the rule network_changes_
  // names, puts back the routes they displaced and empties it; what could
  // not be undone stays on disk.
  void UndoNetworkChanges();

  // DNS leak protection, once the tunnel is ready (engine/dns/): restores
  // what an earlier session left, then points every other active adapter's
  // DNS at 127.0.0.1 with metric 5000 (saving its settings to
  // dns_backups_ and to disk first), gives the tunnel its DNS servers,
  // turns smart multi-homed resolution and parallel A/AAAA queries off,
  // installs the DNS guard and flushes the cache. Failures are logged; the
  // session goes on.
  void ApplyDnsLeakProtection(const std::string& tunnelName);
  // The clean-up's part: moves dns_backups_ into a restore thread; none
  // when the session saved nothing (a backup file without anything in
  // memory is left for the next recovery).
  void RestoreAdapterDnsInBackground();

 private:
  friend struct VpnServiceTestPeer;

  // The gateway for bypass routes: physical_gateway_, found now when empty.
  std::string BypassGateway();
  // Before the routes are put in place of those of their destinations (of
  // their masks only when sameMaskOnly): records them in network_changes_,
  // with the machine's routes there that are not the session's, and saves
  // the record. False, logged, when the record cannot hold them.
  bool RecordRoutesInPlace(const std::vector<RecordedRoute>& routes, bool sameMaskOnly);
  // After their adds: drops from the record those the table does not hold.
  void ConfirmAddedRoutes(const std::vector<RecordedRoute>& routes);

  // The apply's first step: removes the guard, restores the policy and
  // puts back what dns_backups_, else the backup file, holds; what could
  // not be put back stays in dns_backups_.
  void RecoverPendingDnsBackup();

  // The connect worker's body, and its interruptible waits: both return
  // early once running_ clears.
  void RunConnect();
  bool SleepWhileRunning(int milliseconds);
  bool WaitForAdapter(int milliseconds);
  // The connect steps; each false is an abort whose messages are written.
  // The configuration file, its check and xray.
  bool StartCore();
  // From the SOCKS port to the ready tunnel with its statistics thread.
  bool BringUpTunnel();
  bool ConfigureAddress(const std::string& adapter);
  // The server's host route and those of the two public DNS servers, via
  // the physical gateway.
  bool RouteServerOutside();
  void AddServerRoutes(const std::string& address);
  bool AddClientBypasses();
  bool RouteThroughTunnel(const std::string& adapter);
  bool DeclareReady(const std::string& adapter);
  // Watches both children while the session runs, then ends the worker's
  // part of it.
  void MonitorChildren();
  // After the line that ends a connect: names a child that has already
  // ended (xray first), with its exit code and its last line of output.
  void ReportEndedChild();
  // The worker's own teardown after a failed or ended connect.
  void TearDown();
  // Terminates and deletes both child records, tun2socks first.
  void TerminateChildren();
  // True, logged, when this process runs no session of its own and another
  // process's session holds the mark: a stop then leaves the machine alone.
  bool LeftToAnotherSession() const;
  // The statistics thread's body.
  void PollStats();

  // Which thread owns the plain members, and when. Start and Stop run on
  // one calling thread at a time (the facade's caller, under its lock):
  // - connect_thread_ belongs to that calling thread.
  // - The session's other plain members (configuration, client-meta lists,
  //   program and configuration paths, server and bypass addresses,
  //   network changes, gateway, DNS servers and backups, stats_thread_)
  //   belong to the calling thread while no worker runs: Start fills them
  //   after its Stop has joined the last worker and before it starts the
  //   next. From then on they belong to the connect worker until it is
  //   joined, and to the stopping thread after the join returns: the parts
  //   of Stop that run before the join touch none of them, and the worker's
  //   own clean-up (TearDown) runs only while no stop is under way. The
  //   statistics thread, which the worker starts and joins (or Stop after
  //   joining the worker), only reads xray_path_ and api_server_, which
  //   nothing writes while a worker runs.
  // - exit_callback_ is set before the first start and only read after.
  // - The child records and their output tails are touched only under
  //   process_mutex_, the byte counters only under traffic_mutex_; the
  //   atomics by any thread.
  std::atomic<bool> running_{false};
  std::atomic<bool> tunnel_ready_{false};
  std::atomic<bool> stopping_{false};
  std::thread connect_thread_;
  // Held from a start until its stop has undone the session's changes.
  SessionChangesMark changes_mark_;
  // Set from a start until its stop has undone the session's changes: this
  // process's own session, which its stop always undoes.
  std::atomic<bool> owns_changes_{false};
  std::thread stats_thread_;
  std::unique_ptr<ChildProcess> xray_process_;
  std::unique_ptr<ChildProcess> tun2socks_process_;
  // What the children's pumps keep of their output, set with the records.
  std::shared_ptr<OutputTail> xray_output_;
  std::shared_ptr<OutputTail> tun2socks_output_;
  std::mutex process_mutex_;
  std::wstring xray_path_;
  std::wstring tun2socks_path_;
  std::wstring temp_config_path_;
  std::string config_;
  std::string server_ip_;
  std::vector<std::string> bypass_ips_;
  std::string panel_host_;
  std::vector<std::string> bypass_subnets_;
  std::vector<std::string> blocked_apps_;
  std::vector<std::string> direct_domains_;
  std::vector<std::int32_t> share_proxy_ports_;
  std::string physical_gateway_;
  // The routes and the rule the session added, and the routes it deleted to
  // make room, as "network_changes.v1" records them.
  NetworkChanges network_changes_;
  std::vector<std::string> custom_dns_servers_;
  std::vector<DnsBackupEntry> dns_backups_;
  ExitCallback exit_callback_;
  std::mutex traffic_mutex_;
  std::uint64_t uplink_bytes_ = 0;
  std::uint64_t downlink_bytes_ = 0;
  const std::string api_server_ = StatsApiServer();
  std::atomic<std::uint16_t> socks_port_{0};
};

}  // namespace norvane
