/*
 * Checks that the platform tick count never falls across a zero-length sleep and grows across a 50
 * ms sleep.
 */
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/clock.h"

namespace {

TEST(ClockTest, TickCountNeverGoesBackAndAdvancesOverASleep) {
  const std::uint64_t start = platform::GetTickCount64();
  platform::Sleep(0);
  const std::uint64_t afterYield = platform::GetTickCount64();
  EXPECT_GE(afterYield, start);
  platform::Sleep(50);
  EXPECT_GT(platform::GetTickCount64(), afterYield);
}

}  // namespace
