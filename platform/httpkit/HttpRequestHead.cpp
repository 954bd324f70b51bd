#include "platform/httpkit/HttpRequestHead.h"

#include <limits>

namespace httpkit {

namespace {

constexpr int kBadRequest = 400;
constexpr int kTooLarge = 413;
constexpr int kBadVersion = 505;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  const char l = Lower(c);
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return -1;
}

// A token character of a method or field name.
bool IsTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7F) return false;
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '\\':
    case '"': case '/': case '[': case ']': case '?': case '=': case '{': case '}':
      return false;
    default:
      return true;
  }
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

// Visible ASCII or a byte of 0x80 and above (raw UTF-8 in a target).
bool IsTargetChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u != 0x7F;
}

// A control character that may appear in no line of a head (HT may, in
// field values; CR only right before LF, and LF ends the line).
bool IsForbiddenControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t' && c != '\r' && c != '\n') || u == 0x7F;
}

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

RequestHead Invalid(int status) {
  RequestHead head;
  head.state = HeadState::kInvalid;
  head.errorStatus = status;
  return head;
}

// "HTTP/" DIGIT "." DIGIT.
bool ParseVersion(std::string_view text, int* major, int* minor) {
  if (text.size() != 8 || text.substr(0, 5) != "HTTP/" || !IsDigit(text[5]) || text[6] != '.' || !IsDigit(text[7]))
    return false;
  *major = text[5] - '0';
  *minor = text[7] - '0';
  return true;
}

// Splits the request target into path and query; false when it has no form
// a server takes (origin form "/...", absolute form "http://host/...", or
// "*" for OPTIONS).
bool SplitTarget(std::string_view method, std::string_view target, RequestHead* head) {
  std::string_view rest = target;
  if (target == "*") {
    if (method != "OPTIONS") return false;
    head->path = "*";
    return true;
  }
  if (rest.empty()) return false;
  if (rest.front() != '/') {
    // Absolute form: drop the scheme and the authority.
    size_t schemeEnd = 0;
    if (rest.size() >= 7 && EqualsIgnoringCase(rest.substr(0, 7), "http://")) schemeEnd = 7;
    else if (rest.size() >= 8 && EqualsIgnoringCase(rest.substr(0, 8), "https://")) schemeEnd = 8;
    else return false;
    rest.remove_prefix(schemeEnd);
    const size_t authorityEnd = rest.find_first_of("/?#");
    if (authorityEnd == 0) return false;  // no host
    rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);
  }
  const size_t fragment = rest.find('#');
  if (fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  std::string_view rawPath = rest;
  const size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    rawPath = rest.substr(0, question);
    head->query.assign(rest.substr(question + 1));
  }
  if (rawPath.empty()) rawPath = "/";
  return PercentDecode(rawPath, &head->path);
}

// Takes one header field line; false when it is malformed.
bool TakeField(std::string_view line, RequestHead* head) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = line.substr(0, colon);
  if (!IsToken(name)) return false;  // also refuses blanks before the colon
  const std::string_view value = TrimBlanks(line.substr(colon + 1));
  if (EqualsIgnoringCase(name, "Content-Length")) {
    if (value.empty()) return false;
    uint64_t length = 0;
    for (char c : value) {
      if (!IsDigit(c)) return false;
      const auto digit = static_cast<uint64_t>(c - '0');
      constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
      length = length > (kMax - digit) / 10 ? kMax : length * 10 + digit;
    }
    // Repeated lengths must agree, or the body's end is in doubt.
    if (head->hasContentLength && head->contentLength != length) return false;
    head->hasContentLength = true;
    head->contentLength = length;
  } else if (EqualsIgnoringCase(name, "Transfer-Encoding")) {
    head->hasTransferEncoding = true;
  }
  head->headers.emplace_back(std::string(name), std::string(value));
  return true;
}

