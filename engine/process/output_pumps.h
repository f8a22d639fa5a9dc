// Thread bodies that copy a child's output while it runs. Each owns the read
// end it is given and closes it when the pipe breaks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "platform/handle.h"

namespace norvane {

// The last line a child wrote on either of its two pipes, kept by its pumps
// so that the message telling why the child ended can quote it.
class OutputTail {
 public:
  // Lines longer than this keep their beginning.
  static constexpr std::size_t kLineLimit = 1024;

  // The last line that held more than line ends, or empty; waits at most
  // `wait` for both pumps to have read everything, as a child that has
  // just ended may still have output in its pipes.
  std::string LastLine(std::chrono::milliseconds wait);

  // For the pumps: a whole line without its line end, and the end of one
  // pipe.
  void Keep(std::string line);
  void EndStream();

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  int endedStreams_ = 0;
  std::string lastLine_;
};

// Chunks go to standard error as "[Xray <stream>] <chunk>", untouched.
void PumpXrayOutput(platform::Handle readEnd, const char* streamName);

// Chunks lose their trailing line ends and go to standard error and to the
// tunnel log, one line per chunk.
void PumpTun2SocksOutput(platform::Handle readEnd, const char* streamName);

// The pumps above, also handing what they read to the child's tail.
void PumpXrayOutputWithTail(platform::Handle readEnd, const char* streamName,
                            std::shared_ptr<OutputTail> tail);
void PumpTun2SocksOutputWithTail(platform::Handle readEnd, const char* streamName,
                                 std::shared_ptr<OutputTail> tail);

}  // namespace norvane
