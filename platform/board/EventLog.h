// The board's event log: one line per event ("AD_EN 0", "FRAME 3 15 0xF0 ..."),
// the latest kMemoryLines kept in memory for tests and appended to
// "events.log" in the board folder, each file line preceded by the simulated
// millisecond time. The file rotates at kFileBytes: the full file becomes
// "events.log.1" (replacing the one before) and a new one starts, so that a
// board that runs for hours holds a bounded log in memory and on disk.
#pragma once

#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace board {

class EventLog {
public:
  static constexpr size_t kMemoryLines = 16384;
  static constexpr long kFileBytes = 1 << 20;

  ~EventLog();
  void Open(const std::string& path);  // appends; no file when it cannot be opened
  void Close();
  void Add(unsigned long long ms, const std::string& text);
  // An event that repeats at a high rate: counted under `key` every time,
  // logged only when its text differs from the last one logged under that
  // key since the log was cleared.
  void AddChanged(unsigned long long ms, const std::string& key, const std::string& text);
  // Events counted under `key` since the log was cleared.
  unsigned long long Count(const std::string& key) const;
  std::vector<std::string> Lines() const;
  // Every line with its simulated millisecond time.
  std::vector<std::pair<unsigned long long, std::string>> Timed() const;
  // Lines that start with `prefix`.
  std::vector<std::string> Lines(const std::string& prefix) const;
  void Clear();
  void Flush();

private:
  void AddLocked(unsigned long long ms, const std::string& text);

  mutable std::mutex mutex_;
  std::deque<std::pair<unsigned long long, std::string>> lines_;
  struct Repeated {
    std::string last;
    unsigned long long count = 0;
  };
  std::map<std::string, Repeated> repeated_;
  std::string path_;
  FILE* file_ = nullptr;
  long fileBytes_ = 0;
};

}  // namespace board
