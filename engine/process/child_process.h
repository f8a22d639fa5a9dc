// A running child program: its process and thread handles, the job that
// ends it with the process that started it, and, until a pump thread takes
// them over, the read ends of its stdout and stderr pipes.
#pragma once

#include "platform/handle.h"

namespace norvane {

struct ChildProcess {
  platform::Handle process = nullptr;
  platform::Handle thread = nullptr;
  platform::Handle stdout_read = nullptr;
  platform::Handle stderr_read = nullptr;
  platform::UniqueHandle job;

  ChildProcess() = default;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { Close(); }

  bool IsRunning() const;
  // Quick kill, for stop and teardown.
  void Terminate();
  // Patient stop: lets the child end by itself for 1500 ms before killing it.
  void Close();

 private:
  void CloseProcessAndThread();
  void CloseReadEnds();
};

}  // namespace norvane
