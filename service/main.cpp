// The entry point: wmain on Windows; on the simulated host, main with the
// arguments in the machine's ANSI code page.
#include <cstdint>
#include <string>
#include <vector>

#include "platform/process.h"
#include "platform/text.h"
#include "service/service_host.h"

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  return norvane::TunnelServiceMain(argc, argv);
}
#else
int main(int argc, char** argv) {
  std::vector<std::wstring> arguments;
  for (int i = 0; i < argc; ++i) arguments.push_back(platform::AnsiToWide(argv[i]));
  std::vector<wchar_t*> pointers;
  for (std::wstring& argument : arguments) pointers.push_back(argument.data());
  pointers.push_back(nullptr);
  const int code = norvane::TunnelServiceMain(argc, pointers.data());
  // Linux keeps 8 bits of a code main returns; the dispatcher's error is
  // recorded whole, and nothing that needs an exit-time destructor runs yet.
  if (code != 0) platform::ExitProcess(static_cast<std::uint32_t>(code));
  return 0;
}
#endif
