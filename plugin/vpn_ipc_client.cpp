#include "plugin/vpn_ipc_client.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/handle.h"
#include "platform/named_pipe.h"
#include "platform/service_control.h"
#include "plugin/plugin_log.h"
#include "service/ipc/io_deadline.h"

namespace norvane::ipc {

namespace {

constexpr wchar_t kServiceName[] = L"NorvaneTunnel";
constexpr std::uint32_t kStartPipeWaitMs = 5000;
constexpr std::uint32_t kPipeWaitMs = 2500;
// Between two instances of the service's pipe no instance exists and a wait
// fails at once: such a failure is waited through, in these steps, for at
// most the gap's limit (a pipe that stays away is a stopped service).
constexpr auto kInstanceGapPoll = std::chrono::milliseconds(50);
constexpr auto kInstanceGapLimit = std::chrono::milliseconds(500);
constexpr int kStartPolls = 40;
constexpr int kStopPolls = 20;
constexpr auto kPollInterval = std::chrono::milliseconds(250);
// A service is judged hung only after this many failed pings in a row.
constexpr int kPingsBeforeRestart = 3;
constexpr auto kPingRetryPause = std::chrono::milliseconds(250);
// The longest a request's exchange may take once the pipe is open: a start
// or a stop holds the service for the synchronous part of the engine's
// start or stop, ping and status for no time of the engine's.
constexpr auto kEngineReplyLimit = std::chrono::milliseconds(30000);
constexpr auto kQuickReplyLimit = std::chrono::milliseconds(5000);

constexpr char kNotInstalled[] = "Norvane tunnel service is not installed. Reinstall Norvane.";
constexpr char kNotResponding[] = "Norvane tunnel service is not responding.";
constexpr char kTransportFailed[] = "Tunnel service IPC failed.";

std::mutex g_ipcClientMutex;

using ScOwner = platform::Owned<
    platform::NullableHandleFamily<platform::ScHandle, platform::CloseServiceHandle>>;

struct ServiceHandles {
  ScOwner manager;
  ScOwner service;
  bool Open(std::uint32_t serviceAccess) {
    manager.Reset(platform::OpenSCManagerW(nullptr, nullptr, platform::kScManagerConnect));
    if (!manager.Holds()) return false;
    service.Reset(platform::OpenServiceW(manager.Get(), kServiceName, serviceAccess));
    return service.Holds();
  }
};

void SetError(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

bool QueryState(platform::ScHandle service, std::uint32_t* state) {
  platform::ServiceStatus status;
  if (!platform::QueryServiceStatus(service, &status)) return false;
  *state = status.currentState;
  return true;
}

// Polls until the service reports the state, at most `polls` times.
void PollForState(platform::ScHandle service, std::uint32_t wanted, int polls) {
  for (int poll = 0; poll < polls; ++poll) {
    std::uint32_t state = 0;
    if (QueryState(service, &state) && state == wanted) return;
    std::this_thread::sleep_for(kPollInterval);
  }
}

struct OpenedPipe {
  platform::UniqueHandle pipe;
  // When no pipe was opened: whether an instance of the pipe was found (busy
  // ones included), and the error of the call that failed.
  bool instanceFound = false;
  std::uint32_t error = 0;
};

// The pipe instance for a request, waited for until the time runs out: an
// instance busy with another client, or none between two instances, is
// waited through. A pipe still busy at the deadline fails as its open does.
OpenedPipe OpenPipe(std::uint32_t waitMs, const std::string& word) {
  using std::chrono::steady_clock;
  const auto deadline = steady_clock::now() + std::chrono::milliseconds(waitMs);
  const auto gapDeadline = steady_clock::now() + kInstanceGapLimit;
  OpenedPipe opened;
  for (bool first = true;; first = false) {
    const long long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now())
            .count();
    if (!first && left <= 0) break;
    if (platform::WaitNamedPipeW(kPipeName, static_cast<std::uint32_t>(std::max(left, 1LL)))) {
      opened.pipe.Reset(platform::CreateFileW(kPipeName, kClientPipeAccess, 0,
                                              platform::kOpenExisting, kClientPipeFlags));
      if (opened.pipe.Holds()) return opened;
      opened.error = platform::GetLastError();
      opened.instanceFound = opened.error != platform::kErrorFileNotFound;
      if (opened.error != platform::kErrorPipeBusy && opened.instanceFound) break;
    } else {
      opened.error = platform::GetLastError();
      if (opened.error == platform::kErrorSemTimeout) {
        opened.instanceFound = true;
        opened.error = platform::kErrorPipeBusy;
      } else {
        opened.instanceFound = false;
        if (opened.error != platform::kErrorFileNotFound || steady_clock::now() >= gapDeadline) {
          break;
        }
      }
    }
    std::this_thread::sleep_for(kInstanceGapPoll);
  }
  tavilo::LogToTunnel("IPC client " + word +
                      (opened.instanceFound ? " CreateFile failed: " : " WaitNamedPipe failed: ") +
                      std::to_string(opened.error));
  return opened;
}

// Whether the pipe's server is the process that the Service Control
// Manager runs as the service.
bool ServedByTheService(platform::Handle pipe, std::string* detail) {
  std::uint32_t server = 0;
  if (!platform::GetNamedPipeServerProcessId(pipe, &server)) {
    *detail = "server process unknown (" + std::to_string(platform::GetLastError()) + ")";
    return false;
  }
  ServiceHandles handles;
  platform::ServiceStatusProcess status;
  if (!handles.Open(platform::kServiceQueryStatus) ||
      !platform::QueryServiceStatusEx(handles.service.Get(), &status)) {
    *detail = "service process unknown";
    return false;
  }
  if (status.processId == 0 || status.processId != server) {
    *detail = "pipe server " + std::to_string(server) + ", service process " +
              std::to_string(status.processId);
    return false;
  }
  return true;
}

// The request and its reply within the command's limit, so that a server
// that takes the request and never answers holds the calling thread no
// longer than that.
bool Exchange(platform::Handle pipe, Command command, const std::string& payload,
              std::string* reply) {
  IoDeadline deadline;
  deadline.Arm(command == Command::Start || command == Command::Stop ? kEngineReplyLimit
                                                                     : kQuickReplyLimit);
  return WriteNumber(pipe, static_cast<std::uint32_t>(command)) && WriteFrame(pipe, payload) &&
         ReadFrame(pipe, reply);
}

bool BeginsWithOk(const std::string& reply) {
  return reply.size() >= 2 && reply.compare(0, 2, kReplyOk) == 0;
}

}  // namespace

bool VpnIpcClient::IsServiceInstalled() {
  ServiceHandles handles;
  return handles.Open(platform::kServiceQueryStatus);
}

bool VpnIpcClient::IsServiceRunning() {
  ServiceHandles handles;
  std::uint32_t state = 0;
  return handles.Open(platform::kServiceQueryStatus) && QueryState(handles.service.Get(), &state) &&
         state == platform::kServiceRunning;
}

bool VpnIpcClient::EnsureServiceRunning(std::string* error) {
  if (!IsServiceInstalled()) {
    SetError(error, kNotInstalled);
    return false;
  }
  if (IsServiceRunning()) return true;
  ServiceHandles handles;
  handles.manager.Reset(platform::OpenSCManagerW(nullptr, nullptr, platform::kScManagerConnect));
  if (!handles.manager.Holds()) {
    SetError(error, "Cannot open Service Control Manager.");
    return false;
  }
  handles.service.Reset(
      platform::OpenServiceW(handles.manager.Get(), kServiceName,
                             platform::kServiceStart | platform::kServiceQueryStatus));
  if (!handles.service.Holds()) {
    SetError(error, "Cannot open Norvane tunnel service.");
    return false;
  }
  if (!platform::StartServiceW(handles.service.Get(), 0, nullptr) &&
      platform::GetLastError() != platform::kErrorServiceAlreadyRunning) {
    SetError(error, "Failed to start Norvane tunnel service.");
    return false;
  }
  PollForState(handles.service.Get(), platform::kServiceRunning, kStartPolls);
  if (IsServiceRunning()) return true;
  SetError(error, "Norvane tunnel service did not start in time.");
  return false;
}

bool VpnIpcClient::SendRequest(Command command, const std::string& payload, std::string* response,
                               std::string* error) {
  const std::lock_guard<std::mutex> lock(g_ipcClientMutex);
  const std::string word(CommandWord(static_cast<std::uint32_t>(command)));
  const bool start = command == Command::Start;
  tavilo::LogToTunnel(
      start ? "IPC client start request (payload bytes=" + std::to_string(payload.size()) + ")"
            : "IPC client " + word + " request");
  OpenedPipe opened = OpenPipe(start ? kStartPipeWaitMs : kPipeWaitMs, word);
  if (!opened.pipe.Holds()) {
    SetError(error, opened.instanceFound ? "Cannot connect to Norvane tunnel service (error " +
                                               std::to_string(opened.error) + ")."
                                         : kNotResponding);
    return false;
  }
  platform::UniqueHandle pipe = std::move(opened.pipe);
  platform::SetNamedPipeHandleState(pipe.Get(), platform::kPipeReadmodeByte);
  // Whatever serves the pipe in the service's place is not told the request,
  // and its answer is no answer of the service.
  if (std::string detail; !ServedByTheService(pipe.Get(), &detail)) {
    tavilo::LogToTunnel("IPC client " + word + " refused: " + detail);
    SetError(error, kNotResponding);
    return false;
  }
  std::string reply;
  const bool exchanged = Exchange(pipe.Get(), command, payload, &reply);
  pipe.Reset();
  if (!exchanged) {
    tavilo::LogToTunnel("IPC client " + word +
                        " transport failed: " + std::to_string(platform::GetLastError()));
    SetError(error, kTransportFailed);
    return false;
  }
  if (reply.size() >= 4 && reply.compare(0, 4, kReplyError) == 0) {
    const std::string message = reply.substr(4);
    tavilo::LogToTunnel("IPC client " + word + " rejected: " + message);
    SetError(error, message);
    return false;
  }
  if (response != nullptr) *response = reply;
  tavilo::LogToTunnel("IPC client " + word + " ok");
  return true;
}

bool VpnIpcClient::Ping(std::string* error) {
  std::string reply;
  return SendRequest(Command::Ping, "", &reply, error) && BeginsWithOk(reply);
}

bool VpnIpcClient::Start(const std::string& config, bool proxyOnly, std::string* error) {
  std::string reply;
  return SendRequest(Command::Start, FormatStartPayload(proxyOnly, config), &reply, error) &&
         BeginsWithOk(reply);
}

bool VpnIpcClient::Stop(std::string* error) {
  std::string reply;
  return SendRequest(Command::Stop, "", &reply, error) && BeginsWithOk(reply);
}

bool VpnIpcClient::QueryStatus(StatusPayload* payload, std::string* error) {
  std::string reply;
  if (!SendRequest(Command::Status, "", &reply, error)) return false;
  return ParseStatusResponse(reply, payload, error);
}

bool VpnIpcClient::ParseStatusResponse(const std::string& response, StatusPayload* payload,
                                       std::string* error) {
  StatusPayload parsed;
  if (!ParseStatusReply(response, &parsed)) {
    SetError(error, response);
    return false;
  }
  if (payload != nullptr) *payload = parsed;
  return true;
}

namespace {

// A ping that fails is asked again: one failure may only mean that the
// request fell between two pipe instances or behind another client.
bool PingsAnswered(std::string* lastError) {
  for (int attempt = 0; attempt < kPingsBeforeRestart; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kPingRetryPause);
    if (VpnIpcClient::Ping(lastError)) return true;
  }
  return false;
}

void RestartHungService() {
  ServiceHandles handles;
  if (!handles.Open(platform::kServiceStop | platform::kServiceStart |
                    platform::kServiceQueryStatus)) {
    return;
  }
  platform::ServiceStatus status;
  platform::ControlService(handles.service.Get(), platform::kServiceControlStop, &status);
  PollForState(handles.service.Get(), platform::kServiceStopped, kStopPolls);
  platform::StartServiceW(handles.service.Get(), 0, nullptr);
  PollForState(handles.service.Get(), platform::kServiceRunning, kStartPolls);
}

}  // namespace

bool VpnIpcClient::StartWithEnsure(const std::string& config, bool proxyOnly, std::string* error) {
  std::string localError;
  if (error == nullptr) error = &localError;
  if (!IsServiceInstalled()) {
    *error = kNotInstalled;
    tavilo::LogToTunnel("IPC client start blocked: tunnel service not installed");
    return false;
  }
  if (IsServiceRunning()) {
    if (std::string pingError; !PingsAnswered(&pingError)) {
      tavilo::LogToTunnel("IPC client start: service running but pipe dead, restarting: " +
                          pingError);
      RestartHungService();
      if (!EnsureServiceRunning(error)) return false;
    }
  } else {
    tavilo::LogToTunnel("IPC client start: tunnel service stopped, starting service");
    if (!EnsureServiceRunning(error)) return false;
  }
  if (Start(config, proxyOnly, error)) return true;
  tavilo::LogToTunnel("IPC client start failed, retrying once: " + *error);
  if (!EnsureServiceRunning(error)) return false;
  return Start(config, proxyOnly, error);
}

}  // namespace norvane::ipc
