#include "engine/session/session_changes.h"

#include <atomic>
#include <string>

#include "engine/sddl_descriptor.h"
#include "engine/tunnel_log.h"
#include "platform/process.h"

namespace norvane {

namespace {

constexpr wchar_t kBoundaryName[] = L"NorvaneSessionChanges";
constexpr wchar_t kNamespaceAlias[] = L"NorvaneTunnel";
constexpr wchar_t kMarkName[] = L"NorvaneTunnel\\SessionChanges";
// The namespace's and the mark's: SYSTEM and Administrators only.
constexpr wchar_t kMarkSddl[] = L"O:BAD:P(A;;GA;;;SY)(A;;GA;;;BA)";

// Every process holding a handle keeps the mark; this process's own is
// counted too, so it must hold none when it asks.
std::atomic<int> g_heldHere{0};

std::string Failed(const char* call) {
  return std::string(call) + " failed: " + std::to_string(platform::GetLastError());
}

// The boundary within which only SYSTEM and elevated administrators stand
// (the descriptor's owner, Administrators, is its SID);
// empty, with error naming the failed call, when it cannot be made.
platform::UniqueBoundaryDescriptor MakeBoundary(const SddlDescriptor& descriptor,
                                                std::string* error) {
  if (descriptor.Get() == nullptr) {
    *error = Failed("ConvertStringSecurityDescriptorToSecurityDescriptorW");
    return {};
  }
  platform::UniqueBoundaryDescriptor boundary(
      platform::CreateBoundaryDescriptorW(kBoundaryName, 0));
  if (!boundary.Holds()) {
    *error = Failed("CreateBoundaryDescriptorW");
    return {};
  }
  platform::BoundaryDescriptorHandle handle = boundary.Release();
  const bool added = platform::AddSIDToBoundaryDescriptor(&handle, descriptor.Owner());
  boundary.Reset(handle);
  if (!added) {
    *error = Failed("AddSIDToBoundaryDescriptor");
    return {};
  }
  return boundary;
}

// The namespace, made or, when another process made it, opened.
platform::UniquePrivateNamespace MakeNamespace(std::string* error) {
  const SddlDescriptor descriptor(kMarkSddl);
  const platform::UniqueBoundaryDescriptor boundary = MakeBoundary(descriptor, error);
  if (!boundary.Holds()) return {};
  const platform::SecurityAttributes attributes{descriptor.Get(), false};
  platform::UniquePrivateNamespace made(
      platform::CreatePrivateNamespaceW(&attributes, boundary.Get(), kNamespaceAlias));
  if (made.Holds()) return made;
  if (platform::GetLastError() != platform::kErrorAlreadyExists) {
    *error = Failed("CreatePrivateNamespaceW");
    return {};
  }
  platform::UniquePrivateNamespace opened(
      platform::OpenPrivateNamespaceW(boundary.Get(), kNamespaceAlias));
  if (!opened.Holds()) *error = Failed("OpenPrivateNamespaceW");
  return opened;
}

}  // namespace

MarkHold SessionChangesMark::Hold() {
  if (Held()) return MarkHold::kAlone;
  std::string error;
  namespace_ = MakeNamespace(&error);
  bool shared = false;
  if (namespace_.Holds()) {
    const SddlDescriptor descriptor(kMarkSddl);
    const platform::SecurityAttributes attributes{descriptor.Get(), false};
    mark_.Reset(platform::CreateMutexW(&attributes, kMarkName));
    // Read at once: the descriptor's release below may set the last error.
    shared = platform::GetLastError() == platform::kErrorAlreadyExists;
    if (!mark_.Holds()) error = Failed("CreateMutexW");
  }
  if (!mark_.Holds()) {
    namespace_.Reset();
    WriteTunnelLog("session mark could not be made: " + error);
    return MarkHold::kFailed;
  }
  ++g_heldHere;
  return shared ? MarkHold::kShared : MarkHold::kAlone;
}

void SessionChangesMark::Release() {
  if (!Held()) return;
  mark_.Reset();
  namespace_.Reset();
  --g_heldHere;
}

bool SessionChangesHeldElsewhere() {
  if (g_heldHere > 0) return false;
  std::string error;
  const SddlDescriptor descriptor(kMarkSddl);
  const platform::UniqueBoundaryDescriptor boundary = MakeBoundary(descriptor, &error);
  if (!boundary.Holds()) {
    WriteTunnelLog("session mark could not be looked for: " + error);
    return false;
  }
  // Every holder keeps the namespace open: none in being, no mark held.
  const platform::UniquePrivateNamespace opened(
      platform::OpenPrivateNamespaceW(boundary.Get(), kNamespaceAlias));
  if (!opened.Holds()) return false;
  const platform::UniqueHandle mark(platform::OpenMutexW(platform::kSynchronize, kMarkName));
  return mark.Holds();
}

}  // namespace norvane
