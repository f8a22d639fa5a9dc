#include "service/pipe_server.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/tunnel_log.h"
#include "engine/windows_paths.h"
#include "facade/vpn_facade.h"
#include "platform/named_pipe.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "platform/security.h"
#include "platform/sync.h"
#include "service/ipc/pipe_protocol.h"
#include "service/log_settings.h"
#include "service/owner_watchdog.h"

namespace norvane {

namespace {

using norvane::ipc::Command;

// SYSTEM full control; Users and Authenticated Users read and write
// (FILE_GENERIC_READ | FILE_GENERIC_WRITE) without FILE_CREATE_PIPE_INSTANCE,
// so that no other program can serve the application in the service's
// place.
constexpr wchar_t kPipeSddl[] = L"O:BAG:BAD:(A;;GA;;;SY)(A;;0x12019b;;;BU)(A;;0x12019b;;;AU)";
constexpr std::uint32_t kPipeBufferBytes = 1048576;
constexpr auto kCreateRetry = std::chrono::milliseconds(500);
constexpr auto kConnectRetry = std::chrono::milliseconds(100);
// From connect to a complete request, and for the reply to be read.
constexpr auto kRequestLimit = std::chrono::milliseconds(5000);
constexpr auto kReplyLimit = std::chrono::milliseconds(5000);
constexpr int kWakeAttempts = 20;
constexpr auto kWakeRetry = std::chrono::milliseconds(50);
constexpr std::uint32_t kFirstImageBuffer = 1024;
constexpr std::uint32_t kLongestPath = 32768;

// Cancels the listener thread's synchronous pipe I/O (its wait for a
// client, its reads of a request, its write and flush of a reply) when the
// armed time runs out or the program stops, so that a silent or slow
// client can hold neither the listener nor the service's stop. Not armed
// while a command runs, whose own I/O belongs to the engine.
class ListenerTimer {
 public:
  explicit ListenerTimer(const std::atomic<bool>* stopFlag) : stopFlag_(stopFlag) {
    platform::DuplicateHandle(platform::GetCurrentProcess(), platform::GetCurrentThread(),
                              platform::GetCurrentProcess(), listener_.Put(),
                              platform::kThreadTerminate, false, 0);
    thread_ = std::thread(&ListenerTimer::Run, this);
  }
  ~ListenerTimer() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  ListenerTimer(const ListenerTimer&) = delete;
  ListenerTimer& operator=(const ListenerTimer&) = delete;

  // Until Disarm: cancel at the limit from now, or when the program stops.
  void Arm(std::chrono::milliseconds limit) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      armed_ = true;
      deadline_ = Clock::now() + limit;
    }
    changed_.notify_all();
  }
  // Cancel only when the program stops.
  void ArmForStop() { Arm(std::chrono::hours(24 * 365)); }
  void Disarm() {
    const std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  // How often the stop flag is looked at, and a cancellation repeated until
  // the listener's call has seen it.
  static constexpr auto kPoll = std::chrono::milliseconds(20);

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!ended_) {
      if (!armed_) {
        changed_.wait(lock);
        continue;
      }
      const Clock::time_point now = Clock::now();
      Clock::duration pause = kPoll;
      if (now >= deadline_ || stopFlag_->load()) {
        platform::CancelSynchronousIo(listener_.Get());
      } else {
        pause = std::min<Clock::duration>(kPoll, deadline_ - now);
      }
      changed_.wait_for(lock, pause);
    }
  }

  const std::atomic<bool>* stopFlag_;
  platform::UniqueHandle listener_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool armed_ = false;
  bool ended_ = false;
  Clock::time_point deadline_;
  std::thread thread_;
};

ListenerTimer* g_listenerTimer = nullptr;

void Arm(std::chrono::milliseconds limit) {
  if (g_listenerTimer != nullptr) g_listenerTimer->Arm(limit);
}

void Disarm() {
  if (g_listenerTimer != nullptr) g_listenerTimer->Disarm();
}

platform::Handle CreateInstance() {
  platform::SecurityDescriptorPointer descriptor = nullptr;
  const bool converted = platform::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      kPipeSddl, platform::kSddlRevision1, &descriptor);
  const platform::SecurityAttributes attributes{descriptor, false};
  // The first instance only: a pipe another program made first is refused.
  const platform::Handle pipe = platform::CreateNamedPipeW(
      norvane::ipc::kPipeName, platform::kPipeAccessDuplex | platform::kFileFlagFirstPipeInstance,
      platform::kPipeTypeByte | platform::kPipeReadmodeByte | platform::kPipeWait |
          platform::kPipeRejectRemoteClients,
      platform::kPipeUnlimitedInstances, kPipeBufferBytes, kPipeBufferBytes, 0,
      converted ? &attributes : nullptr);
  const std::uint32_t error = platform::GetLastError();
  if (converted) platform::LocalFree(descriptor);
  if (pipe == platform::kInvalidHandleValue) {
    WriteTunnelLog("CreateNamedPipe failed: " + std::to_string(error));
  }
  return pipe;
}

