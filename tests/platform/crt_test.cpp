// _popen and _pclose running cmd.exe lines, in text and binary mode.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "platform/crt.h"
#include "tests/support/child_run.h"
#include "tests/support/test_machine.h"

namespace {

using norvane::test::TestChildLine;
using norvane::test::TestMachine;

// Appends chunks until fread returns 0, which happens at end of stream or on error.
std::string ReadStream(std::FILE* stream) {
  std::string text;
  char buffer[256];
  for (std::size_t count; (count = std::fread(buffer, 1, sizeof buffer, stream)) > 0;) {
    text.append(buffer, count);
  }
  return text;
}

class CrtTest : public ::testing::Test {
 protected:
  TestMachine machine_;
};

TEST_F(CrtTest, ReadsTheLinesOutputAndItsExitCode) {
  const struct {
    const char* mode;
    const char* printed;
    std::string read;
  } cases[] = {
      {"r", R"(one\r\ntwo\rthree\n)", "one\ntwo\rthree\n"},
      {"rt", R"(ends\r)", "ends\r"},
      {"rt", R"(cut\x1Ahere)", "cut"},
      {"rb", R"(one\r\ntwo\x1A)", "one\r\ntwo\x1A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.printed);
    std::FILE* stream = platform::_popen(
        TestChildLine(std::string("out ") + c.printed + " exit 3").c_str(), c.mode);
    ASSERT_NE(stream, nullptr) << errno;
    EXPECT_EQ(ReadStream(stream), c.read);
    EXPECT_EQ(platform::_pclose(stream), 3);
  }
}

TEST_F(CrtTest, WritesToTheLinesInput) {
  const std::wstring received = L"C:\\ProgramData\\norvane-popen-input.txt";
  machine_.Remove(received);
  const std::string file = machine_.HostPath(received).string();
  for (const char* mode : {"w", "wb"}) {
    SCOPED_TRACE(mode);
    std::FILE* stream = platform::_popen(TestChildLine("stdinfile " + file).c_str(), mode);
    ASSERT_NE(stream, nullptr) << errno;
    // The child copies its standard input into the file named on its line.
    std::fputs("a\nb", stream);
    EXPECT_EQ(platform::_pclose(stream), 0);
    // In "w" mode the written LF arrives as CR LF; "wb" passes it unchanged.
    EXPECT_EQ(machine_.ReadFile(received), std::string(mode) == "w" ? "a\r\nb" : "a\nb");
  }
  machine_.Remove(received);
}

TEST_F(CrtTest, CloseOfAStreamThatRunsNothingFails) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  // _pclose on a stream that _popen did not open returns -1.
  EXPECT_EQ(platform::_pclose(file), -1);
  std::fclose(file);
}

}  // namespace
