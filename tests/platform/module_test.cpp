// GetModuleFileNameW and GetModuleFileNameA against their buffer contract.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/handle.h"
#include "platform/module.h"
#include "platform/text.h"
#include "tests/support/test_machine.h"

namespace {

using norvane::test::TestMachine;

// Picks the ANSI or the wide call by character size, so the same contract check runs for both.
template <class Char>
std::uint32_t GetModuleFileName(platform::Module module, Char* buffer, std::uint32_t size) {
  if constexpr (sizeof(Char) == 1) {
    return platform::GetModuleFileNameA(module, buffer, size);
  } else {
    return platform::GetModuleFileNameW(module, buffer, size);
  }
}

// A buffer larger than the path gets the whole path with its terminator and the path length back;
// any other size gets size back, insufficient-buffer as the error, and at least the first size - 1
// characters.
template <class Char>
void ExpectBufferContract(const std::basic_string<Char>& path) {
  const auto length = static_cast<std::uint32_t>(path.size());
  ASSERT_GT(length, 4u);
  // Covers empty, one character, a short cut, exactly the path length with no room for the
  // terminator, and larger buffers; the path must be longer than 4 so that size 4 cuts it.
  const std::uint32_t sizes[] = {0, 1, 4, length, length + 1, length + 100};
  for (const std::uint32_t size : sizes) {
    SCOPED_TRACE("buffer of " + std::to_string(size) + " for a path of " + std::to_string(length));
    constexpr Char kUntouched = Char('#');
    // One extra slot past size, filled with '#', shows any write beyond the size given.
    std::vector<Char> buffer(size + 1, kUntouched);
    const std::uint32_t result = GetModuleFileName(nullptr, buffer.data(), size);
    if (size > length) {
      EXPECT_EQ(result, length);
      EXPECT_EQ(std::basic_string<Char>(buffer.data()), path);
    } else {
      EXPECT_EQ(result, size);
      EXPECT_EQ(platform::GetLastError(), platform::kErrorInsufficientBuffer);
      if (size > 0) {
        EXPECT_EQ(std::basic_string<Char>(buffer.data(), size - 1), path.substr(0, size - 1));
#ifndef _WIN32
        // Windows ends the cut path with a terminator; Wine leaves the path's
        // next character there instead.
        EXPECT_EQ(buffer[size - 1], Char());
#endif
      }
    }
    EXPECT_EQ(buffer[size], kUntouched) << "written past the buffer";
  }
}

TEST(ModuleTest, WideNameKeepsTheBufferContract) {
  ExpectBufferContract(TestMachine::OwnProgramPath());
}

TEST(ModuleTest, AnsiNameIsTheWideNameInTheCodePage) {
  char buffer[1024];
  const std::uint32_t length = platform::GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  ASSERT_GT(length, 0u);
  const std::string path(buffer, length);
  EXPECT_EQ(path, platform::WideToAnsi(TestMachine::OwnProgramPath()));
  ExpectBufferContract(path);
}

TEST(ModuleTest, ModuleThatIsNotLoadedHasNoName) {
  wchar_t wide[64];
  char ansi[64];
  // Taken as an address where no module is loaded, so both calls return 0 with mod-not-found.
  const auto notLoaded = reinterpret_cast<platform::Module>(static_cast<std::uintptr_t>(0x10000));
  EXPECT_EQ(platform::GetModuleFileNameW(notLoaded, wide, 64), 0u);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorModNotFound);
  EXPECT_EQ(platform::GetModuleFileNameA(notLoaded, ansi, 64), 0u);
  EXPECT_EQ(platform::GetLastError(), platform::kErrorModNotFound);
}

}  // namespace
