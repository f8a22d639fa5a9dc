/*
 * Tests the pipe framing and payload texts of norvane::ipc. A frame is a 4-byte little-endian
 * length followed by that many bytes, at most kMaxFrameBytes. FeedingPipe writes prepared bytes
 * from its own thread, whole or in small pieces, then closes its end, so ReadFrame meets short
 * reads and end of stream. The tests also cover how a failed read leaves the destination, the
 * exact wire bytes, and the text formats of start payloads, status replies and command words.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/handle.h"
#include "platform/pipe.h"
#include "service/ipc/pipe_protocol.h"

namespace {

using norvane::ipc::kMaxFrameBytes;
using norvane::ipc::StatusPayload;

// Byte i holds bits 8i to 8i+7, so 300 becomes 2c 01 00 00.
std::string LittleEndian(std::uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

// An anonymous pipe whose writer sends the bytes (in pieces of `piece`
// bytes, or whole) and then closes, on a thread of its own.
class FeedingPipe {
 public:
  explicit FeedingPipe(std::string bytes, std::size_t piece = 0) {
    EXPECT_TRUE(platform::CreatePipe(&read_, &write_, false));
    // The lambda owns its moved copy of the bytes; a piece of 0 means one write of everything.
    writer_ = std::thread([this, bytes = std::move(bytes), piece] {
      // For example, 304 bytes with a piece of 1 make 304 writes of one byte each.
      const std::size_t step = piece == 0 ? bytes.size() : piece;
      for (std::size_t at = 0; at < bytes.size(); at += step) {
        const std::size_t count = std::min(step, bytes.size() - at);
        // A write fails once the reader has closed its end; the writer then stops and still
        // closes.
        if (!norvane::ipc::WriteExact(write_, bytes.data() + at,
                                      static_cast<std::uint32_t>(count))) {
          break;
        }
      }
      // Closing the write end lets the reader see end of stream after the last byte.
      platform::CloseHandle(write_);
    });
  }
  ~FeedingPipe() {
    // The reader may stop early; closing its end lets the writer finish.
    platform::CloseHandle(read_);
    // The join comes after closing the read end, so a writer blocked mid-write has returned by
    // then.
    writer_.join();
  }
  FeedingPipe(const FeedingPipe&) = delete;
  FeedingPipe& operator=(const FeedingPipe&) = delete;

  platform::Handle ReadEnd() const { return read_; }

 private:
  platform::Handle read_ = nullptr;
  platform::Handle write_ = nullptr;
  std::thread writer_;
};

TEST(PipeProtocolTest, FramesOfEveryLengthUpToTheLimitAreRead) {
  struct Case {
    std::uint32_t length;
    std::size_t piece;
  };
  // Lengths 0 and 1, a body that arrives one byte per read, and the limit.
  for (const Case& frame : {Case{0, 0}, Case{1, 0}, Case{300, 1}, Case{kMaxFrameBytes, 0}}) {
    const std::string body(frame.length, 'b');
    FeedingPipe pipe(LittleEndian(frame.length) + body, frame.piece);
    // Pre-filled so the test shows the payload is replaced rather than appended to; length 0 must
    // leave it empty.
    std::string payload = "previous";
    ASSERT_TRUE(norvane::ipc::ReadFrame(pipe.ReadEnd(), &payload)) << frame.length;
    EXPECT_EQ(payload.size(), body.size());
    EXPECT_EQ(payload, body) << frame.length;
  }
}

TEST(PipeProtocolTest, FramesThatFailLeaveTheDestinationAlone) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // The cases are a length one past the limit, 4 of 10 body bytes, 2 of 4 length bytes, and
  // nothing at all.
  const Case cases[] = {
      {"one over the limit", LittleEndian(kMaxFrameBytes + 1) + "body"},
      {"a peer gone mid-body", LittleEndian(10) + "half"},
      {"a peer gone mid-length", std::string("\x05\x00", 2)},
      {"no bytes at all", ""},
  };
  for (const Case& frame : cases) {
    FeedingPipe pipe(frame.bytes);
    std::string payload = "previous";
    EXPECT_FALSE(norvane::ipc::ReadFrame(pipe.ReadEnd(), &payload)) << frame.what;
    EXPECT_EQ(payload, "previous") << frame.what;
  }
}

TEST(PipeProtocolTest, TooLongAFrameIsRefusedBeforeItsBody) {
  // Only the 4 length bytes are consumed before the refusal, so the next number read is the 2 that
  // follows.
  FeedingPipe pipe(LittleEndian(kMaxFrameBytes + 1) + LittleEndian(2) + "OK");
  std::string payload;
  ASSERT_FALSE(norvane::ipc::ReadFrame(pipe.ReadEnd(), &payload));
  // What follows the length is still in the pipe.
  std::uint32_t next = 0;
  ASSERT_TRUE(norvane::ipc::ReadNumber(pipe.ReadEnd(), &next));
  EXPECT_EQ(next, 2u);
}

TEST(PipeProtocolTest, RequestsAndRepliesHaveTheirWireBytes) {
  platform::Handle read = nullptr;
  platform::Handle write = nullptr;
  ASSERT_TRUE(platform::CreatePipe(&read, &write, false));
  ASSERT_TRUE(norvane::ipc::WriteNumber(write, 1));
  ASSERT_TRUE(norvane::ipc::WriteFrame(write, ""));
  ASSERT_TRUE(norvane::ipc::WriteFrame(write, "OK"));
  platform::CloseHandle(write);
  char bytes[32];
  std::uint32_t count = 0;
  ASSERT_TRUE(platform::ReadFile(read, bytes, sizeof bytes, &count));
  platform::CloseHandle(read);
  // The 14 bytes are command 1, the empty frame's length 0, and length 2 followed by "OK".
  EXPECT_EQ(std::string(bytes, count), std::string("\x01\0\0\0\0\0\0\0\x02\0\0\0OK", 14));
}

// A first byte of '1' means proxy only, and any other byte means not. The config starts after the
// second byte, whatever it is, so "1X{}\n\n" gives "{}\n\n"; with no second byte the config is
// empty.
TEST(PipeProtocolTest, StartPayloadChoosesTheModeByItsFirstByte) {
  struct Case {
    std::string payload;
    bool proxyOnly;
    std::string config;
  };
  const Case cases[] = {
      {"1\n{\"a\":1}", true, "{\"a\":1}"},
      {"0\n{\"a\":1}", false, "{\"a\":1}"},
      {"x\n{}", false, "{}"},
      {"1", true, ""},
      {"1\n", true, ""},
      {"1X{}\n\n", true, "{}\n\n"},
  };
  for (const Case& start : cases) {
    const norvane::ipc::StartRequest request = norvane::ipc::ParseStartPayload(start.payload);
    EXPECT_EQ(request.proxyOnly, start.proxyOnly) << start.payload;
    EXPECT_EQ(request.config, start.config) << start.payload;
  }
  EXPECT_EQ(norvane::ipc::FormatStartPayload(true, "{}"), "1\n{}");
}

// Replies must begin with "OK"; key=value tokens follow in any order, split by any whitespace. The
// last duplicate wins, and flags are true only for "1". Numbers take their leading signed digits:
// "12abc" gives 12, while "x12" and out-of-range values give 0.
TEST(PipeProtocolTest, StatusReplyIsWrittenInOrderAndReadInAny) {
  EXPECT_EQ(norvane::ipc::FormatStatusReply({true, false, 1234, 0}),
            "OK running=1 tunnel=0 up=1234 down=0");
  EXPECT_EQ(norvane::ipc::FormatStatusReply({}), "OK running=0 tunnel=0 up=0 down=0");
  struct Case {
    const char* reply;
    StatusPayload status;
  };
  const Case cases[] = {
      {"OK", {}},
      {"OK running=1 tunnel=1 up=5 down=6", {true, true, 5, 6}},
      {"OK\tdown=6\n up=5  tunnel=1 running=1", {true, true, 5, 6}},
      {"OK running=1 running=0", {false, false, 0, 0}},
      {"OK running=01 tunnel=true", {}},
      {"OK up=x12 down=7", {false, false, 0, 7}},
      {"OK up=12abc down=-3", {false, false, 12, -3}},
      {"OK up=+9 down=99999999999999999999", {false, false, 9, 0}},
      {"OK up=-9223372036854775808 noise junk=", {false, false, INT64_MIN, 0}},
  };
  for (const Case& reply : cases) {
    // Starting from nonzero fields shows that fields missing from the reply are reset to zero.
    StatusPayload status{true, true, 1, 1};
    ASSERT_TRUE(norvane::ipc::ParseStatusReply(reply.reply, &status)) << reply.reply;
    EXPECT_EQ(status, reply.status) << reply.reply;
  }
  StatusPayload untouched{true, true, 1, 1};
  EXPECT_FALSE(norvane::ipc::ParseStatusReply("ERR:Unknown command.", &untouched));
  EXPECT_FALSE(norvane::ipc::ParseStatusReply("O", &untouched));
  // A failed parse leaves the destination unchanged.
  EXPECT_EQ(untouched, (StatusPayload{true, true, 1, 1}));
}

TEST(PipeProtocolTest, CommandWords) {
  EXPECT_EQ(norvane::ipc::CommandWord(1), "ping");
  EXPECT_EQ(norvane::ipc::CommandWord(4), "status");
  EXPECT_EQ(norvane::ipc::CommandWord(0), "unknown");
  EXPECT_EQ(norvane::ipc::CommandWord(5), "unknown");
}

}  // namespace
