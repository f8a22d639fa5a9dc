// Whether the running process holds an elevated token (SYSTEM's is one).
#pragma once

namespace norvane {

// False when the token cannot be read.
bool IsProcessElevated();

}  // namespace norvane
