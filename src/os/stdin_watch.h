#pragma once

// Watching standard input for its end, for a program whose supervisor holds a pipe to it and
// closes the pipe to ask it to stop.

#include <functional>
#include <thread>

#include "base/error.h"
#include "os/file.h"

namespace palvero::os {

// Reads the descriptor (standard input by default) and throws the bytes away; calls on_end
// once, from its own thread, when the input ends (end of file or a read error). Destroying
// the watcher stops the reading without calling on_end.
class StdinWatcher {
 public:
  explicit StdinWatcher(std::function<void()> on_end, int fd = 0);
  ~StdinWatcher();
  StdinWatcher(const StdinWatcher&) = delete;
  StdinWatcher& operator=(const StdinWatcher&) = delete;

  base::Result<> Start();

 private:
  void Loop();

  std::function<void()> on_end_;
  int fd_;
  PipeEnds wake_;
  std::thread thread_;
};

}  // namespace palvero::os
