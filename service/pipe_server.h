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

// One connection, start to end; closes the pipe handle.
void HandlePipeClient(platform::Handle pipe);

// Runs one command and sets *reply; always true.
bool HandleIpcCommand(std::uint32_t command, const std::string& payload, std::string* reply);

// The caller checks: before the request is read (*callerProcess then holds
// the client's process) and after its command code.
bool VerifyPipeCaller(platform::Handle pipe, platform::Handle* callerProcess);
bool RecheckPipeCaller(platform::Handle* callerProcess);

bool QueryProcessImagePath(platform::Handle process, std::wstring* path);
// The folder of the service's program; empty when it cannot be found.
std::wstring GetInstallDirectory();
// Whether the image lies directly in the install directory, letter case
// ignored.
bool IsInInstallDirectory(const std::wstring& imagePath);

// Opens the pipe once, so that a listener waiting for a client returns.
void WakePipeServer();

}  // namespace norvane
