#pragma once

// Reading an input on a thread of its own, for a program whose supervisor holds a pipe to it:
// the bytes as they come, and the input's end. The descriptor is read as it is (its blocking
// mode, which it may share with other processes, is left alone).

#include <functional>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "os/file.h"

namespace palvero::os {

// Reads the descriptor in pieces of at most `chunk` bytes and hands each to on_data, and
// calls on_end once at the end of input (end of file or a read error), both from its own
// thread. Destroying the reader stops the reading without calling on_end.
class InputReader {
 public:
  using OnData = std::function<void(std::string_view)>;
  InputReader(int fd, OnData on_data, std::function<void()> on_end, size_t chunk = 65536);
  ~InputReader();
  InputReader(const InputReader&) = delete;
  InputReader& operator=(const InputReader&) = delete;

  base::Result<> Start();

 private:
  void Loop();

  int fd_;
  OnData on_data_;
  std::function<void()> on_end_;
  size_t chunk_;
  PipeEnds wake_;
  std::thread thread_;
};

// Reads the descriptor (standard input by default) and throws the bytes away; calls on_end
// once, from its own thread, when the input ends. Destroying the watcher stops the reading
// without calling on_end.
class StdinWatcher {
 public:
  explicit StdinWatcher(std::function<void()> on_end, int fd = 0);
  StdinWatcher(const StdinWatcher&) = delete;
  StdinWatcher& operator=(const StdinWatcher&) = delete;

  base::Result<> Start() { return reader_.Start(); }

 private:
  InputReader reader_;
};

}  // namespace palvero::os
