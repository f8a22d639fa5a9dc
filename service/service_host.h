// The tunnel_service program: the Windows service "NorvaneTunnel" that runs
// the engine as SYSTEM for the desktop application, or the same in a
// console with the single argument "--console".
#pragma once

#include <cstdint>

namespace norvane {

// The program's entry: console mode for "--console" as the first argument,
// otherwise the service control dispatcher; 0, or the dispatcher's error.
int TunnelServiceMain(int argc, wchar_t** argv);

void ServiceMain(std::uint32_t argc, wchar_t** argv);
void ServiceCtrlHandler(std::uint32_t control);
void RunConsoleMode();

}  // namespace norvane
