/*
 * Serves a stretch of an open file as a reply, with one optional text spliced over part of it.
 * Take comes first, as it resets any splice and the read position; Splice, if used, follows before
 * the first Read. Read then walks the reply forward, and FileAnswer either hands the object on or
 * drains it into memory.
 */
#include "apps/shared/FileReply.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "apps/shared/ApiReply.h"

namespace api {

void FileReply::Take(std::FILE* file, long long fileBytes) {
  file_.reset(file);
  const off_t position = file ? ftello(file) : -1;
  start_ = position < 0 ? 0 : static_cast<long long>(position);
  // No file, or a position that cannot be told, leaves an empty reply.
  fileBytes_ = file && position >= 0 ? std::max(0LL, fileBytes) : 0;
  at_ = -1;
  cut_ = 0;
  insert_.clear();
  sent_ = 0;
  fileAt_ = 0;
}

void FileReply::Splice(long long at, long long cut, std::string insert) {
  // A stretch outside the file's bytes is ignored. Comparing cut with fileBytes_ - at avoids the
  // sum at + cut, which could overflow.
  if (at < 0 || cut < 0 || at > fileBytes_ || cut > fileBytes_ - at) return;
  at_ = at;
  cut_ = cut;
  insert_ = std::move(insert);
}

long long FileReply::Size() const {
  return at_ < 0 ? fileBytes_ : fileBytes_ - cut_ + static_cast<long long>(insert_.size());
}

long long FileReply::Read(char* to, long long max) {
  const long long size = Size();
  const long long insertEnd = at_ < 0 ? -1 : at_ + static_cast<long long>(insert_.size());
  long long done = 0;
  while (file_ && done < max && sent_ < size) {
    long long n = 0;
    if (at_ >= 0 && sent_ >= at_ && sent_ < insertEnd) {
      n = std::min(max - done, insertEnd - sent_);
      std::memcpy(to + done, insert_.data() + (sent_ - at_), static_cast<size_t>(n));
    } else {
      // The file's bytes before the inserted text, or after it and the cut.
      const bool before = at_ < 0 || sent_ < at_;
      // With 100 file bytes, at 10, cut 5 and 8 bytes inserted, the size is 103 and reply byte 18
      // is file byte 18 - 8 + 5 = 15.
      const long long wanted = before ? sent_ : sent_ - static_cast<long long>(insert_.size()) + cut_;
      const long long left = (before && at_ >= 0 ? at_ : size) - sent_;
      if (wanted != fileAt_) {
        if (fseeko(file_.get(), static_cast<off_t>(start_ + wanted), SEEK_SET) != 0) break;
        fileAt_ = wanted;
      }
      n = static_cast<long long>(std::fread(to + done, 1, static_cast<size_t>(std::min(max - done, left)), file_.get()));
      if (n <= 0) break;  // the file came short
      fileAt_ += n;
    }
    done += n;
    sent_ += n;
  }
  return done;
}

unsigned char* FileAnswer(FileReply reply, const char* type, const char* readError, int* length, int* status,
                          char* contentType, FileReply* out) {
  if (out) {
    *out = std::move(reply);
    // The body is empty but still a new[] array, so the caller releases it like any other.
    return BytesReply(new unsigned char[1]{0}, 0, type, length, status, contentType);
  }
  const long long size = reply.Size();
  std::unique_ptr<unsigned char[]> body(new unsigned char[static_cast<size_t>(size) + 1]);
  for (long long got = 0; got < size;) {
    const long long n = reply.Read(reinterpret_cast<char*>(body.get()) + got, size - got);
    // The partial body is freed by its unique_ptr on this return.
    if (n <= 0) return GetErrorStr(length, status, contentType, readError);
    got += n;
  }
  body[static_cast<size_t>(size)] = 0;
  return BytesReply(body.release(), static_cast<int>(size), type, length, status, contentType);
}

}  // namespace api
