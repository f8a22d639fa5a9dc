#include "engine/session/session_changes.h"

#include <atomic>
#include <string>

#include "engine/tunnel_log.h"
#include "platform/process.h"
#include "platform/sync.h"

namespace norvane {

namespace {

constexpr wchar_t kMarkName[] = L"Global\\NorvaneSessionChanges";

// Every process holding a handle keeps the mark; this process's own is
// counted too, so it must hold none when it asks.
std::atomic<int> g_heldHere{0};

}  // namespace

bool SessionChangesMark::Hold() {
  if (handle_ != nullptr) return true;
  handle_ = platform::CreateMutexW(kMarkName);
  if (handle_ == nullptr) {
    WriteTunnelLog("session mark could not be made: CreateMutexW failed: " +
                   std::to_string(platform::GetLastError()));
    return false;
  }
  ++g_heldHere;
  return true;
}

void SessionChangesMark::Release() {
  if (handle_ == nullptr) return;
  platform::CloseHandle(handle_);
  handle_ = nullptr;
  --g_heldHere;
}

bool SessionChangesHeldElsewhere() {
  if (g_heldHere > 0) return false;
  const platform::Handle mark = platform::OpenMutexW(platform::kSynchronize, kMarkName);
  if (mark != nullptr) {
    platform::CloseHandle(mark);
    return true;
  }
  // A mark whose security refuses this process exists all the same.
  return platform::GetLastError() == platform::kErrorAccessDenied;
}

}  // namespace norvane
