/*
 * Hosts the service: TunnelServiceMain picks console mode or the service dispatcher. ServiceMain
 * then reports each start step, secures the data folder, prepares the adapter, recovers state left
 * by an earlier run and starts the listener thread before it waits on the stop event. A stop
 * control or Enter in console mode sets the shared stop flag and wakes the pipe listener; the stop
 * then joins the listener before stopping the facade, so that no command runs during shutdown.
 */
#include "service/service_host.h"

#include <atomic>
#include <iostream>
#include <string_view>
#include <thread>

#include "engine/adapter/wintun_holder.h"
#include "engine/dns/dns_leak_protection.h"
#include "engine/session/config_files.h"
#include "engine/tunnel_log.h"
#include "facade/vpn_facade.h"
#include "platform/handle.h"
#include "platform/service_control.h"
#include "platform/sync.h"
#include "service/pipe_server.h"
#include "service/startup_recovery.h"

namespace norvane {

namespace {

constexpr wchar_t kServiceName[] = L"NorvaneTunnel";
// Wait hint for the stop-pending reports, in milliseconds.
constexpr std::uint32_t kStopWaitHint = 45000;

// Each step of the start is reported as start pending with the next
// checkpoint and a wait hint of the longest time the step may take.
constexpr std::uint32_t kStopEventHint = 3000;
constexpr std::uint32_t kAdapterHint = 60000;
constexpr std::uint32_t kDataFolderHint = 10000;
constexpr std::uint32_t kRecoveryHint = 60000;
constexpr std::uint32_t kListenerHint = 3000;

std::atomic<bool> g_stopRequested{false};
platform::ServiceStatus g_serviceStatus;
platform::ServiceStatusHandle g_serviceStatusHandle = nullptr;
platform::UniqueHandle g_stopEvent;
// Raised by each start step, so checkpoints grow 1, 2, 3, 4, 5 during one start.
std::uint32_t g_startCheckPoint = 0;
std::thread g_listenerThread;

// Fills the whole shared status each time; it is sent only once a status handle exists.
void ReportStatus(std::uint32_t state, std::uint32_t accepted, std::uint32_t exitCode,
                  std::uint32_t waitHint, std::uint32_t checkPoint = 0) {
  g_serviceStatus.serviceType = platform::kServiceWin32OwnProcess;
  g_serviceStatus.currentState = state;
  g_serviceStatus.controlsAccepted = accepted;
  g_serviceStatus.win32ExitCode = exitCode;
  g_serviceStatus.serviceSpecificExitCode = 0;
  g_serviceStatus.checkPoint = checkPoint;
  g_serviceStatus.waitHint = waitHint;
  if (g_serviceStatusHandle != nullptr) {
    platform::SetServiceStatus(g_serviceStatusHandle, g_serviceStatus);
  }
}

void ReportStartStep(std::uint32_t waitHint) {
  ReportStatus(platform::kServiceStartPending, 0, 0, waitHint, ++g_startCheckPoint);
}

void ReportStopPending() {
  ReportStatus(platform::kServiceStopPending, platform::kServiceAcceptStop, 0, kStopWaitHint);
}

void PipeServerThreadProc() {
  RunPipeServer(&g_stopRequested);
}

void PrepareAdapter() {
  WintunHolder& holder = WintunHolder::Instance();
  holder.PurgeOrphanAdapters();
  if (!holder.EnsureAdapter()) {
    WriteTunnelLog("NorvaneTunnel: persistent adapter setup failed (will retry on disconnect)");
  }
}

}  // namespace

int TunnelServiceMain(int argc, wchar_t** argv) {
  // Only the first argument is examined; "--console" runs in the foreground and returns 0.
  if (argc > 1 && std::wstring_view(argv[1]) == L"--console") {
    RunConsoleMode();
    return 0;
  }
  const platform::ServiceTableEntry table[] = {{kServiceName, ServiceMain}, {nullptr, nullptr}};
  if (platform::StartServiceCtrlDispatcherW(table)) return 0;
  // The dispatcher's failure is returned as the exit code.
  return static_cast<int>(platform::GetLastError());
}

void ServiceMain(std::uint32_t /*argc*/, wchar_t** /*argv*/) {
  // With no status handle nothing can be reported, so the start is dropped.
  g_serviceStatusHandle = platform::RegisterServiceCtrlHandlerW(kServiceName, ServiceCtrlHandler);
  if (g_serviceStatusHandle == nullptr) return;
  // Reset for this start, so the checkpoints of this start begin again at 1.
  g_startCheckPoint = 0;
  // The data folder first: nothing, the log included, is written there
  // before it is secured.
  ReportStartStep(kDataFolderHint);
  SecureSharedLog();
  WriteConfigurationsAsService();
  WriteTunnelLog("NorvaneTunnel service starting");
  ReportStartStep(kStopEventHint);
  g_stopEvent.Reset(platform::CreateEventW(true, false));
  // Without a stop event ServiceMain could not wait, so the service stops with the creation error.
  if (!g_stopEvent.Holds()) {
    ReportStatus(platform::kServiceStopped, platform::kServiceAcceptStop, platform::GetLastError(),
                 0);
    return;
  }
  // Cleared before the listener starts, so a flag left set cannot end the new listener at once.
  g_stopRequested = false;
  ReportStartStep(kAdapterHint);
  PrepareAdapter();
  ReportStartStep(kRecoveryHint);
  RecoverOrphanedNetworkState();
  ReportStartStep(kListenerHint);
  g_listenerThread = std::thread(PipeServerThreadProc);
  ReportStatus(platform::kServiceRunning, platform::kServiceAcceptStop, 0, 0);
  // Blocks until ServiceCtrlHandler sets the event.
  platform::WaitForSingleObject(g_stopEvent.Get(), platform::kInfinite);

  // The flag is set before the wake, so the listener sees it when its connect returns.
  g_stopRequested = true;
  WakePipeServer();
  WriteTunnelLog("NorvaneTunnel: stopping tunnel");
  ReportStopPending();
  // The listener is joined before the facade stops, so no client command can reach the engine
  // during shutdown.
  if (g_listenerThread.joinable()) g_listenerThread.join();
  VpnFacade::Instance().Stop();
  VpnFacade::Instance().ShutdownForService();
  // DNS restore threads are waited for before the stopped status is reported.
  WaitForDnsRestoreThreads();
  g_stopEvent.Reset();
  WriteTunnelLog("NorvaneTunnel: stopped");
  ReportStatus(platform::kServiceStopped, platform::kServiceAcceptStop, 0, 0);
}

void ServiceCtrlHandler(std::uint32_t control) {
  // Every control other than stop is ignored.
  if (control != platform::kServiceControlStop) return;
  ReportStopPending();
  g_stopRequested = true;
  WakePipeServer();
  platform::SetEvent(g_stopEvent.Get());
}

// Runs the recovery and the listener but neither prepares the adapter nor shuts the facade down.
void RunConsoleMode() {
  SecureSharedLog();
  WriteTunnelLog("NorvaneTunnel console mode");
  std::wcout << L"Norvane tunnel service (console mode)\n" << std::flush;
  RecoverOrphanedNetworkState();
  g_stopRequested = false;
  std::thread listener(PipeServerThreadProc);
  std::wcout << L"Press Enter to stop...\n" << std::flush;
  std::wcin.get();
  g_stopRequested = true;
  WakePipeServer();
  listener.join();
}

}  // namespace norvane
