// Reads the two fields the camera client uses from the lines of a reply
// header: the status code of the status line and the Content-Length.
#pragma once

#include <cstdint>

struct HttpReplyHeader {
  int status = 0;       // preset by the caller; kept when no status line comes
  int64_t length = 0;   // 0 when the reply has no Content-Length line
  bool badStatus = false;  // a status line without a three-digit code
  bool badLength = false;  // a Content-Length that is not a plain decimal number

  // Takes one header line (zero-terminated, ending in "\n" or cut short).
  // Matching is case-sensitive: "HTTP/1." anywhere in a line makes it the
  // status line, "Content-Length:" the length line.
  void TakeLine(const char* line);
  bool Valid() const { return !badStatus && !badLength; }
};
