// The board's event log: one line per event ("AD_EN 0", "FRAME 3 15 0xF0 ..."),
// kept in memory for tests and appended to "events.log" in the board folder,
// each file line preceded by the simulated millisecond time.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace board {

class EventLog {
public:
  ~EventLog();
  void Open(const std::string& path);  // appends; no file when it cannot be opened
  void Close();
  void Add(unsigned long long ms, const std::string& text);
  std::vector<std::string> Lines() const;
  // Every line with its simulated millisecond time.
  std::vector<std::pair<unsigned long long, std::string>> Timed() const;
  // Lines that start with `prefix`.
  std::vector<std::string> Lines(const std::string& prefix) const;
  void Clear();
  void Flush();

private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<unsigned long long> times_;
  FILE* file_ = nullptr;
};

}  // namespace board