void CloseConnection(platform::Handle pipe, platform::Handle* caller, bool flush) {
  if (caller != nullptr && *caller != nullptr) platform::CloseHandle(*caller);
  if (flush) platform::FlushFileBuffers(pipe);
  platform::DisconnectNamedPipe(pipe);
  platform::CloseHandle(pipe);
}

void SleepUnlessStopping(std::chrono::milliseconds pause, const std::atomic<bool>* stopFlag) {
  const auto until = std::chrono::steady_clock::now() + pause;
  while (!stopFlag->load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string StartReply(const std::string& payload) {
  WriteTunnelLog("IPC start (payload bytes=" + std::to_string(payload.size()) + ")");
  if (payload.empty()) {
    WriteTunnelLog("IPC start failed: missing config");
    return norvane::ipc::kReplyMissingConfig;
  }
  const norvane::ipc::StartRequest request = norvane::ipc::ParseStartPayload(payload);
  std::string error = RefusalOfServiceConfig(request.config);
  if (error.empty() && VpnFacade::Instance().Start(request.config, request.proxyOnly, &error)) {
    WriteTunnelLog("IPC start accepted");
    return norvane::ipc::kReplyOk;
  }
  WriteTunnelLog("IPC start failed: " + error);
  return norvane::ipc::kReplyError + (error.empty() ? norvane::ipc::kCouldNotStart : error);
}

std::string StatusReply() {
  VpnFacade& facade = VpnFacade::Instance();
  norvane::ipc::StatusPayload status;
  status.running = facade.IsRunning();
  status.tunnel = facade.IsTunnelReady();
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  facade.GetTrafficStats(&up, &down);
  status.up = static_cast<std::int64_t>(up);
  status.down = static_cast<std::int64_t>(down);
  return norvane::ipc::FormatStatusReply(status);
}

}  // namespace

std::wstring GetInstallDirectory() {
  const std::optional<std::wstring> path = ExecutablePath();
  if (!path) return {};
  const std::size_t separator = path->find_last_of(L"\\/");
  return separator == std::wstring::npos ? std::wstring() : path->substr(0, separator);
}

bool IsInInstallDirectory(const std::wstring& imagePath) {
  const std::wstring directory = GetInstallDirectory();
  if (directory.empty()) return false;
  const std::size_t separator = imagePath.find_last_of(L"\\/");
  if (separator == std::wstring::npos) return false;
  return LowerCase(directory) == LowerCase(imagePath.substr(0, separator));
}

bool QueryProcessImagePath(platform::Handle process, std::wstring* path) {
  if (process == nullptr || path == nullptr) return false;
  for (std::uint32_t capacity = kFirstImageBuffer;; capacity *= 2) {
    std::vector<wchar_t> buffer(capacity);
    std::uint32_t size = capacity;
    if (platform::QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) {
      path->assign(buffer.data(), size);
      return true;
    }
    if (platform::GetLastError() != platform::kErrorInsufficientBuffer ||
        capacity >= kLongestPath) {
      return false;
    }
  }
}

bool VerifyPipeCaller(platform::Handle pipe, platform::Handle* callerProcess) {
  if (callerProcess == nullptr) return false;
  *callerProcess = nullptr;
  std::uint32_t pid = 0;
  if (!platform::GetNamedPipeClientProcessId(pipe, &pid) || pid == 0) {
    WriteTunnelLog("IPC reject: caller pid unavailable");
    return false;
  }
  const platform::Handle process = platform::OpenProcess(
      platform::kSynchronize | platform::kProcessQueryLimitedInformation, false, pid);
  if (process == nullptr) {
    WriteTunnelLog("IPC reject: OpenProcess failed for pid " + std::to_string(pid));
    return false;
  }
  std::wstring image;
  if (!QueryProcessImagePath(process, &image)) {
    platform::CloseHandle(process);
    WriteTunnelLog("IPC reject: caller image path unavailable");
    return false;
  }
  if (!IsInInstallDirectory(image)) {
    platform::CloseHandle(process);
    WriteTunnelLog("IPC reject: caller outside install directory");
    return false;
  }
  *callerProcess = process;
  return true;
}

bool RecheckPipeCaller(platform::Handle* callerProcess) {
  if (callerProcess == nullptr || *callerProcess == nullptr) return false;
  const std::uint32_t waited = platform::WaitForSingleObject(*callerProcess, 0);
  if (waited == platform::kWaitObject0) {
    WriteTunnelLog("IPC reject: caller process exited before command handled");
    return false;
  }
  if (waited != platform::kWaitTimeout) {
    WriteTunnelLog("IPC reject: caller process wait failed err=" +
                   std::to_string(platform::GetLastError()));
    return false;
  }
  std::wstring image;
  if (!QueryProcessImagePath(*callerProcess, &image)) {
    WriteTunnelLog("IPC reject: caller image re-query failed");
    return false;
  }
  if (!IsInInstallDirectory(image)) {
    WriteTunnelLog("IPC reject: caller path changed outside install directory");
    return false;
  }
  return true;
}

bool HandleIpcCommand(std::uint32_t command, const std::string& payload, std::string* reply) {
  switch (static_cast<Command>(command)) {
    case Command::Ping:
      WriteTunnelLog("IPC ping");
      *reply = norvane::ipc::kReplyOk;
      break;
    case Command::Start:
      *reply = StartReply(payload);
      break;
    case Command::Stop:
      WriteTunnelLog("IPC stop");
      VpnFacade::Instance().Stop();
      *reply = norvane::ipc::kReplyOk;
      break;
    case Command::Status:
      *reply = StatusReply();
      break;
    default:
      *reply = norvane::ipc::kReplyUnknownCommand;
      break;
  }
  return true;
}

void HandlePipeClient(platform::Handle pipe) {
  Arm(kRequestLimit);
  platform::Handle caller = nullptr;
  if (!VerifyPipeCaller(pipe, &caller)) {
    Disarm();
    CloseConnection(pipe, nullptr, false);
    return;
  }
  std::uint32_t command = 0;
  if (!norvane::ipc::ReadNumber(pipe, &command) || !RecheckPipeCaller(&caller)) {
    Disarm();
    CloseConnection(pipe, &caller, false);
    return;
  }
  WriteTunnelLog("IPC server command " + std::to_string(command) + " received");
  std::string payload;
  const bool read = norvane::ipc::ReadFrame(pipe, &payload);
  Disarm();
  if (!read) {
    CloseConnection(pipe, &caller, true);
    return;
  }
  std::string reply;
  HandleIpcCommand(command, payload, &reply);
  if (command == static_cast<std::uint32_t>(Command::Start) && reply.starts_with("OK")) {
    RegisterOwner(caller);
  } else if (command == static_cast<std::uint32_t>(Command::Stop)) {
    ClearOwner();
  }
  Arm(kReplyLimit);
  norvane::ipc::WriteFrame(pipe, reply);
  CloseConnection(pipe, &caller, true);
  Disarm();
}

void RunPipeServer(const std::atomic<bool>* stopFlag) {
  StartOwnerWatchdogOnce(stopFlag);
  ListenerTimer timer(stopFlag);
  g_listenerTimer = &timer;
  while (!stopFlag->load()) {
    const platform::Handle pipe = CreateInstance();
    if (pipe == platform::kInvalidHandleValue) {
      SleepUnlessStopping(kCreateRetry, stopFlag);
      continue;
    }
    timer.ArmForStop();
    const bool connected = platform::ConnectNamedPipe(pipe) ||
                           platform::GetLastError() == platform::kErrorPipeConnected;
    timer.Disarm();
    if (connected) {
      HandlePipeClient(pipe);
      continue;
    }
    platform::CloseHandle(pipe);
    SleepUnlessStopping(kConnectRetry, stopFlag);
  }
  g_listenerTimer = nullptr;
}

void WakePipeServer() {
  for (int attempt = 0; attempt < kWakeAttempts; ++attempt) {
    const platform::Handle pipe = platform::CreateFileW(
        norvane::ipc::kPipeName, norvane::ipc::kClientPipeAccess, 0, platform::kOpenExisting, 0);
    if (pipe != platform::kInvalidHandleValue) {
      platform::CloseHandle(pipe);
      return;
    }
    if (platform::GetLastError() == platform::kErrorPipeBusy) return;
    std::this_thread::sleep_for(kWakeRetry);
  }
}

}  // namespace norvane
