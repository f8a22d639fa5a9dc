#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/handle.h"
#include "platform/process.h"
#include "platform/text.h"
#include "tests/support/child_run.h"
#include "tests/support/held_file.h"
#include "tests/support/test_machine.h"

namespace {

using norvane::test::FileHeldElsewhere;
using norvane::test::TestChildLine;
using norvane::test::TestMachine;
using norvane::test::Writable;

constexpr wchar_t kFolder[] = L"C:\\ProgramData\\NorvanePlatformTest";

std::wstring InFolder(const std::wstring& name) {
  return std::wstring(kFolder) + L"\\" + name;
}

class FileSystemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    machine_.Remove(kFolder);
    ASSERT_TRUE(platform::CreateDirectoryW(kFolder));
  }
  void TearDown() override { machine_.Remove(kFolder); }

  TestMachine machine_;
};

TEST_F(FileSystemTest, CreateDirectoryReportsWhatIsInTheWay) {
  EXPECT_FALSE(platform::CreateDirectoryW(kFolder));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAlreadyExists);
  EXPECT_FALSE(platform::CreateDirectoryW(InFolder(L"missing\\child")));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorPathNotFound);

  platform::FileAttributeData data;
  ASSERT_TRUE(platform::GetFileAttributesExW(kFolder, &data));
  EXPECT_NE(data.fileAttributes & platform::kFileAttributeDirectory, 0u);
}

TEST_F(FileSystemTest, FilesAreArchiveAndFoldersDirectory) {
  machine_.WriteFile(InFolder(L"plain.txt"), "x");
  platform::FileAttributeData data;
  ASSERT_TRUE(platform::GetFileAttributesExW(InFolder(L"plain.txt"), &data));
  EXPECT_NE(data.fileAttributes & platform::kFileAttributeArchive, 0u);
  EXPECT_EQ(
      data.fileAttributes & (platform::kFileAttributeNormal | platform::kFileAttributeDirectory),
      0u);
  ASSERT_TRUE(platform::GetFileAttributesExW(kFolder, &data));
  EXPECT_EQ(data.fileAttributes, platform::kFileAttributeDirectory);
}

TEST_F(FileSystemTest, NamesWindowsRefusesAreInvalid) {
  machine_.WriteFile(InFolder(L"valid.txt"), "x");
  // ':' is left out: Windows reads it as naming a stream of the file, Wine
  // as a plain character, and the sim, which has no streams, refuses it.
  const wchar_t* names[] = {
      L"a<b", L"a>b", L"a\"b", L"a|b", L"a?b", L"a*b", L"a\tb", L"a\x01", L"wild*\\valid.txt",
  };
  for (const wchar_t* name : names) {
    const std::wstring path = InFolder(name);
    SCOPED_TRACE(platform::WideToAnsi(path));
    platform::FileAttributeData data;
    EXPECT_FALSE(platform::CreateDirectoryW(path));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidName);
    EXPECT_FALSE(platform::GetFileAttributesExW(path, &data));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidName);
    EXPECT_FALSE(platform::DeleteFileW(path));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidName);
    EXPECT_FALSE(platform::MoveFileW(InFolder(L"valid.txt"), path));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidName);
    EXPECT_FALSE(platform::MoveFileW(path, InFolder(L"moved.txt")));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorInvalidName);
    EXPECT_TRUE(platform::OpenTextAppendStream(path, true)->fail());
  }
  EXPECT_TRUE(machine_.Exists(InFolder(L"valid.txt")));
}

TEST_F(FileSystemTest, AppendStreamDeniesMoveAndDeleteToEveryProcess) {
  const std::wstring log = InFolder(L"held.log");
  const std::wstring old = InFolder(L"held.log.old");
  const auto expectDenied = [&] {
    EXPECT_FALSE(platform::MoveFileW(log, old));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorSharingViolation);
    EXPECT_FALSE(platform::DeleteFileW(log));
    EXPECT_EQ(platform::GetLastError(), platform::kErrorSharingViolation);
  };
  {
    const auto ours = platform::OpenTextAppendStream(log, true);
    ASSERT_TRUE(*ours);
    expectDenied();
    // Sharing for writing: a second stream opens and appends.
    const auto second = platform::OpenTextAppendStream(log, true);
    ASSERT_TRUE(*second);
    *second << "second\n" << std::flush;
  }
  FileHeldElsewhere holder(log);
  ASSERT_TRUE(holder.Holding());
  expectDenied();
  // The holder's handles go with it.
  holder.Release();
  EXPECT_TRUE(platform::MoveFileW(log, old));
  EXPECT_EQ(machine_.ReadFile(old), "second\r\n");
  EXPECT_TRUE(platform::DeleteFileW(old));
}

