/*
 * Collects bytes in a temporary file and renames it onto the target at the end. Create comes
 * first, then the Write calls, then Commit; a failed Write sticks, so Commit then discards the
 * file, as destruction does.
 */
#include "stitch/output/ReplacingFile.h"

#include <utility>

std::string ReplacingFile::TemporaryPath(const std::string& target) {
  if (target.size() < 4) return std::string();
  std::string temporary = target.substr(0, target.size() - 4) + ".tmp";
  // Without this, Create would open and empty the target "room.tmp" itself; it gets "room.tmp.tmp"
  // instead.
  if (temporary == target) temporary += ".tmp";
  return temporary;
}

ReplacingFile::ReplacingFile(std::string target) : target_(std::move(target)) {}

ReplacingFile::~ReplacingFile() { Discard(); }

bool ReplacingFile::Create() {
  Discard();
  temporary_ = TemporaryPath(target_);
  if (temporary_.empty()) return false;
  file_ = std::fopen(temporary_.c_str(), "wb");
  if (!file_) temporary_.clear();
  writeFailed_ = false;
  return file_ != nullptr;
}

bool ReplacingFile::Write(const void* data, size_t size) {
  if (!file_ || writeFailed_) return false;
  if (size > 0 && std::fwrite(data, 1, size, file_) != size) writeFailed_ = true;
  return !writeFailed_;
}

bool ReplacingFile::Commit() {
  if (!file_ || writeFailed_) {
    Discard();
    return false;
  }
  const bool flushed = std::fflush(file_) == 0;
  const bool closed = std::fclose(file_) == 0;
  // The stream is gone even if fclose failed, so Discard must not close it again and just removes
  // the file.
  file_ = nullptr;
  if (!flushed || !closed || std::rename(temporary_.c_str(), target_.c_str()) != 0) {
    Discard();
    return false;
  }
  temporary_.clear();
  return true;
}

void ReplacingFile::Discard() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
  }
  if (!temporary_.empty()) {
    std::remove(temporary_.c_str());
    temporary_.clear();
  }
}
