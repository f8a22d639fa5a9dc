/*
 * Keeps one owner process handle under a mutex, with a generation count that grows on each
 * successful registration, so that an owner's ending can be told apart from a later one's. The
 * pipe server calls RegisterOwner after an accepted start and ClearOwner after every stop, and a
 * detached thread polls every interval. When that thread finds the held process signalled, it
 * takes the handle and then checks that no newer registration came in before it stops the facade.
 */
#include "service/owner_watchdog.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>

#include "engine/tunnel_log.h"
#include "facade/vpn_facade.h"
#include "platform/process.h"
#include "platform/sync.h"

namespace norvane {

namespace {

constexpr auto kCheckInterval = std::chrono::milliseconds(3000);

std::mutex g_ownerMutex;
platform::UniqueHandle g_ownerProcess;
// Bumped only after a duplicate succeeds, so a failed or null registration leaves the count
// unchanged.
std::uint64_t g_ownerGeneration = 0;
std::atomic<bool> g_watchdogStarted{false};

// The generation of the owner that has just been seen ended (and let go);
// nothing while it runs or when there is none.
std::optional<std::uint64_t> TakeEndedOwner() {
  const std::lock_guard<std::mutex> lock(g_ownerMutex);
  if (!g_ownerProcess.Holds() ||
      platform::WaitForSingleObject(g_ownerProcess.Get(), 0) != platform::kWaitObject0) {
    return std::nullopt;
  }
  // Letting go of the handle here means each ending is reported once; the next pass finds no
  // handle and returns nothing.
  g_ownerProcess.Reset();
  return g_ownerGeneration;
}

// Checked under a fresh lock because a start can register between TakeEndedOwner's unlock and
// here; e.g. ended generation 3 and a registration since makes 4, so this is false and the tunnel
// is kept.
bool NoNewerOwner(std::uint64_t generation) {
  const std::lock_guard<std::mutex> lock(g_ownerMutex);
  return g_ownerGeneration == generation;
}

}  // namespace

void RegisterOwner(platform::Handle caller) {
  const std::lock_guard<std::mutex> lock(g_ownerMutex);
  // Reset before the null check, so a null caller or a failed duplicate leaves no owner rather
  // than the previous one.
  g_ownerProcess.Reset();
  if (caller == nullptr) return;
  if (!platform::DuplicateHandle(platform::GetCurrentProcess(), caller,
                                 platform::GetCurrentProcess(), g_ownerProcess.Put(),
                                 platform::kSynchronize | platform::kProcessQueryLimitedInformation,
                                 false, 0)) {
    WriteTunnelLog("IPC owner: DuplicateHandle failed");
    return;
  }
  ++g_ownerGeneration;
}

void ClearOwner() {
  const std::lock_guard<std::mutex> lock(g_ownerMutex);
  g_ownerProcess.Reset();
}

void StartOwnerWatchdogOnce(const std::atomic<bool>* stopFlag) {
  bool expected = false;
  // Only the first caller wins the exchange; any later call returns at once, whatever stopFlag it
  // passes.
  if (!g_watchdogStarted.compare_exchange_strong(expected, true)) return;
  std::thread(OwnerWatchdogThreadProc, stopFlag).detach();
}

void OwnerWatchdogThreadProc(const std::atomic<bool>* stopFlag) {
  while (!stopFlag->load()) {
    std::this_thread::sleep_for(kCheckInterval);
    // Looked at again after the sleep, so a stop set during the pause ends the thread without
    // acting on an owner.
    if (stopFlag->load()) return;
    const std::optional<std::uint64_t> ended = TakeEndedOwner();
    if (!ended || !NoNewerOwner(*ended)) continue;
    if (VpnFacade::Instance().IsRunning()) {
      WriteTunnelLog("UI process exited while tunnel up \xE2\x80\x94 stopping orphaned tunnel");
      VpnFacade::Instance().Stop();
    }
  }
}

}  // namespace norvane
