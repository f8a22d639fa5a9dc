// The boundary's values that the SDK gives as objects or pointer casts, not
// constant expressions, checked against Windows' own at run time.
#include <gtest/gtest.h>

#include <cstring>

#include <windows.h>

#include <devguid.h>

#include "platform/registry.h"
#include "platform/setupapi.h"

namespace {

TEST(WindowsDeviceValuesTest, PredefinedKeyAndDeviceClassAreWindowsOwn) {
  EXPECT_EQ(platform::kHkeyLocalMachine, reinterpret_cast<platform::Hkey>(HKEY_LOCAL_MACHINE));
  EXPECT_EQ(std::memcmp(&platform::kGuidDevclassNet, &GUID_DEVCLASS_NET, sizeof(GUID)), 0);
}

}  // namespace
