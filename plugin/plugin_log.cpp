#include "plugin/plugin_log.h"

#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <thread>

#include "engine/tunnel_log.h"
#include "platform/window.h"

namespace tavilo {

namespace {

struct Entry {
  // A LogMessage line, or a tunnel-log line alone.
  bool message = false;
  std::string text;
};

void Write(const Entry& entry) {
  if (!entry.message) {
    norvane::WriteTunnelLog(entry.text);
    return;
  }
  // The line leaves in one write: the host's own lines share standard
  // output, and one of them could come between the parts of a line.
  const std::string line = "[Tavilo] " + entry.text + "\n";
  std::cout << line << std::flush;
  platform::OutputDebugStringA(line.c_str());
  norvane::WriteTunnelLog("[plugin] " + entry.text);
}

class LogWriter {
 public:
  void Add(Entry entry) {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (running_) {
        queue_.push_back(std::move(entry));
        added_.notify_one();
        return;
      }
    }
    Write(entry);
  }

  void Start() {
    const std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return;
    running_ = true;
    stop_ = false;
    thread_ = std::thread([this] { Run(); });
  }

  void Stop() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!running_) return;
      stop_ = true;
      added_.notify_one();
    }
    thread_.join();
    const std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (true) {
      added_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      const Entry entry = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      Write(entry);
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable added_;
  std::deque<Entry> queue_;
  bool running_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// Never destroyed: its thread is stopped by the plugin, not at unload.
LogWriter& Writer() {
  static LogWriter& writer = *new LogWriter;
  return writer;
}

}  // namespace

void LogMessage(const std::string& message) {
  Writer().Add(Entry{true, message});
}

void LogToTunnel(const std::string& line) {
  Writer().Add(Entry{false, line});
}

void StartPluginLog() {
  Writer().Start();
}

void StopPluginLog() {
  Writer().Stop();
}

}  // namespace tavilo
