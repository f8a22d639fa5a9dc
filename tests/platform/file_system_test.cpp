/*
 * Tests the platform file-system calls against their Windows-style results and last-error codes:
 * directory creation, attributes, delete, move, raw CreateFileW reads and writes, and text append
 * streams. Each test runs in FileSystemTest, whose SetUp removes and recreates kFolder through the
 * TestMachine and whose TearDown removes it again, so every case starts from an empty folder.
 * Files are laid down and inspected through machine_, which works on host files directly, while
 * the code under test is reached only through platform:: calls; comparing the two shows what the
 * platform layer did. Some tests hold handles open, or start a child process, to check the sharing
 * rules that refuse moves and deletes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/handle.h"
#include "platform/pipe.h"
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

// Every path the tests touch lies under this folder, and SetUp and TearDown wipe it, so nothing
// else should be kept here.
constexpr wchar_t kFolder[] = L"C:\\ProgramData\\NorvanePlatformTest";

// Joins name under kFolder with a backslash, so InFolder(L"a.txt") is kFolder followed by \a.txt;
// name may itself hold backslashes to reach a subfolder.
std::wstring InFolder(const std::wstring& name) {
  return std::wstring(kFolder) + L"\\" + name;
}

class FileSystemTest : public ::testing::Test {
 protected:
  // Removes whatever an earlier run left so that the create succeeds; the ASSERT stops the test if
  // it cannot, since every test writes inside the folder.
  void SetUp() override {
    machine_.Remove(kFolder);
    ASSERT_TRUE(platform::CreateDirectoryW(kFolder));
  }
  void TearDown() override { machine_.Remove(kFolder); }

  // Host-side helper that sets up and checks files without going through the platform calls under
  // test.
  TestMachine machine_;
};

TEST_F(FileSystemTest, CreateDirectoryReportsWhatIsInTheWay) {
  // The folder SetUp made already exists, so a second create fails with already-exists instead of
  // quietly succeeding.
  EXPECT_FALSE(platform::CreateDirectoryW(kFolder));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAlreadyExists);
  // Creation makes no missing parents: a child of a folder that is not there fails with
  // path-not-found.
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
  // A freshly written file carries the archive bit, and the mask check that follows requires that
  // neither the normal nor the directory bit is set.
  EXPECT_NE(data.fileAttributes & platform::kFileAttributeArchive, 0u);
  EXPECT_EQ(
      data.fileAttributes & (platform::kFileAttributeNormal | platform::kFileAttributeDirectory),
      0u);
  ASSERT_TRUE(platform::GetFileAttributesExW(kFolder, &data));
  // A folder reports exactly the directory bit, with no other attribute beside it.
  EXPECT_EQ(data.fileAttributes, platform::kFileAttributeDirectory);
}

TEST_F(FileSystemTest, NamesWindowsRefusesAreInvalid) {
  // Serves as a valid source for the moves below, and at the end shows that no refused call
  // touched it.
  machine_.WriteFile(InFolder(L"valid.txt"), "x");
  // ':' is left out: Windows reads it as naming a stream of the file, Wine
  // as a plain character, and the sim, which has no streams, refuses it.
  const wchar_t* names[] = {
      L"a<b", L"a>b", L"a\"b", L"a|b", L"a?b", L"a*b", L"a\tb", L"a\x01", L"wild*\\valid.txt",
  };
  // Each name must be refused with invalid-name by every call that takes a path, at either end of
  // a move; the last entry shows that a wildcard in a folder part is refused too.
  for (const wchar_t* name : names) {
    const std::wstring path = InFolder(name);
    // Prints the failing path, narrowed to the ANSI code page, when an expectation fails.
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
    // The append stream reports an invalid name only through its fail state.
    EXPECT_TRUE(platform::OpenTextAppendStream(path, true)->fail());
  }
  EXPECT_TRUE(machine_.Exists(InFolder(L"valid.txt")));
}

TEST_F(FileSystemTest, AppendStreamDeniesMoveAndDeleteToEveryProcess) {
  const std::wstring log = InFolder(L"held.log");
  const std::wstring old = InFolder(L"held.log.old");
  // Checks that the held log can be neither renamed nor deleted, each attempt failing with a
  // sharing violation; it is called once for this process's own streams and once for another
  // process's hold.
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
  // Both streams closed at the end of the scope above, so now only another process holds the file,
  // and it must deny the same calls.
  FileHeldElsewhere holder(log);
  ASSERT_TRUE(holder.Holding());
  expectDenied();
  // The holder's handles go with it.
  holder.Release();
  // With no handle left the move succeeds; the file holds only the second stream's line, since the
  // first stream wrote nothing, and its line feed came out as CR LF.
  EXPECT_TRUE(platform::MoveFileW(log, old));
  EXPECT_EQ(machine_.ReadFile(old), "second\r\n");
  EXPECT_TRUE(platform::DeleteFileW(old));
}

// A child started with handle inheritance while the stream is open keeps an
// inheritable stream's file, and with it the sharing that denies the move,
// until it ends; the runtime's "N" keeps the file out of the child.
TEST_F(FileSystemTest, OnlyAnInheritableAppendStreamStaysWithAChildThatInheritsHandles) {
  // Runs once with an inheritable stream and once without; the expected result of the move flips
  // with the flag.
  for (const bool inheritable : {true, false}) {
    SCOPED_TRACE(inheritable);
    const std::wstring log = InFolder(L"inherited.log");
    const std::wstring old = InFolder(L"inherited.log.old");
    // Clears the .old file that the inheritable pass moved there, so the next pass's move does not
    // fail on an existing destination.
    machine_.Remove(old);
    platform::ProcessInformation child;
    {
      const auto stream = platform::OpenTextAppendStream(log, inheritable);
      ASSERT_TRUE(*stream);
      // CreateProcessA takes a writable command line, so the line is copied into a vector.
      std::vector<char> line = Writable(TestChildLine("sleep 60000"));
      // The third argument asks for handle inheritance while the stream is still open; the stream
      // closes at the end of the scope, which leaves the child as the only possible holder.
      ASSERT_TRUE(platform::CreateProcessA(nullptr, line.data(), true, platform::kCreateNoWindow,
                                           nullptr, nullptr, platform::StartupInfo{}, &child));
    }
    // Without inheritance nothing holds the file and the move succeeds; with it the child still
    // holds the file and the move is refused.
    EXPECT_EQ(platform::MoveFileW(log, old), !inheritable);
    if (inheritable) {
      EXPECT_EQ(platform::GetLastError(), platform::kErrorSharingViolation);
    }
    // Ends the sleeping child and waits up to 30 seconds, so its inherited handle is gone before
    // the move is tried again.
    platform::TerminateProcess(child.process, 1);
    EXPECT_EQ(platform::WaitForSingleObject(child.process, 30000), platform::kWaitObject0);
    platform::CloseHandle(child.process);
    platform::CloseHandle(child.thread);
    // Once the child has ended, the rename that was refused before succeeds.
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
  // A 3-byte file fits wholly in the low half: high 0, low 3.
  EXPECT_EQ(data.fileSizeLow, 3u);

  // Sparse where the host allows it; no data is written.
  machine_.WriteFile(InFolder(L"large.bin"), "");
  // Sets the size to 2^32 + 5 through the host path, so the platform layer only reads it; that
  // size splits into high 1 and low 5.
  std::filesystem::resize_file(machine_.HostPath(InFolder(L"large.bin")), (1ull << 32) + 5);
  ASSERT_TRUE(platform::GetFileAttributesExW(InFolder(L"large.bin"), &data));
  EXPECT_EQ(data.fileSizeHigh, 1u);
  EXPECT_EQ(data.fileSizeLow, 5u);

  // A missing file gives file-not-found, but a missing folder on the way gives path-not-found.
  EXPECT_FALSE(platform::GetFileAttributesExW(InFolder(L"missing.txt"), &data));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
  EXPECT_FALSE(platform::GetFileAttributesExW(InFolder(L"missing\\file.txt"), &data));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorPathNotFound);
}

TEST_F(FileSystemTest, DeleteRemovesAFileOnce) {
  machine_.WriteFile(InFolder(L"doomed.txt"), "x");
  EXPECT_TRUE(platform::DeleteFileW(InFolder(L"doomed.txt")));
  EXPECT_FALSE(machine_.Exists(InFolder(L"doomed.txt")));
  // A second delete of the same file fails with file-not-found.
  EXPECT_FALSE(platform::DeleteFileW(InFolder(L"doomed.txt")));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
}

TEST_F(FileSystemTest, MoveNeverReplacesAnExistingFile) {
  machine_.WriteFile(InFolder(L"a.txt"), "first");
  machine_.WriteFile(InFolder(L"b.txt"), "second");
  // Plain MoveFileW refuses an existing destination with already-exists and leaves both files as
  // they were.
  EXPECT_FALSE(platform::MoveFileW(InFolder(L"a.txt"), InFolder(L"b.txt")));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAlreadyExists);
  EXPECT_EQ(machine_.ReadFile(InFolder(L"a.txt")), "first");
  EXPECT_EQ(machine_.ReadFile(InFolder(L"b.txt")), "second");

  // Moving to a free name carries the contents along, and the source disappears.
  EXPECT_TRUE(platform::MoveFileW(InFolder(L"a.txt"), InFolder(L"c.txt")));
  EXPECT_FALSE(machine_.Exists(InFolder(L"a.txt")));
  EXPECT_EQ(machine_.ReadFile(InFolder(L"c.txt")), "first");

  // a.txt was already moved away, so there is no source to move.
  EXPECT_FALSE(platform::MoveFileW(InFolder(L"a.txt"), InFolder(L"d.txt")));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
}

// Opens the file for reading with the given sharing; an invalid handle when
// it cannot.
platform::Handle OpenForReading(const std::wstring& path, std::uint32_t share) {
  // Opens only a file that exists; share is passed through unchanged, so 0 asks that no other
  // handle share the file.
  return platform::CreateFileW(path, platform::kGenericRead, share, platform::kOpenExisting,
                               platform::kFileAttributeNormal);
}

TEST_F(FileSystemTest, MoveFileExReplacesOnlyWhatNoHandleHolds) {
  // Replace plus write-through, the flags every replacing case passes.
  constexpr std::uint32_t kReplace =
      platform::kMovefileReplaceExisting | platform::kMovefileWriteThrough;
  constexpr std::uint32_t kShareAll =
      platform::kFileShareRead | platform::kFileShareWrite | platform::kFileShareDelete;
  // Which file, if any, a reading handle holds open during the move.
  enum class Held { kNothing, kSource, kDestination };
  struct Case {
    const char* what;
    std::wstring source;
    bool destinationExists;
    Held held;
    // The sharing the holding handle is opened with; unused when held is kNothing.
    std::uint32_t share;
    std::uint32_t flags;
    // 0: the move succeeds.
    std::uint32_t error;
  };
  // The last three rows show what a held handle does: the source can move only if its holder
  // shares deletion, while a held destination is refused with access-denied even when all sharing
  // is given.
  const Case cases[] = {
      {"to a new name", L"a.txt", false, Held::kNothing, 0, 0, 0},
      {"onto a file, not replacing", L"a.txt", true, Held::kNothing, 0, 0,
       platform::kErrorAlreadyExists},
      {"onto a file, replacing", L"a.txt", true, Held::kNothing, 0, kReplace, 0},
      {"a missing source", L"missing.txt", true, Held::kNothing, 0, kReplace,
       platform::kErrorFileNotFound},
      {"a source in a missing folder", L"missing\\a.txt", true, Held::kNothing, 0, kReplace,
       platform::kErrorPathNotFound},
      {"a source held without sharing deletion", L"a.txt", true, Held::kSource,
       platform::kFileShareRead, kReplace, platform::kErrorSharingViolation},
      {"a source held sharing deletion", L"a.txt", true, Held::kSource, kShareAll, kReplace, 0},
      {"a destination held open", L"a.txt", true, Held::kDestination, kShareAll, kReplace,
       platform::kErrorAccessDenied},
  };
  const std::wstring destination = InFolder(L"b.txt");
  // Eight bytes with a CR and a trailing NUL, built with an explicit length so the NUL is kept and
  // the comparison checks that the bytes move as they are.
  const std::string first("first\r\n\0", 8);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring source = InFolder(c.source);
    // Each case rebuilds a.txt and removes b.txt, so no earlier case's move is left behind.
    machine_.Remove(destination);
    machine_.WriteFile(InFolder(L"a.txt"), first);
    if (c.destinationExists) machine_.WriteFile(destination, "second");
    platform::Handle held = platform::kInvalidHandleValue;
    if (c.held != Held::kNothing) {
      // Only the held rows open a handle; each names a source or destination that exists, so the
      // ASSERT guards just those rows.
      held = OpenForReading(c.held == Held::kSource ? source : destination, c.share);
      ASSERT_TRUE(platform::HoldsHandle(held));
    }
    const bool moved = platform::MoveFileExW(source, destination, c.flags);
    // Read right after the move, before CloseHandle can change the last error.
    const std::uint32_t error = platform::GetLastError();
    if (platform::HoldsHandle(held)) platform::CloseHandle(held);
    EXPECT_EQ(moved, c.error == 0);
    if (c.error != 0) {
      EXPECT_EQ(error, c.error);
      // On failure the destination keeps what it had before the move.
      EXPECT_EQ(machine_.ReadFile(destination), c.destinationExists ? "second" : "");
    } else {
      // On success the destination holds the source's exact bytes and the source name is gone.
      EXPECT_EQ(machine_.ReadFile(destination), first);
      EXPECT_FALSE(machine_.Exists(source));
    }
  }
}

TEST_F(FileSystemTest, CreateFileReadsAndWritesTheBytesAsTheyAre) {
  const std::wstring path = InFolder(L"bytes.bin");
  // 18 bytes that mix line endings, a NUL and control characters; the explicit length keeps the
  // bytes after the NUL.
  const std::string bytes("one\r\ntwo\n\0\x1A three", 18);
  // Runs once with no file and once over an existing file, so create-always must both create and
  // replace.
  for (const char* contents : {"", "left from before"}) {
    machine_.Remove(path);
    if (*contents != '\0') machine_.WriteFile(path, contents);
    const platform::Handle written = platform::CreateFileW(
        path, platform::kGenericWrite, 0, platform::kCreateAlways, platform::kFileAttributeNormal);
    ASSERT_TRUE(platform::HoldsHandle(written));
    // Create-always still succeeds on an existing file but sets already-exists as the last error;
    // on a new file the last error is 0.
    EXPECT_EQ(platform::GetLastError(), *contents != '\0' ? platform::kErrorAlreadyExists : 0u);
    std::uint32_t count = 0;
    EXPECT_TRUE(platform::WriteFile(written, bytes.data(), static_cast<std::uint32_t>(bytes.size()),
                                    &count));
    EXPECT_EQ(count, bytes.size());
    EXPECT_TRUE(platform::FlushFileBuffers(written));
    platform::CloseHandle(written);
    EXPECT_EQ(machine_.ReadFile(path), bytes);
  }
  const platform::Handle read = OpenForReading(path, platform::kFileShareRead);
  ASSERT_TRUE(platform::HoldsHandle(read));
  char buffer[64] = {};
  std::uint32_t count = 0;
  // 64 bytes is more than the 18 written, so one read returns the whole file.
  EXPECT_TRUE(platform::ReadFile(read, buffer, sizeof buffer, &count));
  EXPECT_EQ(std::string(buffer, count), bytes);
  // The end of the file is a successful read of zero bytes, not a failure.
  EXPECT_TRUE(platform::ReadFile(read, buffer, sizeof buffer, &count));
  EXPECT_EQ(count, 0u) << "the end of the file reads as no bytes";
  platform::CloseHandle(read);

  EXPECT_FALSE(platform::HoldsHandle(OpenForReading(InFolder(L"missing.bin"), 0)));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorFileNotFound);
  EXPECT_FALSE(platform::HoldsHandle(OpenForReading(InFolder(L"missing\\file.bin"), 0)));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorPathNotFound);
  // Opening a folder as a file is refused with access-denied.
  EXPECT_FALSE(platform::HoldsHandle(OpenForReading(kFolder, platform::kFileShareRead)));
  EXPECT_EQ(platform::GetLastError(), platform::kErrorAccessDenied) << "a folder";
}

TEST_F(FileSystemTest, TextStreamAppendsWithCarriageReturns) {
  const std::wstring log = InFolder(L"text.log");
  {
    const auto stream = platform::OpenTextAppendStream(log, true);
    ASSERT_TRUE(*stream);
    *stream << "a\nb\n" << std::flush;
    // The flush makes the bytes visible to the host read while the stream is still open, and each
    // line feed came out as CR LF.
    EXPECT_EQ(machine_.ReadFile(log), "a\r\nb\r\n");
  }
  {
    // A second stream appends after the first stream's bytes instead of replacing them.
    const auto stream = platform::OpenTextAppendStream(log, true);
    // Text mode adds a carriage return to every line feed, even one that
    // already follows a carriage return.
    *stream << "c\r\n" << std::string(10000, 'y') << '\n';
  }
  // The 10000-byte line ends with no flush, so it arrives whole only because closing the stream at
  // the end of the scope wrote out the rest.
  EXPECT_EQ(machine_.ReadFile(log), "a\r\nb\r\nc\r\r\n" + std::string(10000, 'y') + "\r\n");
}

TEST_F(FileSystemTest, TextStreamThatCannotOpenIsFailed) {
  // The folder in this path does not exist, so the stream cannot open.
  const auto stream = platform::OpenTextAppendStream(InFolder(L"missing\\text.log"), true);
  // The stream is still returned rather than null, but it is in a failed state.
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(stream->fail());
  *stream << "lost\n";
  // Writing to the failed stream is dropped and does not create the missing folder.
  EXPECT_FALSE(machine_.Exists(InFolder(L"missing")));
}

}  // namespace
