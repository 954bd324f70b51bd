// The desktop servers' request-head reader on any bytes, at three head
// limits. Whatever comes, it reads within the bytes and the limit: a
// complete head reads the same when cut out alone, is not complete one byte
// shorter, and gives a decoded path without NUL; a head too large is said
// so only once the limit is reached; read as it arrives in two pieces it
// reads the same, each byte looked at once.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/httpkit/HttpRequestHead.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

void CheckComplete(std::string_view bytes, size_t limit, const httpkit::RequestHead& head) {
  Require(head.headBytes > 0 && head.headBytes <= bytes.size() && head.headBytes <= limit);
  Require(head.versionMajor == 1 && !head.method.empty() && !head.target.empty());
  Require(!head.path.empty() && (head.path[0] == '/' || head.path == "*"));
  Require(head.path.find('\0') == std::string::npos);
  Require(!(head.hasContentLength && head.hasTransferEncoding));
  for (const auto& field : head.headers) {
    Require(!field.first.empty());
    Require(field.second.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
  }
  const httpkit::RequestHead alone = httpkit::ParseRequestHead(bytes.substr(0, head.headBytes), limit);
  Require(alone.state == httpkit::HeadState::kComplete && alone.headBytes == head.headBytes);
  Require(alone.path == head.path && alone.query == head.query && alone.headers == head.headers);
  Require(alone.keepAlive == head.keepAlive && alone.contentLength == head.contentLength);
  const httpkit::RequestHead shorter = httpkit::ParseRequestHead(bytes.substr(0, head.headBytes - 1), limit);
  Require(shorter.state != httpkit::HeadState::kComplete);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (size_t limit : {size_t{64}, size_t{1024}, size_t{16384}}) {
    const httpkit::RequestHead head = httpkit::ParseRequestHead(bytes, limit);
    httpkit::RequestHeadReader reader(limit);
    httpkit::RequestHead resumed = reader.read(bytes.substr(0, size / 2));
    if (resumed.state == httpkit::HeadState::kIncomplete) resumed = reader.read(bytes);
    Require(resumed.state == head.state && resumed.errorStatus == head.errorStatus);
    Require(resumed.headBytes == head.headBytes && resumed.headers == head.headers && resumed.path == head.path);
    Require(reader.scanned() <= size);
    switch (head.state) {
      case httpkit::HeadState::kComplete:
        CheckComplete(bytes, limit, head);
        break;
      case httpkit::HeadState::kIncomplete:
        Require(size < limit);
        break;
      case httpkit::HeadState::kInvalid:
        Require(head.errorStatus == 400 || head.errorStatus == 413 || head.errorStatus == 505);
        if (head.errorStatus == 413) Require(size >= limit);
        break;
    }
  }
  std::string decoded;
  // Escapes never make a NUL byte.
  if (httpkit::PercentDecode(bytes, &decoded))
    Require(decoded.size() <= size && (bytes.find('\0') != std::string_view::npos || decoded.find('\0') == std::string::npos));
  return 0;
}
