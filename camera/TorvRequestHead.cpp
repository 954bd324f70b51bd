#include "camera/TorvRequestHead.h"

TorvRequestHead::State TorvRequestHead::Add(const char* data, size_t n) {
  if (state_ != kReading) return state_;
  bytes_.append(data, n);
  Scan(false);
  return state_;
}

TorvRequestHead::State TorvRequestHead::End() {
  if (state_ == kReading) Scan(true);
  return state_;
}

void TorvRequestHead::EndLine() {
  // The first line is the request line whatever it holds; the first empty
  // line behind it ends the head.
  if (!lines_.empty() && line_ == "\n")
    state_ = kComplete;
  else
    lines_.push_back(line_);
  line_.clear();
}

void TorvRequestHead::Scan(bool ended) {
  while (state_ == kReading) {
    if (pos_ > kMaxBytes) {
      state_ = kTooLarge;
      return;
    }
    if (pos_ >= bytes_.size()) {
      if (!ended) return;
      if (!line_.empty()) lines_.push_back(line_);
      line_.clear();
      state_ = kComplete;
      return;
    }
    char c = bytes_[pos_];
    if (c == '\r') {
      // A CR takes the LF behind it along: wait for the next byte to know.
      if (pos_ + 1 >= bytes_.size() && !ended) return;
      ++pos_;
      if (pos_ < bytes_.size() && bytes_[pos_] == '\n') ++pos_;
      c = '\n';
    } else {
      ++pos_;
    }
    line_ += c;
    if (c == '\n' || line_.size() >= kMaxLine) EndLine();
  }
  if (state_ == kComplete && pos_ > kMaxBytes) state_ = kTooLarge;
}
