// A process's token carries the identity of its row in the process table, as
// it was when the token was opened.
#include "platform/token.h"

#include <cstring>

#include "platform/process.h"
#include "platform/sim/identity.h"
#include "process_rows.h"
#include "sim_internal.h"

namespace platform {

namespace {

using sim::detail::Fail;
using sim::detail::KernelObject;

// Returns the token object only when the handle is a token opened with every bit asked for. A
// handle of another kind fails with invalid handle and missing bits fail with access denied; when
// LookupHandle finds nothing, its own error stands.
std::optional<KernelObject> LookupToken(Handle handle, std::uint32_t access) {
  std::optional<KernelObject> object = sim::detail::LookupHandle(handle);
  if (!object) return std::nullopt;
  if (object->kind != KernelObject::Kind::kToken) {
    Fail(kErrorInvalidHandle);
    return std::nullopt;
  }
  // Every requested bit must be present, not just some of them; a token opened only for
  // kTokenQuery passes a query check and nothing more.
  if ((object->access & access) != access) {
    Fail(kErrorAccessDenied);
    return std::nullopt;
  }
  return object;
}

}  // namespace

// Needs query-limited-information access to the process handle. The identity is copied into the
// token object, so later changes to the process row do not reach a token that is already open.
bool OpenProcessToken(Handle process, std::uint32_t desiredAccess, Handle* token) {
  if (token == nullptr) return Fail(kErrorInvalidParameter);
  const std::optional<sim::Identity> identity =
      sim::detail::IdentityOfProcessHandle(process, kProcessQueryLimitedInformation);
  if (!identity) return false;
  KernelObject object;
  object.kind = KernelObject::Kind::kToken;
  object.access = desiredAccess;
  object.identity = *identity;
  *token = sim::detail::AddHandle(std::move(object));
  return true;
}

bool GetTokenInformation(Handle token, std::uint32_t informationClass, void* information,
                         std::uint32_t length, std::uint32_t* returnLength) {
  const std::optional<KernelObject> object = LookupToken(token, kTokenQuery);
  if (!object) return false;
  // kTokenElevation is the only information class answered; any other fails with invalid parameter
  // before returnLength is written.
  if (informationClass != kTokenElevation) return Fail(kErrorInvalidParameter);
  *returnLength = sizeof(TokenElevation);
  if (length < sizeof(TokenElevation)) return Fail(kErrorInsufficientBuffer);
  TokenElevation elevation;
  elevation.tokenIsElevated = object->identity.elevated ? 1 : 0;
  std::memcpy(information, &elevation, sizeof elevation);
  return true;
}

}  // namespace platform
