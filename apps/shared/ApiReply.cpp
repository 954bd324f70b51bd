/*
 * Builds the bodies, status codes and content types that HTTP routes answer with. Text replies go
 * through TextBody, which copies the string, while BytesReply passes on the caller's own array.
 * Either way the receiver gets a new[] array to give back to ReleaseResponse. EscapeMarkup stands
 * apart and only converts strings.
 */
#include "apps/shared/ApiReply.h"

#include <cerrno>
#include <cstring>

namespace api {

void SetContentType(char* contentType, const char* type) {
  if (!contentType) return;
  std::strncpy(contentType, type, kContentTypeBytes - 1);
  // strncpy writes no terminator when type has 255 characters or more, so the last byte is set by
  // hand.
  contentType[kContentTypeBytes - 1] = 0;
}

unsigned char* TextBody(const std::string& text, int* length) {
  unsigned char* body = new unsigned char[text.size() + 1];
  std::memcpy(body, text.data(), text.size());
  body[text.size()] = 0;
  *length = static_cast<int>(text.size());
  return body;
}

unsigned char* GetOKStr(int* length, int* status, char* contentType) {
  *status = 200;
  SetContentType(contentType, "text/html");
  return TextBody("OK", length);
}

unsigned char* GetErrorStr(int* length, int* status, char* contentType, const char* text) {
  *status = 404;
  SetContentType(contentType, "text/html");
  return TextBody(text ? text : "", length);
}

unsigned char* GetErrorStr(int* length, int* status, char* contentType, const char* text, bool outOfDescriptors) {
  unsigned char* body = GetErrorStr(length, status, contentType, text);
  // Must follow the call above, which writes 404.
  if (outOfDescriptors) *status = 503;
  return body;
}

// EMFILE is the process's own limit, ENFILE the whole system's.
bool OutOfDescriptors(int error) { return error == EMFILE || error == ENFILE; }

unsigned char* TextReply(const std::string& text, const char* type, int* length, int* status, char* contentType) {
  *status = 200;
  SetContentType(contentType, type);
  return TextBody(text, length);
}

unsigned char* BytesReply(unsigned char* body, int size, const char* type, int* length, int* status,
                          char* contentType) {
  *status = 200;
  SetContentType(contentType, type);
  *length = size;
  return body;
}

void ReleaseResponse(unsigned char* body) { delete[] body; }

std::string EscapeMarkup(const std::string& text) {
  std::string out;
  // One pass over the input, so an ampersand written as part of an entity is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace api
