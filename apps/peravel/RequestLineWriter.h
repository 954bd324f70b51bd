// The service's request lines on standard output, written by a thread of
// their own so that no thread that answers a request ever waits on the
// output: a line is queued (up to kQueueBytes) and the writer thread takes
// whatever stands queued after kGatherMs in one write. While the output
// takes nothing (a paused terminal, a pipe nobody reads), lines beyond the
// queue's room are dropped and counted; a note line says how many where
// they are missing, once the output has taken what was queued before them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class RequestLineWriter {
public:
  static constexpr size_t kQueueBytes = 1 << 20;
  static constexpr int kGatherMs = 5;  // how long the lines of one write gather

  explicit RequestLineWriter(int fd);
  // Waits a second at most for the queued lines to go out; a writer stuck
  // on an output that takes nothing is left to end with the process.
  ~RequestLineWriter();
  RequestLineWriter(const RequestLineWriter&) = delete;
  RequestLineWriter& operator=(const RequestLineWriter&) = delete;

  // Queues text and a newline; never waits for the output.
  void Write(const std::string& text);
  // The lines dropped so far.
  uint64_t Dropped();

private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::string queued;
    uint64_t dropped = 0;  // in all
    uint64_t missing = 0;  // since the last line queued or noted
    bool stop = false, ended = false;
    bool idle = false;  // the writer waits for a line
  };
  static void Run(int fd, std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::thread thread_;
};
