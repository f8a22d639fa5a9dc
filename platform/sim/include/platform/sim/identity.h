// Who a process of the simulated machine is: the account it runs as and
// whether its token is elevated. A process gets its parent's identity when
// CreateProcessA starts it; a process that the sim did not start (a test
// program, a tool run from a shell) takes NORVANE_SIM_ACCOUNT ("user",
// "admin" or "system"), or the desktop user, not elevated, without it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace platform::sim {

enum class Account { kDesktopUser, kSystem };

struct Identity {
  Account account = Account::kDesktopUser;
  // SYSTEM is always elevated.
  bool elevated = false;
  bool operator==(const Identity&) const = default;
};

inline constexpr Identity kStandardUser{Account::kDesktopUser, false};
inline constexpr Identity kElevatedUser{Account::kDesktopUser, true};
inline constexpr Identity kLocalSystem{Account::kSystem, true};

// The calling process's identity.
Identity CurrentIdentity();

// What Windows grants an administrator: SYSTEM, or the desktop user with an
// elevated token. Calls that need it fail with ERROR_ACCESS_DENIED without it.
bool HasAdminRights();
bool HasAdminRights(const Identity& identity);

// Gives the calling process another identity, for tests and norvane-sim;
// processes it starts from now on inherit it.
void SetCurrentIdentity(const Identity& identity);

// "user", "admin" or "system", and back.
std::string FormatIdentity(const Identity& identity);
std::optional<Identity> ParseIdentity(std::string_view text);

}  // namespace platform::sim
