/*
 * Collects the status code and body length from header lines passed in one by one. A later line
 * replaces the values, but a bad flag stays set, so one malformed line makes Valid() false for
 * good.
 */
#include "apps/miravo/HttpReplyHeader.h"

#include <cstring>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

void HttpReplyHeader::TakeLine(const char* line) {
  if (const char* version = std::strstr(line, "HTTP/1.")) {
    // "HTTP/1.x NNN": the code starts nine characters after the version text.
    const size_t rest = std::strlen(version);
    // "HTTP/1.1 200" is exactly 12 long, so version[12] is then the closing zero.
    if (rest >= 12 && IsDigit(version[9]) && IsDigit(version[10]) && IsDigit(version[11]) &&
        !IsDigit(version[12])) {
      status = (version[9] - '0') * 100 + (version[10] - '0') * 10 + (version[11] - '0');
    } else {
      badStatus = true;
    }
  }
  if (const char* field = std::strstr(line, "Content-Length:")) {
    const char* p = field + std::strlen("Content-Length:");
    while (IsBlank(*p)) p++;
    int64_t value = 0;
    int digits = 0;
    for (; IsDigit(*p); p++, digits++) {
      // Eighteen digits fit in int64_t; further ones are only counted, then refused below.
      if (digits < 18) value = value * 10 + (*p - '0');
    }
    while (IsBlank(*p) || *p == '\r' || *p == '\n') p++;
    if (digits == 0 || digits > 18 || *p != '\0') {
      badLength = true;
      length = -1;
    } else {
      length = value;
    }
  }
}
