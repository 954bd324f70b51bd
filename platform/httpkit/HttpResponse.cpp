/*
 * Collects a reply's status, fields and body, then renders the status line and fields as bytes.
 * The setters check names and text on entry, because wireHead() joins them as they are. The body
 * is either the bytes gathered by write() or a source that replaces them, and lastPart_ closes it
 * to further writes. Whether the connection is kept is passed to wireHead(); a handler's own
 * Connection field is read by closeRequested() and is not sent.
 */
#include "platform/httpkit/HttpResponse.h"

#include <QtGlobal>

#include <string_view>
#include <utility>

#include "platform/httpkit/HttpRequestHead.h"

namespace httpkit {

namespace {

std::string_view View(const QByteArray& bytes) {
  return std::string_view(bytes.constData(), static_cast<size_t>(bytes.size()));
}

bool IsFieldName(const QByteArray& name) {
  if (name.isEmpty()) return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || QByteArray("()<>@,;:\\\"/[]?={}").contains(c)) return false;
  }
  return true;
}

bool IsSafeText(const QByteArray& text) {
  // A CR or LF inside a value would end its line early, and the rest would be read as another
  // field or as the end of the head.
  return !text.contains('\r') && !text.contains('\n') && !text.contains('\0');
}

// Fields whose value the listener sets itself.
bool IsListenerField(const QByteArray& name) {
  for (const char* own : {"Content-Length", "Transfer-Encoding", "Keep-Alive"})
    if (EqualsIgnoringCase(View(name), own)) return true;
  return false;
}

}  // namespace

void HttpResponse::setHeader(const QByteArray& name, const QByteArray& value) {
  if (!IsFieldName(name) || !IsSafeText(value)) {
    qWarning("HttpResponse: a header field with a malformed name or value was refused");
    return;
  }
  // Dropped without a warning, unlike a malformed field.
  if (IsListenerField(name)) return;
  for (auto& field : headers_) {
    if (EqualsIgnoringCase(View(field.first), View(name))) {
      // Replaced in place, so a name occurs once and keeps its position; a second Set-Cookie
      // therefore overwrites the first.
      field = qMakePair(name, value);
      return;
    }
  }
  headers_.append(qMakePair(name, value));
}

void HttpResponse::setHeader(const QByteArray& name, int value) { setHeader(name, QByteArray::number(value)); }

QByteArray HttpResponse::getHeader(const QByteArray& name) const {
  for (const auto& field : headers_)
    if (EqualsIgnoringCase(View(field.first), View(name))) return field.second;
  return QByteArray();
}

void HttpResponse::setStatus(int statusCode, const QByteArray& description) {
  if (statusCode < 100 || statusCode > 599 || !IsSafeText(description)) {
    qWarning("HttpResponse: status %d or its text was refused", statusCode);
    return;
  }
  statusCode_ = statusCode;
  // A code reasonPhrase() does not list, such as 299, gets an empty text; the status line then
  // ends in the space after the code.
  statusText_ = description.isEmpty() ? reasonPhrase(statusCode) : description;
}

void HttpResponse::write(const QByteArray& data, bool lastPart) {
  if (lastPart_) {
    qWarning("HttpResponse: a write after the last part was refused");
    return;
  }
  body_.append(data);
  lastPart_ = lastPart;
}

void HttpResponse::setBodySource(std::shared_ptr<HttpBodySource> source) {
  // Bytes written earlier are dropped, even after a last part, so that bodySize() and the body
  // come from the source alone.
  body_.clear();
  source_ = std::move(source);
  lastPart_ = true;
}

qint64 HttpResponse::bodySize() const { return source_ ? source_->size() : body_.size(); }

bool HttpResponse::closeRequested() const {
  for (const auto& field : headers_)
    if (EqualsIgnoringCase(View(field.first), "Connection") && ListHasToken(View(field.second), "close")) return true;
  return false;
}

// Replies with a 1xx, 204 or 304 status end at the head, so wireHead() announces no length for
// them even if body bytes were written.
bool HttpResponse::hasBody() const { return statusCode_ >= 200 && statusCode_ != 204 && statusCode_ != 304; }

QByteArray HttpResponse::wireHead(bool keepAlive, bool http10Client) const {
  QByteArray wire = "HTTP/1.1 " + QByteArray::number(statusCode_) + ' ' + statusText_ + "\r\n";
  for (const auto& field : headers_) {
    if (EqualsIgnoringCase(View(field.first), "Connection")) continue;
    wire += field.first + ": " + field.second + "\r\n";
  }
  // An empty body still gets "Content-Length: 0"; without it a client on a kept connection could
  // not tell where the reply ends.
  if (hasBody()) wire += "Content-Length: " + QByteArray::number(bodySize()) + "\r\n";
  // HTTP/1.1 keeps a connection unless told otherwise, so only a close is spelled out; an HTTP/1.0
  // client assumes a close and must be told of the opposite.
  if (!keepAlive) wire += "Connection: close\r\n";
  else if (http10Client) wire += "Connection: keep-alive\r\n";
  wire += "\r\n";
  return wire;
}

QByteArray HttpResponse::reasonPhrase(int statusCode) {
  switch (statusCode) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return QByteArray();
  }
}

}  // namespace httpkit
