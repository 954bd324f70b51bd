// A reply body that the listener reads in chunks as the client takes them,
// so that a large file goes out without being held in memory whole. Read on
// the thread that holds the connection (its loop, mostly), never by two
// threads at once.
#pragma once

#include <QtGlobal>

#include <cstdio>

namespace httpkit {

class HttpBodySource {
 public:
  virtual ~HttpBodySource();

  // The body's length in bytes: its Content-Length.
  virtual qint64 size() const = 0;
  // Reads the next bytes, at most `max`, into `to`: the count read. 0 or
  // less before size() bytes have been read ends the connection, the reply
  // cut short.
  virtual qint64 read(char* to, qint64 max) = 0;
};

// `size` bytes of an open file from its current position. Owns the file and
// closes it.
class HttpFileBody : public HttpBodySource {
 public:
  HttpFileBody(std::FILE* file, qint64 size);
  ~HttpFileBody() override;
  HttpFileBody(const HttpFileBody&) = delete;
  HttpFileBody& operator=(const HttpFileBody&) = delete;

  qint64 size() const override { return size_; }
  qint64 read(char* to, qint64 max) override;

 private:
  std::FILE* const file_;
  const qint64 size_;
};

}  // namespace httpkit
