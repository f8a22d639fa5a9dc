// A file that another process of the machine holds open through the append
// stream, as a second writer of the tunnel log does.
#pragma once

#include <string>

#include "platform/process.h"

namespace norvane::test {

class FileHeldElsewhere {
 public:
  // Starts test_child holding the file and waits until it does.
  explicit FileHeldElsewhere(const std::wstring& path);
  // Ends the holder, if it is still running.
  ~FileHeldElsewhere();
  FileHeldElsewhere(const FileHeldElsewhere&) = delete;
  FileHeldElsewhere& operator=(const FileHeldElsewhere&) = delete;

  // Whether the holder got the file open.
  bool Holding() const { return holding_; }
  // Ends the holder and waits for it: its handles are closed then.
  void Release();

 private:
  platform::ProcessInformation holder_;
  bool started_ = false;
  bool holding_ = false;
};

}  // namespace norvane::test
