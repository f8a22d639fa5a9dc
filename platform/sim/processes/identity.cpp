// A process's identity lives in its row of the process table, where
// CreateProcessA puts the parent's identity before the child runs.
#include "platform/sim/identity.h"

#include "platform/sim/processes.h"
#include "platform/sim/state.h"
#include "process_rows.h"

namespace platform::sim {

Identity CurrentIdentity() {
  // The environment's identity is only a starting value; the transaction replaces it with the
  // identity in this process's own row.
  Identity identity = detail::IdentityFromEnvironment();
  Transact([&](Transaction& transaction) {
    identity = detail::OwnRow(transaction.Get<ProcessTable>()).identity;
    return kTransactionSucceeded;
  });
  return identity;
}

bool HasAdminRights() {
  return HasAdminRights(CurrentIdentity());
}

bool HasAdminRights(const Identity& identity) {
  // The system account counts as administrator whatever its elevated flag says.
  return identity.account == Account::kSystem || identity.elevated;
}

void SetCurrentIdentity(const Identity& identity) {
  Transact([&](Transaction& transaction) {
    Identity& own = detail::OwnRow(transaction.Get<ProcessTable>()).identity;
    own = identity;
    // A stored system identity is always marked elevated, so the row agrees with HasAdminRights.
    if (own.account == Account::kSystem) own.elevated = true;
    return kTransactionSucceeded;
  });
}

std::string FormatIdentity(const Identity& identity) {
  // The system account formats as "system" regardless of elevation, so parsing any formatted
  // identity yields kLocalSystem, kElevatedUser or kStandardUser.
  if (identity.account == Account::kSystem) return "system";
  return identity.elevated ? "admin" : "user";
}

// Any other text, including another letter case, yields no identity.
std::optional<Identity> ParseIdentity(std::string_view text) {
  if (text == "user") return kStandardUser;
  if (text == "admin") return kElevatedUser;
  if (text == "system") return kLocalSystem;
  return std::nullopt;
}

}  // namespace platform::sim