// A child started with handle inheritance while the stream is open keeps an
// inheritable stream's file, and with it the sharing that denies the move,
// until it ends; the runtime's "N" keeps the file out of the child.
TEST_F(FileSystemTest, OnlyAnInheritableAppendStreamStaysWithAChildThatInheritsHandles) {
  for (const bool inheritable : {true, false}) {
    SCOPED_TRACE(inheritable);
    const std::wstring log = InFolder(L"inherited.log");
    const std::wstring old = InFolder(L"inherited.log.old");
    machine_.Remove(old);
    platform::ProcessInformation child;
    {
      const auto stream = platform::OpenTextAppendStream(log, inheritable);
      ASSERT_TRUE(*stream);
      std::vector<char> line = Writable(TestChildLine("sleep 60000"));
      ASSERT_TRUE(platform::CreateProcessA(nullptr, line.data(), true, platform::kCreateNoWindow,
                                           nullptr, nullptr, platform::StartupInfo{}, &child));
    }
    EXPECT_EQ(platform::MoveFileW(log, old), !inheritable);
    if (inheritable) {
      EXPECT_EQ(platform::GetLastError(), platform::kErrorSharingViolation);
    }
    platform::TerminateProcess(child.process, 1);
    EXPECT_EQ(platform::WaitForSingleObject(child.process, 30000), platform::kWaitObject0);
    platform::CloseHandle(child.process);
    platform::CloseHandle(child.thread);
    if (inheritable) {
      EXPECT_TRUE(platform::MoveFileW(log, old));
    }
  }
}

TEST_F(FileSystemTest, AttributesGiveTheSizeInTwoHalves) {
  machine_.WriteFile(InFolder(L"small.txt"), "abc");
  platform::FileAttributeData data;
  ASSERT_TRUE(platform::GetFileAttributesExW(InFolder(L"small.txt"), &data));
  EXPECT_EQ(data.fileAttributes & platform::kFileAttributeDirectory, 0u);
  EXPECT_EQ(data.fileSizeHigh, 0u);
  EXPECT_EQ(data.fileSizeLow, 3u);

  // Sparse where the host allows it; no data is written.
  machine_.WriteFile(InFolder(L"large.bin"), "");
  std::filesystem::resize_file(machine_.HostPath(InFolder(L"large.bin")), (1ull << 32) + 5);
  ASSERT_TRUE(platform::GetFileAttributesExW(InFolder(L"large.bin"), &data));
  EXPECT_EQ(data.fileSizeHigh, 1u);
  EXPECT_EQ(data.fileSizeLow, 5u);

  EXPECT_FALSE(platform::GetFileAttributesExW(InFolder(L"missing.txt"), &data));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
  EXPECT_FALSE(platform::GetFileAttributesExW(InFolder(L"missing\\file.txt"), &data));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorPathNotFound);
}

TEST_F(FileSystemTest, DeleteRemovesAFileOnce) {
  machine_.WriteFile(InFolder(L"doomed.txt"), "x");
  EXPECT_TRUE(platform::DeleteFileW(InFolder(L"doomed.txt")));
  EXPECT_FALSE(machine_.Exists(InFolder(L"doomed.txt")));
  EXPECT_FALSE(platform::DeleteFileW(InFolder(L"doomed.txt")));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
}

TEST_F(FileSystemTest, MoveNeverReplacesAnExistingFile) {
  machine_.WriteFile(InFolder(L"a.txt"), "first");
  machine_.WriteFile(InFolder(L"b.txt"), "second");
  EXPECT_FALSE(platform::MoveFileW(InFolder(L"a.txt"), InFolder(L"b.txt")));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAlreadyExists);
  EXPECT_EQ(machine_.ReadFile(InFolder(L"a.txt")), "first");
  EXPECT_EQ(machine_.ReadFile(InFolder(L"b.txt")), "second");

  EXPECT_TRUE(platform::MoveFileW(InFolder(L"a.txt"), InFolder(L"c.txt")));
  EXPECT_FALSE(machine_.Exists(InFolder(L"a.txt")));
  EXPECT_EQ(machine_.ReadFile(InFolder(L"c.txt")), "first");

  EXPECT_FALSE(platform::MoveFileW(InFolder(L"a.txt"), InFolder(L"d.txt")));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
}

TEST_F(FileSystemTest, TextStreamAppendsWithCarriageReturns) {
  const std::wstring log = InFolder(L"text.log");
  {
    const auto stream = platform::OpenTextAppendStream(log, true);
    ASSERT_TRUE(*stream);
    *stream << "a\nb\n" << std::flush;
    EXPECT_EQ(machine_.ReadFile(log), "a\r\nb\r\n");
  }
  {
    const auto stream = platform::OpenTextAppendStream(log, true);
    // Text mode adds a carriage return to every line feed, even one that
    // already follows a carriage return.
    *stream << "c\r\n" << std::string(10000, 'y') << '\n';
  }
  EXPECT_EQ(machine_.ReadFile(log), "a\r\nb\r\nc\r\r\n" + std::string(10000, 'y') + "\r\n");
}

TEST_F(FileSystemTest, TextStreamThatCannotOpenIsFailed) {
  const auto stream = platform::OpenTextAppendStream(InFolder(L"missing\\text.log"), true);
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(stream->fail());
  *stream << "lost\n";
  EXPECT_FALSE(machine_.Exists(InFolder(L"missing")));
}

}  // namespace
