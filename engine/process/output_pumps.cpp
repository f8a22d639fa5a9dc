/*
 * Copies a child's pipe output on a pump thread: each chunk goes to a stream-specific printer, and
 * the same bytes are optionally cut into lines for an OutputTail shared with the session. The
 * tail's last line and its count of ended streams share one mutex. Each pump's TailFeed ends its
 * stream when the pump returns, so LastLine's wait ends once both pumps of a child have drained
 * their pipes.
 */
#include "engine/process/output_pumps.h"

#include <cstdint>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "engine/tunnel_log.h"
#include "platform/pipe.h"

namespace norvane {

namespace {

constexpr std::uint32_t kChunkBytes = 4096;
// LastLine waits for this many EndStream calls, one per pump. A tail fed by fewer pumps waits out
// the full timeout.
constexpr int kStreamsPerChild = 2;

// Cuts one pipe's chunks into lines for the child's tail; a line may span
// chunks, and the text after the last line end counts once the pipe breaks.
class TailFeed {
 public:
  explicit TailFeed(std::shared_ptr<OutputTail> tail) : tail_(std::move(tail)) {}
  // Runs when the pump returns after the pipe broke. Text after the last newline is kept first and
  // only then is the stream counted as ended, so a waiter woken by EndStream already sees the
  // final line.
  ~TailFeed() {
    if (!tail_) return;
    KeepPartial();
    tail_->EndStream();
  }
  TailFeed(const TailFeed&) = delete;
  TailFeed& operator=(const TailFeed&) = delete;

  void Feed(const char* chunk) {
    if (!tail_) return;
    for (; *chunk != '\0'; ++chunk) {
      if (*chunk == '\n') {
        KeepPartial();
      } else if (partial_.size() < OutputTail::kLineLimit) {
        partial_ += *chunk;
      }
    }
  }

 private:
  void KeepPartial() {
    while (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
    if (!partial_.empty()) tail_->Keep(std::move(partial_));
    partial_.clear();
  }

  std::shared_ptr<OutputTail> tail_;
  std::string partial_;
};

// Reads until the pipe breaks, handing each chunk as a C string: a NUL byte
// inside a chunk ends it there.
template <typename ChunkHandler>
void PumpChunks(platform::Handle readEnd, std::shared_ptr<OutputTail> tail,
                ChunkHandler handleChunk) {
  TailFeed feed(std::move(tail));
  // Taken over before any check, so the read end is closed on every return path.
  const platform::UniqueHandle owned(readEnd);
  if (!owned.Holds()) return;
  std::vector<char> buffer(kChunkBytes + 1, '\0');
  std::uint32_t bytesRead = 0;
  while (platform::ReadFile(readEnd, buffer.data(), kChunkBytes, &bytesRead) && bytesRead > 0) {
    buffer[bytesRead] = '\0';
    handleChunk(buffer.data());
    feed.Feed(buffer.data());
  }
}

}  // namespace

std::string OutputTail::LastLine(std::chrono::milliseconds wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  ended_.wait_for(lock, wait, [this] { return endedStreams_ >= kStreamsPerChild; });
  return lastLine_;
}

void OutputTail::Keep(std::string line) {
  const std::lock_guard<std::mutex> lock(mutex_);
  lastLine_ = std::move(line);
}

void OutputTail::EndStream() {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    ++endedStreams_;
  }
  ended_.notify_all();
}

void PumpXrayOutput(platform::Handle readEnd, const char* streamName) {
  PumpXrayOutputWithTail(readEnd, streamName, nullptr);
}

void PumpTun2SocksOutput(platform::Handle readEnd, const char* streamName) {
  PumpTun2SocksOutputWithTail(readEnd, streamName, nullptr);
}

void PumpXrayOutputWithTail(platform::Handle readEnd, const char* streamName,
                            std::shared_ptr<OutputTail> tail) {
  PumpChunks(readEnd, std::move(tail), [streamName](const char* chunk) {
    std::cerr << "[Xray " << streamName << "] " << chunk;
    std::cerr.flush();
  });
}

void PumpTun2SocksOutputWithTail(platform::Handle readEnd, const char* streamName,
                                 std::shared_ptr<OutputTail> tail) {
  PumpChunks(readEnd, std::move(tail), [streamName](const char* chunk) {
    std::string text(chunk);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) return;
    ReportLine(std::string("[Tun2Socks ") + streamName + "] " + text,
               std::string("[tun2socks ") + streamName + "] " + text);
  });
}

}  // namespace norvane
