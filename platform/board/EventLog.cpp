/*
 * Keeps a bounded list of timed lines in memory and writes each new one to a file while one is
 * open. The public adders take the mutex and pass on to AddLocked, which relies on its caller
 * holding it, because one thread must not lock a std::mutex twice. Readers return copies made
 * under the lock, so a result stays usable while other threads add lines.
 */
#include "platform/board/EventLog.h"

namespace board {

EventLog::~EventLog() { Close(); }

void EventLog::Open(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_) std::fclose(file_);
  path_ = path;
  file_ = std::fopen(path.c_str(), "a");
  fileBytes_ = file_ && std::fseek(file_, 0, SEEK_END) == 0 ? std::ftell(file_) : 0;
}

void EventLog::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

void EventLog::AddLocked(unsigned long long ms, const std::string& text) {
  if (lines_.size() >= kMemoryLines) lines_.pop_front();
  lines_.emplace_back(ms, text);
  if (!file_) return;
  // The size is tested before the write, so a line may overshoot the limit: at 1048570 bytes a
  // 20-byte line still goes in, and the next one rotates. The rename must precede the "w" open,
  // which would otherwise empty the full file.
  if (fileBytes_ >= kFileBytes) {
    std::fclose(file_);
    std::rename(path_.c_str(), (path_ + ".1").c_str());
    file_ = std::fopen(path_.c_str(), "w");
    fileBytes_ = 0;
    if (!file_) return;
  }
  const int n = std::fprintf(file_, "%llu %s\n", ms, text.c_str());
  if (n > 0) fileBytes_ += n;
}

void EventLog::Add(unsigned long long ms, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  AddLocked(ms, text);
}

void EventLog::AddChanged(unsigned long long ms, const std::string& key, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  Repeated& r = repeated_[key];
  ++r.count;
  // The count test lets the first event under a key through even if its text is empty and so
  // equals the fresh `last`.
  if (r.count > 1 && r.last == text) return;
  r.last = text;
  AddLocked(ms, text);
}

unsigned long long EventLog::Count(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = repeated_.find(key);
  return it == repeated_.end() ? 0 : it->second.count;
}

std::vector<std::string> EventLog::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& l : lines_) out.push_back(l.second);
  return out;
}

std::vector<std::string> EventLog::Lines(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const auto& l : lines_)
    if (l.second.compare(0, prefix.size(), prefix) == 0) out.push_back(l.second);
  return out;
}

std::vector<std::pair<unsigned long long, std::string>> EventLog::Timed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<std::pair<unsigned long long, std::string>>(lines_.begin(), lines_.end());
}

void EventLog::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
  repeated_.clear();
}

void EventLog::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_) std::fflush(file_);
}

}  // namespace board
