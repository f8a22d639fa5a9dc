// A tunnel program for the adapter tests, standing in for what tun2socks
// does with the Wintun adapter, and a host for the engine's adapter holder:
//   session DLLPATH NAME  open the Wintun adapter NAME through the library at
//                         DLLPATH and run a session on it, so that its media
//                         is connected; write "up" and a line feed to standard
//                         output, keep the session until standard input ends
//   holder                purge orphan adapters and ensure the persistent
//                         adapter as the engine does at start, write 1 or 0,
//                         and end once standard input ends, the holder
//                         closing its adapter on the way
//   find-dll              write the path FindWintunDll chooses (UTF-8)
// A step that fails writes the Windows error and ends with exit code 1.
#include <cstdint>
#include <iostream>
#include <string>

#include "engine/adapter/wintun_holder.h"
#include "engine/unicode_text.h"
#include "platform/console.h"
#include "platform/handle.h"
#include "platform/module.h"
#include "platform/pipe.h"
#include "platform/text.h"
#include "platform/wintun.h"

using namespace norvane;

namespace {

constexpr std::uint32_t kRingCapacity = 0x400000;

int Failed(const char* step) {
  std::cout << step << " failed: " << platform::GetLastError() << std::endl;
  return 1;
}

void WaitForInputEnd() {
  const platform::Handle input = platform::GetStdHandle(platform::kStdInputHandle);
  char buffer[256];
  std::uint32_t bytesRead = 0;
  while (platform::ReadFile(input, buffer, sizeof buffer, &bytesRead) && bytesRead > 0) {
  }
}

template <class Function>
Function* Resolve(platform::Module module, const char* name) {
  return reinterpret_cast<Function*>(platform::GetProcAddress(module, name));
}

int RunSession(const std::wstring& libraryPath, const std::wstring& name) {
  const platform::Module wintun = platform::LoadLibraryW(libraryPath.c_str());
  if (wintun == nullptr) return Failed("LoadLibraryW");
  auto* open = Resolve<platform::WintunOpenAdapterFunc>(wintun, platform::kWintunOpenAdapterName);
  auto* close =
      Resolve<platform::WintunCloseAdapterFunc>(wintun, platform::kWintunCloseAdapterName);
  auto* start =
      Resolve<platform::WintunStartSessionFunc>(wintun, platform::kWintunStartSessionName);
  auto* end = Resolve<platform::WintunEndSessionFunc>(wintun, platform::kWintunEndSessionName);
  if (open == nullptr || close == nullptr || start == nullptr || end == nullptr) {
    return Failed("GetProcAddress");
  }
  const platform::WintunAdapterHandle adapter = open(name.c_str());
  if (adapter == nullptr) return Failed("WintunOpenAdapter");
  const platform::WintunSessionHandle session = start(adapter, kRingCapacity);
  if (session == nullptr) return Failed("WintunStartSession");
  std::cout << "up" << std::endl;
  WaitForInputEnd();
  end(session);
  close(adapter);
  platform::FreeLibrary(wintun);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "session" && argc == 4) {
    return RunSession(platform::AnsiToWide(argv[2]), platform::AnsiToWide(argv[3]));
  }
  if (mode == "holder" && argc == 2) {
    WintunHolder& holder = WintunHolder::Instance();
    holder.PurgeOrphanAdapters();
    std::cout << (holder.EnsureAdapter() ? 1 : 0) << std::endl;
    WaitForInputEnd();
    return 0;
  }
  if (mode == "find-dll" && argc == 2) {
    std::cout << WideToUtf8(FindWintunDll().c_str()) << std::endl;
    return 0;
  }
  std::cerr << "usage: wintun_tunnel session DLLPATH NAME | holder | find-dll" << std::endl;
  return 2;
}
