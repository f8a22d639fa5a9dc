// What the child gets: its environment, its console and its standard
// handles.
#include "child_setup.h"

#include <fcntl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>

#include "platform/sim/text.h"
#include "platform/text.h"
#include "sim_internal.h"

extern char** environ;

namespace platform::sim::detail {

namespace {

bool StartsHidden(std::uint32_t creationFlags, const StartupInfo& startupInfo) {
  return (creationFlags & kCreateNoWindow) != 0 ||
         ((startupInfo.flags & kStartfUseShowWindow) != 0 && startupInfo.showWindow == kSwHide);
}

bool IsSimVariable(const std::string& variable) {
  return variable.rfind("NORVANE_SIM_", 0) == 0;
}

// The variables of an environment block, in the host's text.
std::vector<std::string> BlockVariables(const char* block) {
  std::vector<std::string> variables;
  for (const char* entry = block; *entry != '\0'; entry += std::strlen(entry) + 1) {
    variables.push_back(sim::Utf8FromWide(AnsiToWide(entry)));
  }
  return variables;
}

// Without a handle list every inheritable handle is passed on.
bool IsListed(const StartupInfo& startupInfo, Handle handle) {
  const std::vector<Handle>& listed = startupInfo.inheritedHandles;
  return listed.empty() || std::find(listed.begin(), listed.end(), handle) != listed.end();
}

}  // namespace

bool IsInheritable(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) == 0;
}

// A child that is not started hidden shares our console, so it is as
// visible as we are.
std::string WindowState(std::uint32_t creationFlags, const StartupInfo& startupInfo) {
  if (StartsHidden(creationFlags, startupInfo)) return "hidden";
  const char* ours = std::getenv(sim::detail::kWindowVariable);
  return ours != nullptr && std::strcmp(ours, "hidden") == 0 ? "hidden" : "shown";
}

// The block's variables (or ours) without the sim's, then the sim's: ours,
// which tie the child to this machine, and those that describe its start.
std::vector<std::string> ChildEnvironment(const char* block, const CommandLine& commandLine,
                                          const Program& program, const std::string& window) {
  const std::string started[] = {sim::detail::kCommandLineVariable,
                                 sim::detail::kWideCommandLineVariable, sim::detail::kImageVariable,
                                 sim::detail::kWindowVariable};
  std::vector<std::string> environment;
  if (block != nullptr) {
    environment = BlockVariables(block);
    std::erase_if(environment, IsSimVariable);
  }
  const std::lock_guard<std::mutex> lock(EnvironmentMutex());
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable = *entry;
    const bool describesOurStart =
        std::any_of(std::begin(started), std::end(started), [&](const std::string& name) {
          return variable.compare(0, name.size() + 1, name + "=") == 0;
        });
    if (!describesOurStart && (block == nullptr || IsSimVariable(variable))) {
      environment.push_back(variable);
    }
  }
  environment.push_back(started[0] + "=" + commandLine.ansi);
  environment.push_back(started[1] + "=" + sim::Utf8FromWide(commandLine.wide));
  environment.push_back(started[2] + "=" + sim::Utf8FromWide(program.image));
  environment.push_back(started[3] + "=" + window);
  return environment;
}

// With STARTF_USESTDHANDLES the child gets the given handles, but as on
// Windows only handles it inherits: an unset handle, or one that is not
// inheritable, not passed on or missing from a handle list, leaves it
// nothing there (/dev/null). Without it, a child with CREATE_NO_WINDOW gets
// a console of its own that no one sees (/dev/null as well); any other child
// shares our console.
StdPlan PlanStdHandles(bool inheritHandles, std::uint32_t creationFlags,
                       const StartupInfo& startupInfo, int devNull) {
  StdPlan plan;
  if ((startupInfo.flags & kStartfUseStdHandles) != 0) {
    const Handle given[3] = {startupInfo.stdInput, startupInfo.stdOutput, startupInfo.stdError};
    for (int slot = 0; slot < 3; ++slot) {
      plan.fds[slot] = devNull;
      if (!inheritHandles || !HoldsHandle(given[slot]) || !IsListed(startupInfo, given[slot])) {
        continue;
      }
      const std::optional<KernelObject> object = sim::detail::LookupHandle(given[slot]);
      if (object && object->kind == KernelObject::Kind::kPipe && IsInheritable(object->pipe->fd)) {
        plan.fds[slot] = object->pipe->fd;
        plan.pipes.push_back(object->pipe);
      }
    }
  } else if ((creationFlags & kCreateNoWindow) != 0) {
    std::fill(std::begin(plan.fds), std::end(plan.fds), devNull);
  }
  return plan;
}

std::optional<InheritedDescriptors> PlanInheritance(bool inheritHandles,
                                                    const StartupInfo& startupInfo) {
  InheritedDescriptors inherited;
  if (!inheritHandles) return inherited;
  inherited.all = startupInfo.inheritedHandles.empty();
  for (const Handle handle : startupInfo.inheritedHandles) {
    const std::optional<KernelObject> object = LookupHandle(handle);
    if (!object) return std::nullopt;
    if (object->kind != KernelObject::Kind::kPipe || !IsInheritable(object->pipe->fd)) {
      Fail(kErrorInvalidParameter);
      return std::nullopt;
    }
    inherited.listed.push_back(object->pipe->fd);
  }
  std::sort(inherited.listed.begin(), inherited.listed.end());
  return inherited;
}

std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace platform::sim::detail
