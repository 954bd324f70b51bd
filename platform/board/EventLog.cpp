#include "platform/board/EventLog.h"

namespace board {

EventLog::~EventLog() { Close(); }

void EventLog::Open(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_) std::fclose(file_);
  file_ = std::fopen(path.c_str(), "a");
}

void EventLog::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

void EventLog::Add(unsigned long long ms, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(text);
  times_.push_back(ms);
  if (file_) std::fprintf(file_, "%llu %s\n", ms, text.c_str());
}

std::vector<std::string> EventLog::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> EventLog::Lines(const std::string& prefix) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const std::string& l : lines_)
    if (l.compare(0, prefix.size(), prefix) == 0) out.push_back(l);
  return out;
}

std::vector<std::pair<unsigned long long, std::string>> EventLog::Timed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::pair<unsigned long long, std::string>> out;
  for (size_t i = 0; i < lines_.size(); ++i) out.emplace_back(times_[i], lines_[i]);
  return out;
}

void EventLog::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
  times_.clear();
}

void EventLog::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (file_) std::fflush(file_);
}

}  // namespace board
