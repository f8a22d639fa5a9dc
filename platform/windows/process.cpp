/*
 * Starts processes with a STARTUPINFOEX. When the caller lists handles, the child inherits only
 * those. SystemStartup builds the structure and, through HandleListAttribute, the attribute list,
 * and both stay alive until CreateProcessA or CreateProcessW returns. The remaining functions
 * query or end processes and read system paths.
 */
#include "platform/process.h"

#include <windows.h>

#include <cstddef>
#include <memory>

#include "native_handle.h"

namespace platform {

static_assert(kProcessTerminate == PROCESS_TERMINATE);
static_assert(kProcessQueryInformation == PROCESS_QUERY_INFORMATION);
static_assert(kProcessQueryLimitedInformation == PROCESS_QUERY_LIMITED_INFORMATION);
static_assert(kSynchronize == SYNCHRONIZE);
static_assert(kStillActive == STILL_ACTIVE);
static_assert(kCreateNewProcessGroup == CREATE_NEW_PROCESS_GROUP);
static_assert(kCreateSuspended == CREATE_SUSPENDED);
static_assert(kCreateNoWindow == CREATE_NO_WINDOW);
static_assert(kStartfUseShowWindow == STARTF_USESHOWWINDOW);
static_assert(kStartfUseStdHandles == STARTF_USESTDHANDLES);
static_assert(kSwHide == SW_HIDE);

namespace {

// The attribute list of a STARTUPINFOEX that holds only the handle list.
class HandleListAttribute {
 public:
  // The handles are copied into HANDLE storage, because the attribute list points at this memory
  // rather than copying it. The first sizing call is expected to fail; it only reports the bytes
  // needed.
  explicit HandleListAttribute(const std::vector<Handle>& handles)
      : handles_(handles.begin(), handles.end()) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_ = std::make_unique<std::byte[]>(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
    // If either step fails, list_ stays null and List() reports the failure.
    if (!::InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    if (!::UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                     handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      ::DeleteProcThreadAttributeList(list);
      return;
    }
    list_ = list;
  }
  // The list is deleted here, before the member destructors free storage_ under it.
  ~HandleListAttribute() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  HandleListAttribute(const HandleListAttribute&) = delete;
  HandleListAttribute& operator=(const HandleListAttribute&) = delete;

  // Null, with the last error set, when the list could not be built.
  LPPROC_THREAD_ATTRIBUTE_LIST List() const { return list_; }

 private:
  // The list refers to the handles where they lie; they stay here until the
  // process has been created.
  std::vector<HANDLE> handles_;
  // These raw bytes hold the attribute list, and list_ points into them.
  std::unique_ptr<std::byte[]> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// STARTUPINFOEXA or STARTUPINFOEXW with the fields the engine sets, and the
// handle list when it gives one.
template <class SystemStartupEx>
class SystemStartup {
 public:
  explicit SystemStartup(const StartupInfo& startupInfo) {
    auto& startup = extended_.StartupInfo;
    startup.dwFlags = startupInfo.flags;
    startup.wShowWindow = startupInfo.showWindow;
    startup.hStdInput = startupInfo.stdInput;
    startup.hStdOutput = startupInfo.stdOutput;
    startup.hStdError = startupInfo.stdError;
    // With no handle list, cb is the plain STARTUPINFO size and no extended flag is added, so
    // Windows reads no attribute list.
    if (startupInfo.inheritedHandles.empty()) {
      startup.cb = sizeof(startup);
      return;
    }
    startup.cb = sizeof(extended_);
    handleList_ = std::make_unique<HandleListAttribute>(startupInfo.inheritedHandles);
    // The list can be null if building it failed; callers check Ready() before using the
    // structure.
    extended_.lpAttributeList = handleList_->List();
  }

  // False, with the last error set, when the handle list could not be built.
  bool Ready() const { return handleList_ == nullptr || handleList_->List() != nullptr; }
  // EXTENDED_STARTUPINFO_PRESENT when the handle list is passed.
  DWORD CreationFlags(std::uint32_t creationFlags) const {
    // Example: kCreateSuspended with a handle list becomes CREATE_SUSPENDED |
    // EXTENDED_STARTUPINFO_PRESENT.
    return handleList_ != nullptr ? creationFlags | EXTENDED_STARTUPINFO_PRESENT : creationFlags;
  }
  // It points at the STARTUPINFO at the head of the extended structure. Windows reads past it only
  // when the extended flag is set.
  auto* Get() { return &extended_.StartupInfo; }

 private:
  SystemStartupEx extended_{};
  std::unique_ptr<HandleListAttribute> handleList_;
};

ProcessInformation Created(const PROCESS_INFORMATION& created) {
  return ProcessInformation{FromNative(created.hProcess), FromNative(created.hThread),
                            created.dwProcessId, created.dwThreadId};
}

}  // namespace

// For the handle list to take effect, inheritHandles must be true and the listed handles
// inheritable. commandLine is non-const because the API takes a writable buffer.
bool CreateProcessA(const char* applicationName, char* commandLine, bool inheritHandles,
                    std::uint32_t creationFlags, const char* environment,
                    const char* currentDirectory, const StartupInfo& startupInfo,
                    ProcessInformation* processInformation) {
  SystemStartup<STARTUPINFOEXA> startup(startupInfo);
  if (!startup.Ready()) return false;

  PROCESS_INFORMATION created{};
  // environment is const_cast only because the API takes a non-const pointer. startup outlives
  // this call, which keeps the handle list alive.
  if (!::CreateProcessA(applicationName, commandLine, nullptr, nullptr,
                        inheritHandles ? TRUE : FALSE, startup.CreationFlags(creationFlags),
                        const_cast<char*>(environment), currentDirectory, startup.Get(),
                        &created)) {
    return false;
  }
  *processInformation = Created(created);
  return true;
}

// The null environment and directory make the child inherit this process's environment and current
// directory.
bool CreateProcessW(const wchar_t* applicationName, wchar_t* commandLine, bool inheritHandles,
                    std::uint32_t creationFlags, const StartupInfo& startupInfo,
                    ProcessInformation* processInformation) {
  SystemStartup<STARTUPINFOEXW> startup(startupInfo);
  if (!startup.Ready()) return false;

  PROCESS_INFORMATION created{};
  if (!::CreateProcessW(applicationName, commandLine, nullptr, nullptr,
                        inheritHandles ? TRUE : FALSE, startup.CreationFlags(creationFlags),
                        nullptr, nullptr, startup.Get(), &created)) {
    return false;
  }
  *processInformation = Created(created);
  return true;
}

// It returns the previous suspend count, or all bits set on failure; it starts a process created
// with kCreateSuspended once the caller is ready.
std::uint32_t ResumeThread(Handle thread) {
  return ::ResumeThread(thread);
}

Handle OpenProcess(std::uint32_t desiredAccess, bool inheritHandle, std::uint32_t processId) {
  return FromNative(::OpenProcess(desiredAccess, inheritHandle ? TRUE : FALSE, processId));
}

// This is a pseudo-handle for the current process and needs no closing.
Handle GetCurrentProcess() {
  return FromNative(::GetCurrentProcess());
}

std::uint32_t GetCurrentProcessId() {
  return ::GetCurrentProcessId();
}

bool TerminateProcess(Handle process, std::uint32_t exitCode) {
  return ::TerminateProcess(process, exitCode) != FALSE;
}

// exitCode is written only on success, and it reads kStillActive while the process runs.
bool GetExitCodeProcess(Handle process, std::uint32_t* exitCode) {
  DWORD code = 0;
  if (!::GetExitCodeProcess(process, &code)) {
    return false;
  }
  *exitCode = code;
  return true;
}

// *size goes in as the buffer's length in characters and comes back as Windows reports it, whether
// the call succeeds or fails.
bool QueryFullProcessImageNameW(Handle process, std::uint32_t flags, wchar_t* exeName,
                                std::uint32_t* size) {
  DWORD length = *size;
  const BOOL done = ::QueryFullProcessImageNameW(process, flags, exeName, &length);
  *size = length;
  return done != FALSE;
}

std::wstring GetSystemDirectoryW() {
  // The first try uses MAX_PATH characters, which usually suffices.
  std::wstring path(MAX_PATH, L'\0');
  UINT length = ::GetSystemDirectoryW(path.data(), static_cast<UINT>(path.size()));
  // A result at least the buffer size means the buffer was too small. Zero, on failure, skips the
  // retry.
  if (length >= path.size()) {
    // The first call reported the size it needs, terminator included.
    path.resize(length);
    length = ::GetSystemDirectoryW(path.data(), static_cast<UINT>(path.size()));
  }
  // Example: a first call returning 300 grows the buffer to 300, and the retry returns 299
  // characters, kept as the length. A failed or still too large result gives an empty string.
  path.resize(length < path.size() ? length : 0);
  return path;
}

// The text Windows owns is copied into the returned string.
std::string GetCommandLineA() {
  return ::GetCommandLineA();
}

std::wstring GetCommandLineW() {
  return ::GetCommandLineW();
}

// Windows never returns from this call.
void ExitProcess(std::uint32_t exitCode) {
  ::ExitProcess(exitCode);
}

}  // namespace platform
