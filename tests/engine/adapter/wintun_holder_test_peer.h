// Tests make holders of their own: the process-wide one keeps what an
// earlier test left in it.
#pragma once

#include <memory>

#include "engine/adapter/wintun_holder.h"

namespace norvane {

struct WintunHolderTestPeer {
  static std::unique_ptr<WintunHolder> NewHolder() {
    return std::unique_ptr<WintunHolder>(new WintunHolder);
  }
};

}  // namespace norvane
