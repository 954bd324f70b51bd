// The newest capture name that automatic stitching has looked at. It is set
// to the local time, in the form of a capture name, whenever a session with
// the camera is opened, and then follows the greatest capture name listed
// from the camera, so only captures made after the connection are stitched
// automatically. Safe to use from any thread.
#pragma once

#include <mutex>
#include <string>

class AutostitchMark {
public:
  void Set(const std::string& mark) {
    std::lock_guard<std::mutex> guard(lock_);
    mark_ = mark;
  }
  std::string Get() const {
    std::lock_guard<std::mutex> guard(lock_);
    return mark_;
  }
  // True, with the mark moved to name, when name is greater than the mark in
  // byte order (a longer text being greater at an equal prefix).
  bool Advance(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!(name > mark_)) return false;
    mark_ = name;
    return true;
  }

private:
  mutable std::mutex lock_;
  std::string mark_;
};
