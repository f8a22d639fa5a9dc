// The boundary's kernel handle type and the SDK's HANDLE. A Handle converts
// to a HANDLE by itself; the other way takes this cast.
#pragma once

#include <windows.h>

#include "platform/handle.h"

namespace platform {

inline Handle FromNative(HANDLE handle) {
  return static_cast<Handle>(handle);
}

}  // namespace platform
