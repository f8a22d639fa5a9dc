/*
 * Opens the current process's token for query and reads its elevation flag. A token that cannot be
 * opened, or whose information cannot be read, counts as not elevated.
 */
#include "engine/process/elevation.h"

#include <cstdint>

#include "platform/handle.h"
#include "platform/process.h"
#include "platform/token.h"

namespace norvane {

bool IsProcessElevated() {
  platform::UniqueHandle token;
  if (!platform::OpenProcessToken(platform::GetCurrentProcess(), platform::kTokenQuery,
                                  token.Put())) {
    return false;
  }
  platform::TokenElevation elevation;
  std::uint32_t size = 0;
  return platform::GetTokenInformation(token.Get(), platform::kTokenElevation, &elevation,
                                       sizeof elevation, &size) &&
         elevation.tokenIsElevated != 0;
}

}  // namespace norvane
