// A file that replaces its target only once it is complete: it is written
// under a temporary name in the target's folder and renamed onto the target
// by Commit. A file that is not committed is removed when the object goes,
// and the old target stays as it was.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

class ReplacingFile {
public:
  // The temporary name of a target: the target without its last four
  // characters, followed by ".tmp"; a target that already ends in ".tmp"
  // gets that name followed by ".tmp". Empty for a target of fewer than
  // four characters.
  static std::string TemporaryPath(const std::string& target);

  explicit ReplacingFile(std::string target);
  ~ReplacingFile();
  ReplacingFile(const ReplacingFile&) = delete;
  ReplacingFile& operator=(const ReplacingFile&) = delete;

  // Creates the temporary file; false when the target has fewer than four
  // characters or the file cannot be created.
  bool Create();
  // Appends the bytes; false when not all were written (the file stays
  // uncommitted).
  bool Write(const void* data, size_t size);
  // Flushes, closes and renames the temporary file onto the target; false
  // (and the temporary file removed) when any of it fails.
  bool Commit();

private:
  void Discard();

  std::string target_;
  std::string temporary_;
  std::FILE* file_ = nullptr;
  bool writeFailed_ = false;
};
