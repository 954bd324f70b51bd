/*
 * Reads a reply body piece by piece from an open file; with a null file its size is 0 and reads
 * give nothing.
 */
#include "platform/httpkit/HttpBodySource.h"

namespace httpkit {

HttpBodySource::~HttpBodySource() = default;

HttpFileBody::HttpFileBody(std::FILE* file, qint64 size) : file_(file), size_(file ? size : 0) {}

HttpFileBody::~HttpFileBody() {
  if (file_) std::fclose(file_);
}

qint64 HttpFileBody::read(char* to, qint64 max) {
  if (!file_ || max <= 0) return 0;
  return static_cast<qint64>(std::fread(to, 1, static_cast<size_t>(max), file_));
}

}  // namespace httpkit
