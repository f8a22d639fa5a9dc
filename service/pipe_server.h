// The service's IPC server: a listener thread that offers the pipe
// "\\.\pipe\NorvaneTunnel", serves one client at a time from the service's
// own folder, one request per connection, and runs it against the engine
// facade.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/handle.h"

namespace norvane {

// The listener loop; returns when *stopFlag is set (seen at the top of a
// pass, or by a wait of the listener that the flag cancels).
void RunPipeServer(const std::atomic<bool>* stopFlag);

// One connection on an instance, start to end: the caller checks, the
// request and its reply, then the disconnect; the instance stays open.
// *stopFlag ends a wait for the request, not the reply to one that was read.
void HandlePipeClient(platform::Handle pipe, const std::atomic<bool>* stopFlag);

// Runs one command and sets *reply; always true.
bool HandleIpcCommand(std::uint32_t command, const std::string& payload, std::string* reply);

// The caller checks: before the request is read (*callerProcess then holds
// the client's process) and after its command code. Refusals are logged at
// a bounded rate while the listener runs.
bool VerifyPipeCaller(platform::Handle pipe, platform::UniqueHandle* callerProcess);
bool RecheckPipeCaller(platform::Handle* callerProcess);

bool QueryProcessImagePath(platform::Handle process, std::wstring* path);
// The folder of the service's program; empty when it cannot be found.
std::wstring GetInstallDirectory();
// Whether the image lies directly in the install directory, letter case
// ignored.
bool IsInInstallDirectory(const std::wstring& imagePath);

// Opens the pipe once, so that a listener waiting for a client returns; at
// once when the listener serves a client or has ended.
void WakePipeServer();

}  // namespace norvane
