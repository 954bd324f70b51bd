// The head of one HTTP/1.x request (request line and header fields), read
// from the bytes a connection has received so far. Plain C++: no Qt, so that
// the reader can be fuzzed and tested on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace httpkit {

enum class HeadState {
  kIncomplete,  // no end of the head yet and still under the size limit
  kComplete,    // the head ends at headBytes
  kInvalid,     // errorStatus tells why
};

struct RequestHead {
  HeadState state = HeadState::kIncomplete;
  // kInvalid: 400 (malformed), 413 (head over the limit) or 505 (an HTTP
  // version other than 1.x).
  int errorStatus = 0;
  // kComplete: bytes of the head, from the first byte (leading empty lines
  // included) to the end of its closing empty line.
  size_t headBytes = 0;

  std::string method;  // as sent, case-sensitive
  std::string target;  // the request target as sent
  std::string path;    // percent-decoded, without query and fragment
  std::string query;   // the raw text after '?' (without it), not decoded
  int versionMajor = 0;
  int versionMinor = 0;
  // Header fields in the order sent: names as sent, values without the
  // blanks around them.
  std::vector<std::pair<std::string, std::string>> headers;

  // HTTP/1.1 and later: true unless "Connection" lists "close". HTTP/1.0:
  // true only when "Connection" lists "keep-alive" (and not "close").
  bool keepAlive = false;
  bool hasContentLength = false;
  uint64_t contentLength = 0;  // saturates at UINT64_MAX
  bool hasTransferEncoding = false;

  // The value of the first field of that name (compared without case), or
  // null.
  const std::string* Header(std::string_view name) const;
};

// Reads a head as its bytes arrive: each read goes on from where the last
// one stopped, each byte looked at once and each line taken as it ends, so
// that a head sent a few bytes at a time costs no more than one sent whole.
// The rules are those of ParseRequestHead below.
class RequestHeadReader {
 public:
  explicit RequestHeadReader(size_t maxHeadBytes = 0) : limit_(maxHeadBytes) {}

  // `bytes`: what has arrived of the request from its first byte on; what
  // an earlier read was given must be the start of it. kIncomplete while
  // the end has not arrived; once the head is complete or invalid, that
  // head on every later read.
  const RequestHead& read(std::string_view bytes);
  // For the next request (its bytes from the start again).
  void reset();
  // Bytes looked at since the reader was made.
  uint64_t scanned() const { return scanned_; }

 private:
  bool takeLine(std::string_view line);

  size_t limit_;
  RequestHead head_;
  size_t lineStart_ = 0;  // where the line being read begins
  size_t next_ = 0;       // the next byte to look at
  bool haveRequestLine_ = false;
  uint64_t scanned_ = 0;
};

// Reads the head at the start of `bytes`. A head (leading empty lines and the
// closing empty line included) may take at most `maxHeadBytes` bytes: when
// it would take more the result is kInvalid with 413, as soon as that is
// certain. A request line or field that is already complete and malformed
// gives 400 at once, without waiting for the rest of the head. Lines end in
// CR LF or a bare LF.
RequestHead ParseRequestHead(std::string_view bytes, size_t maxHeadBytes);

// Percent-decodes `in` into `out`. False for a '%' not followed by two hex
// digits, or for an escape that gives a NUL byte. '+' stays '+'.
bool PercentDecode(std::string_view in, std::string* out);

// True when the comma-separated field value lists `token` (compared without
// case, blanks around items ignored).
bool ListHasToken(std::string_view value, std::string_view token);

// Equal without regard to ASCII case.
bool EqualsIgnoringCase(std::string_view a, std::string_view b);

}  // namespace httpkit
