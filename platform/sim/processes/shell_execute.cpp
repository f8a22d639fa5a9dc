// ShellExecuteExW on the simulated host, for programs: the file is started
// with its parameters as CreateProcessW would start the line "file"
// parameters. The verb "runas" starts it with the desktop user's elevated
// token; the consent prompt has no user to ask here, so it is given unless a
// fault rule on ShellExecuteExW (subject: the file) refuses it, as a user
// who declines (ERROR_CANCELLED).
#include <optional>
#include <string>

#include "platform/shell.h"
#include "platform/sim/faults.h"
#include "platform/sim/identity.h"
#include "platform/sim/text.h"
#include "platform/text.h"
#include "process_start.h"
#include "sim_internal.h"

namespace platform {

bool ShellExecuteExW(ShellExecuteInfo* info) {
  if (info == nullptr || info->file == nullptr) return sim::detail::Fail(kErrorInvalidParameter);
  info->process = nullptr;
  if (const auto fault = sim::InjectedFault("ShellExecuteExW", sim::Utf8FromWide(info->file))) {
    return sim::detail::Fail(*fault);
  }
  std::wstring line = L"\"" + std::wstring(info->file) + L"\"";
  if (info->parameters != nullptr && *info->parameters != L'\0') {
    line += L" " + std::wstring(info->parameters);
  }
  std::optional<sim::Identity> identity;
  const std::wstring verb = info->verb != nullptr ? info->verb : L"";
  if (verb == L"runas" && sim::CurrentIdentity().account == sim::Account::kDesktopUser) {
    identity = sim::kElevatedUser;
  }
  const std::string directory = info->directory != nullptr ? WideToAnsi(info->directory) : "";
  StartupInfo startup;
  startup.flags = kStartfUseShowWindow;
  startup.showWindow = static_cast<std::uint16_t>(info->show);
  ProcessInformation started;
  if (!sim::detail::StartProcess("ShellExecuteExW", std::wstring(info->file),
                                 sim::detail::CommandLine{WideToAnsi(line), line}, false, 0,
                                 nullptr, directory.empty() ? nullptr : directory.c_str(), startup,
                                 &started, identity)) {
    return false;
  }
  CloseHandle(started.thread);
  if ((info->mask & kSeeMaskNoCloseProcess) != 0) {
    info->process = started.process;
  } else {
    CloseHandle(started.process);
  }
  return true;
}

}  // namespace platform
