// A reply whose bytes stay in their file until they are sent, so that a
// large file is never held in memory whole: bytes of an open file from its
// position at hand-over, and for a start page a text put in place of a
// stretch of them. The request handler sends it as a body source; a caller
// without one reads it into a body (FileAnswer).
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace api {

class FileReply {
 public:
  FileReply() = default;
  FileReply(FileReply&&) = default;
  FileReply& operator=(FileReply&&) = default;

  // Takes the open file: fileBytes bytes from its current position.
  void Take(std::FILE* file, long long fileBytes);
  // The bytes from `at` to `at + cut` of the file's go out as `insert`.
  void Splice(long long at, long long cut, std::string insert);
  bool Holds() const { return file_ != nullptr; }

  // The reply's length in bytes.
  long long Size() const;
  // Reads the next bytes, at most max, into `to`: the count read. 0 at the
  // end, and when the file comes short of what it held at hand-over.
  long long Read(char* to, long long max);

 private:
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_{nullptr, &std::fclose};
  long long start_ = 0;      // the file's position at hand-over
  long long fileBytes_ = 0;  // taken from the file
  long long at_ = -1, cut_ = 0;
  std::string insert_;
  long long sent_ = 0;       // of the reply, read so far
  long long fileAt_ = 0;     // the file's position, from start_
};

// The answer of a route that serves `reply`: with `out`, the bytes stay in
// the file: the reply goes into *out and the body is empty (status 200 and
// type); without, they are read into the body, and a file that comes short
// answers readError (404).
unsigned char* FileAnswer(FileReply reply, const char* type, const char* readError, int* length, int* status,
                          char* contentType, FileReply* out);

}  // namespace api
