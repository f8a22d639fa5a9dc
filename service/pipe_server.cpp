/*
 * Runs the listener: one pipe instance at a time takes a client, checks that the client's image
 * lies in the service's folder both before and after its command code is read, reads one framed
 * request, runs it on the facade and writes one reply. Time limits are armed through a deadline
 * object that RunPipeServer owns and publishes through a file-level pointer, and refusals go
 * through a rate-limited log published the same way; both are null outside the listener, where the
 * helpers fall back or do nothing. Start and stop results drive the owner watchdog's registration.
 */
#include "service/pipe_server.h"

#include <chrono>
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
#include "service/ipc/io_deadline.h"
#include "service/ipc/pipe_protocol.h"
#include "service/log_settings.h"
#include "service/owner_watchdog.h"
#include "service/refusal_log.h"

namespace norvane {

namespace {

using norvane::ipc::Command;

// SYSTEM and Administrators full control (the service in console mode makes
// its next instances too); Users and Authenticated Users read and write
// (FILE_GENERIC_READ | FILE_GENERIC_WRITE) without FILE_CREATE_PIPE_INSTANCE,
// so that no other program can serve the application in the service's
// place.
constexpr wchar_t kPipeSddl[] =
    L"O:BAG:BAD:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x12019b;;;BU)(A;;0x12019b;;;AU)";
// Used for both the in and out buffer sizes.
constexpr std::uint32_t kPipeBufferBytes = 1048576;
constexpr auto kCreateRetry = std::chrono::milliseconds(500);
constexpr auto kConnectRetry = std::chrono::milliseconds(100);
// From connect to a complete request, and for the reply to be read.
constexpr auto kRequestLimit = std::chrono::milliseconds(5000);
constexpr auto kReplyLimit = std::chrono::milliseconds(5000);
constexpr int kWakeAttempts = 20;
constexpr auto kWakeRetry = std::chrono::milliseconds(50);
// The image path query starts at this many characters and doubles up to kLongestPath.
constexpr std::uint32_t kFirstImageBuffer = 1024;
constexpr std::uint32_t kLongestPath = 32768;

// The listener's time limits (its wait for a client, its reads of a
// request, its write and flush of a reply) and its log of refused clients,
// while it runs. No limit is armed while a command runs, whose own I/O
// belongs to the engine.
norvane::ipc::IoDeadline* g_listenerDeadline = nullptr;
RefusalLog* g_refusalLog = nullptr;

// A no-op outside RunPipeServer, when no deadline is published.
void Arm(std::chrono::milliseconds limit, const std::atomic<bool>* stopFlag) {
  if (g_listenerDeadline != nullptr) g_listenerDeadline->Arm(limit, stopFlag);
}

void Disarm() {
  if (g_listenerDeadline != nullptr) g_listenerDeadline->Disarm();
}

// Outside the listener every refusal goes straight to the tunnel log, with no rate limit.
void LogRefusal(const std::string& line) {
  if (g_refusalLog != nullptr) {
    g_refusalLog->Refused(line);
  } else {
    WriteTunnelLog(line);
  }
}

// The first instance makes the pipe, and is refused when another program
// made it first; a further one is an instance of the service's own pipe.
platform::Handle CreateInstance(bool first) {
  platform::SecurityDescriptorPointer descriptor = nullptr;
  const bool converted = platform::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      kPipeSddl, platform::kSddlRevision1, &descriptor);
  const platform::SecurityAttributes attributes{descriptor, false};
  const platform::Handle pipe = platform::CreateNamedPipeW(
      norvane::ipc::kPipeName,
      platform::kPipeAccessDuplex | (first ? platform::kFileFlagFirstPipeInstance : 0),
      platform::kPipeTypeByte | platform::kPipeReadmodeByte | platform::kPipeWait |
          platform::kPipeRejectRemoteClients,
      platform::kPipeUnlimitedInstances, kPipeBufferBytes, kPipeBufferBytes, 0,
      converted ? &attributes : nullptr);
  // Read at once, before LocalFree, which could change the last error.
  const std::uint32_t error = platform::GetLastError();
  // The descriptor is freed only when conversion succeeded; without it the pipe is made with
  // default security.
  if (converted) platform::LocalFree(descriptor);
  if (pipe == platform::kInvalidHandleValue) {
    WriteTunnelLog("CreateNamedPipe failed: " + std::to_string(error));
  }
  return pipe;
}

void EndConnection(platform::Handle pipe, bool flush) {
  if (flush) platform::FlushFileBuffers(pipe);
  platform::DisconnectNamedPipe(pipe);
}

// Polls in 10 ms steps, so a stop is noticed within about that long instead of after the whole
// pause.
void SleepUnlessStopping(std::chrono::milliseconds pause, const std::atomic<bool>* stopFlag) {
  const auto until = std::chrono::steady_clock::now() + pause;
  while (!stopFlag->load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::string StartReply(const std::string& payload) {
  WriteTunnelLog("IPC start (payload bytes=" + std::to_string(payload.size()) + ")");
  // An empty payload is refused before parsing.
  if (payload.empty()) {
    WriteTunnelLog("IPC start failed: missing config");
    return norvane::ipc::kReplyMissingConfig;
  }
  const norvane::ipc::StartRequest request = norvane::ipc::ParseStartPayload(payload);
  // The log settings are checked first; the facade is asked to start only when they raise no
  // refusal.
  std::string error = RefusalOfServiceConfig(request.config);
  if (error.empty() && VpnFacade::Instance().Start(request.config, request.proxyOnly, &error)) {
    WriteTunnelLog("IPC start accepted");
    return norvane::ipc::kReplyOk;
  }
  WriteTunnelLog("IPC start failed: " + error);
  // When the refusal and the facade both leave the message empty, a fixed text follows the error
  // prefix.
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
  // Counters above the int64 range do not fit this signed field.
  status.up = static_cast<std::int64_t>(up);
  status.down = static_cast<std::int64_t>(down);
  return norvane::ipc::FormatStatusReply(status);
}

}  // namespace

std::wstring GetInstallDirectory() {
  const std::optional<std::wstring> path = ExecutablePath();
  if (!path) return {};
  // Both slash kinds count as separators; a path with none gives an empty directory.
  const std::size_t separator = path->find_last_of(L"\\/");
  return separator == std::wstring::npos ? std::wstring() : path->substr(0, separator);
}

bool IsInInstallDirectory(const std::wstring& imagePath) {
  const std::wstring directory = GetInstallDirectory();
  if (directory.empty()) return false;
  const std::size_t separator = imagePath.find_last_of(L"\\/");
  if (separator == std::wstring::npos) return false;
  // Only the parent folder is compared, so an image one level deeper fails; e.g.
  // "C:\App\sub\x.exe" has the parent "C:\App\sub", which is not "C:\App".
  return LowerCase(directory) == LowerCase(imagePath.substr(0, separator));
}

bool QueryProcessImagePath(platform::Handle process, std::wstring* path) {
  if (process == nullptr || path == nullptr) return false;
  // Capacities go 1024, 2048, … 32768; a too-small buffer at 32768 ends the loop with false.
  for (std::uint32_t capacity = kFirstImageBuffer;; capacity *= 2) {
    std::vector<wchar_t> buffer(capacity);
    std::uint32_t size = capacity;
    if (platform::QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) {
      // On success size holds the characters written, without the terminator.
      path->assign(buffer.data(), size);
      return true;
    }
    if (platform::GetLastError() != platform::kErrorInsufficientBuffer ||
        capacity >= kLongestPath) {
      return false;
    }
  }
}

bool VerifyPipeCaller(platform::Handle pipe, platform::UniqueHandle* callerProcess) {
  if (callerProcess == nullptr) return false;
  callerProcess->Reset();
  std::uint32_t pid = 0;
  // A pid of 0 is treated as unavailable.
  if (!platform::GetNamedPipeClientProcessId(pipe, &pid) || pid == 0) {
    LogRefusal("IPC reject: caller pid unavailable");
    return false;
  }
  platform::UniqueHandle process(platform::OpenProcess(
      platform::kSynchronize | platform::kProcessQueryLimitedInformation, false, pid));
  if (!process.Holds()) {
    LogRefusal("IPC reject: OpenProcess failed for pid " + std::to_string(pid));
    return false;
  }
  std::wstring image;
  if (!QueryProcessImagePath(process.Get(), &image)) {
    LogRefusal("IPC reject: caller image path unavailable");
    return false;
  }
  if (!IsInInstallDirectory(image)) {
    LogRefusal("IPC reject: caller outside install directory");
    return false;
  }
  *callerProcess = std::move(process);
  return true;
}

bool RecheckPipeCaller(platform::Handle* callerProcess) {
  if (callerProcess == nullptr || *callerProcess == nullptr) return false;
  // A zero-time wait only asks whether the process has already ended.
  const std::uint32_t waited = platform::WaitForSingleObject(*callerProcess, 0);
  if (waited == platform::kWaitObject0) {
    LogRefusal("IPC reject: caller process exited before command handled");
    return false;
  }
  // Anything but a timeout, which means still running, is refused.
  if (waited != platform::kWaitTimeout) {
    LogRefusal("IPC reject: caller process wait failed err=" +
               std::to_string(platform::GetLastError()));
    return false;
  }
  // The image is read again, so that the folder check is repeated on the same process handle after
  // the command code arrives.
  std::wstring image;
  if (!QueryProcessImagePath(*callerProcess, &image)) {
    LogRefusal("IPC reject: caller image re-query failed");
    return false;
  }
  if (!IsInInstallDirectory(image)) {
    LogRefusal("IPC reject: caller path changed outside install directory");
    return false;
  }
  return true;
}

bool HandleIpcCommand(std::uint32_t command, const std::string& payload, std::string* reply) {
  // Values outside the enum fall to default and get the unknown-command reply.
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

void HandlePipeClient(platform::Handle pipe, const std::atomic<bool>* stopFlag) {
  // One limit covers the caller check and every read of the request.
  Arm(kRequestLimit, stopFlag);
  const auto refuse = [pipe] {
    Disarm();
    EndConnection(pipe, false);
  };
  platform::UniqueHandle caller;
  std::uint32_t command = 0;
  // The caller is verified before any byte of the request is read.
  if (!VerifyPipeCaller(pipe, &caller) || !norvane::ipc::ReadNumber(pipe, &command)) {
    refuse();
    return;
  }
  // Passed as a raw handle; caller keeps ownership and closes it below.
  platform::Handle process = caller.Get();
  if (!RecheckPipeCaller(&process)) {
    refuse();
    return;
  }
  WriteTunnelLog("IPC server command " + std::to_string(command) + " received");
  std::string payload;
  const bool read = norvane::ipc::ReadFrame(pipe, &payload);
  // Disarmed whether or not the frame was read, since the command must run with no limit.
  Disarm();
  if (!read) {
    EndConnection(pipe, true);
    return;
  }
  std::string reply;
  HandleIpcCommand(command, payload, &reply);
  // An owner is named only for a start whose reply begins with "OK"; any stop clears the owner,
  // whatever its reply.
  if (command == static_cast<std::uint32_t>(Command::Start) && reply.starts_with("OK")) {
    RegisterOwner(caller.Get());
  } else if (command == static_cast<std::uint32_t>(Command::Stop)) {
    ClearOwner();
  }
  // The caller's handle is closed before the reply is written, so it is not held through the
  // write.
  caller.Reset();
  // A request that was read gets its reply, also when the program began to
  // stop while its command ran: only the time limit ends the write.
  Arm(kReplyLimit, nullptr);
  norvane::ipc::WriteFrame(pipe, reply);
  EndConnection(pipe, true);
  Disarm();
}

void RunPipeServer(const std::atomic<bool>* stopFlag) {
  // Uses the same stop flag, so the watchdog thread ends with the listener.
  StartOwnerWatchdogOnce(stopFlag);
  norvane::ipc::IoDeadline deadline;
  RefusalLog refusals;
  // Published as pointers to locals and cleared before they go out of scope at the end of this
  // function.
  g_listenerDeadline = &deadline;
  g_refusalLog = &refusals;
  platform::UniqueHandle instance;
  while (!stopFlag->load()) {
    if (!instance.Holds()) {
      // Only the first instance is made with the first-instance flag, so the name is refused if
      // another program made the pipe first; a failure is retried every 500 ms.
      instance.Reset(CreateInstance(true));
      if (!instance.Holds()) {
        SleepUnlessStopping(kCreateRetry, stopFlag);
        continue;
      }
    }
    // The stop flag can cancel the wait for a client.
    deadline.ArmForStop(stopFlag);
    const bool connected = platform::ConnectNamedPipe(instance.Get()) ||
                           platform::GetLastError() == platform::kErrorPipeConnected;
    const std::uint32_t error = platform::GetLastError();
    deadline.Disarm();
    if (connected) {
      HandlePipeClient(instance.Get(), stopFlag);
    } else if (stopFlag->load()) {
      break;
    } else if (error != platform::kErrorNoData) {
      SleepUnlessStopping(kConnectRetry, stopFlag);
    }
    // The next instance is made before this one is closed, so that the
    // pipe's name never falls free for another program to take; when it
    // cannot be made, this one takes the next client.
    platform::UniqueHandle next(CreateInstance(false));
    if (next.Holds()) {
      instance = std::move(next);
    } else {
      // Without a new instance, the old one is disconnected so it can take the next client.
      platform::DisconnectNamedPipe(instance.Get());
    }
  }
  g_refusalLog = nullptr;
  g_listenerDeadline = nullptr;
}

void WakePipeServer() {
  // Twenty tries 50 ms apart, about one second in all.
  for (int attempt = 0; attempt < kWakeAttempts; ++attempt) {
    const platform::UniqueHandle pipe(
        platform::CreateFileW(norvane::ipc::kPipeName, norvane::ipc::kClientPipeAccess, 0,
                              platform::kOpenExisting, norvane::ipc::kClientPipeFlags));
    // Opening is enough: the listener's connect returns, and the handle closes at the end of this
    // pass.
    if (pipe.Holds()) return;
    const std::uint32_t error = platform::GetLastError();
    // Busy: the listener serves a client and sees the stop after it. No
    // pipe: the listener, which keeps an instance while it runs, has ended.
    if (error == platform::kErrorPipeBusy || error == platform::kErrorFileNotFound) return;
    std::this_thread::sleep_for(kWakeRetry);
  }
}

}  // namespace norvane