// Checks the request line and the fields once the head is complete.
bool Finish(RequestHead* head) {
  // A body framed both ways could be read two ways.
  if (head->hasContentLength && head->hasTransferEncoding) return false;
  bool close = false;
  bool keepAlive = false;
  for (const auto& field : head->headers) {
    if (!EqualsIgnoringCase(field.first, "Connection")) continue;
    close = close || ListHasToken(field.second, "close");
    keepAlive = keepAlive || ListHasToken(field.second, "keep-alive");
  }
  head->keepAlive = !close && (head->versionMinor >= 1 || keepAlive);
  return true;
}

}  // namespace

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool ListHasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    const std::string_view item = TrimBlanks(value.substr(0, comma));
    if (EqualsIgnoringCase(item, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

bool PercentDecode(std::string_view in, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out->push_back(in[i]);
      continue;
    }
    if (i + 2 >= in.size()) return false;
    const int high = HexValue(in[i + 1]);
    const int low = HexValue(in[i + 2]);
    if (high < 0 || low < 0) return false;
    const int byte = high * 16 + low;
    if (byte == 0) return false;
    out->push_back(static_cast<char>(byte));
    i += 2;
  }
  return true;
}

const std::string* RequestHead::Header(std::string_view name) const {
  for (const auto& field : headers)
    if (EqualsIgnoringCase(field.first, name)) return &field.second;
  return nullptr;
}

void RequestHeadReader::reset() {
  head_ = RequestHead();
  lineStart_ = 0;
  next_ = 0;
  haveRequestLine_ = false;
}

// Takes one line (without its line end); false when it is malformed.
bool RequestHeadReader::takeLine(std::string_view line) {
  if (!haveRequestLine_) {
    if (line.empty()) return true;  // empty lines before the request line are skipped
    const size_t firstSpace = line.find(' ');
    const size_t lastSpace = line.rfind(' ');
    if (firstSpace == std::string_view::npos || firstSpace == lastSpace) return false;
    const std::string_view method = line.substr(0, firstSpace);
    const std::string_view target = line.substr(firstSpace + 1, lastSpace - firstSpace - 1);
    const std::string_view version = line.substr(lastSpace + 1);
    if (!IsToken(method) || target.empty()) return false;
    for (char c : target)
      if (!IsTargetChar(c)) return false;
    if (!ParseVersion(version, &head_.versionMajor, &head_.versionMinor)) return false;
    if (head_.versionMajor != 1) {
      head_ = Invalid(kBadVersion);
      return true;
    }
    head_.method.assign(method);
    head_.target.assign(target);
    if (!SplitTarget(method, target, &head_)) return false;
    haveRequestLine_ = true;
    return true;
  }
  if (line.empty()) {
    // The end of the head.
    if (!Finish(&head_)) return false;
    head_.state = HeadState::kComplete;
    return true;
  }
  // A field continued on the next line (obsolete line folding) is refused.
  if (line.front() == ' ' || line.front() == '\t') return false;
  return TakeField(line, &head_);
}

const RequestHead& RequestHeadReader::read(std::string_view bytes) {
  if (head_.state != HeadState::kIncomplete) return head_;
  const size_t end = bytes.size() < limit_ ? bytes.size() : limit_;
  for (; next_ < end; ++next_) {
    ++scanned_;
    const char c = bytes[next_];
    if (c == '\r') {
      // Only right before LF. The byte after it is not looked at past the
      // limit: a CR as the limit's last byte leaves the head too large,
      // whatever follows it.
      if (next_ + 1 == end) {
        --scanned_;  // looked at again with the byte after it
        break;
      }
      if (bytes[next_ + 1] != '\n') return head_ = Invalid(kBadRequest);
      continue;
    }
    if (c != '\n') {
      if (IsForbiddenControl(c)) return head_ = Invalid(kBadRequest);
      continue;
    }
    std::string_view line = bytes.substr(lineStart_, next_ - lineStart_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lineStart_ = next_ + 1;
    if (!takeLine(line)) return head_ = Invalid(kBadRequest);
    if (head_.state != HeadState::kIncomplete) {
      if (head_.state == HeadState::kComplete) head_.headBytes = lineStart_;
      ++next_;
      return head_;
    }
  }
  // The head cannot end within the limit once the limit is reached.
  if (bytes.size() >= limit_) return head_ = Invalid(kTooLarge);
  return head_;
}

RequestHead ParseRequestHead(std::string_view bytes, size_t maxHeadBytes) {
  RequestHeadReader reader(maxHeadBytes);
  return reader.read(bytes);
}

}  // namespace httpkit
