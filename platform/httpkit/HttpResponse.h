// The answer a request handler builds: status, header fields and body. The
// body is buffered, or read from a body source; the listener sends the
// reply, with its Content-Length, once the handler's service() has returned
// (for HEAD the head alone), a source's bytes in chunks as the client takes
// them.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>

#include <memory>

#include "platform/httpkit/HttpBodySource.h"

namespace httpkit {

class HttpResponse {
 public:
  HttpResponse() = default;

  // Sets a field, replacing any earlier one of that name (compared without
  // case). Content-Length, Transfer-Encoding and Keep-Alive belong to the
  // listener and are ignored; "Connection: close" ends the connection after
  // this reply. A name that is not a token, or a value holding CR, LF or NUL,
  // is refused with a warning.
  void setHeader(const QByteArray& name, const QByteArray& value);
  void setHeader(const QByteArray& name, int value);
  QByteArray getHeader(const QByteArray& name) const;  // empty when not set
  const QList<QPair<QByteArray, QByteArray>>& getHeaders() const { return headers_; }

  // Status code (100 to 599) and reason text; an empty text takes the usual
  // one. A code out of range, or a text with CR, LF or NUL, is refused with a
  // warning. The default is 200 "OK".
  void setStatus(int statusCode, const QByteArray& description = QByteArray());
  int getStatusCode() const { return statusCode_; }
  const QByteArray& getStatusDescription() const { return statusText_; }

  // Appends to the body. After a write with lastPart true the body is
  // complete: later writes are refused with a warning.
  void write(const QByteArray& data, bool lastPart = false);
  bool hasSentLastPart() const { return lastPart_; }
  const QByteArray& getBody() const { return body_; }

  // Makes the body the bytes of `source`, in place of any written one; the
  // body is then complete (later writes are refused with a warning).
  void setBodySource(std::shared_ptr<HttpBodySource> source);
  const std::shared_ptr<HttpBodySource>& bodySource() const { return source_; }
  // The body's length: the source's size, or the bytes written.
  qint64 bodySize() const;

  // True when the handler asked for "Connection: close".
  bool closeRequested() const;

  // The head of the reply as it goes on the wire: status line, fields,
  // Content-Length (unless the status has no body) and Connection, up to the
  // empty line. `keepAlive` false adds "Connection: close"; `http10Client`
  // with keepAlive adds "Connection: keep-alive". The body follows unless
  // the request was HEAD or hasBody() is false.
  QByteArray wireHead(bool keepAlive, bool http10Client) const;
  // False for the statuses that carry no body (1xx, 204, 304).
  bool hasBody() const;

  // The usual reason text of a status code ("" when unknown).
  static QByteArray reasonPhrase(int statusCode);

 private:
  int statusCode_ = 200;
  QByteArray statusText_ = "OK";
  QList<QPair<QByteArray, QByteArray>> headers_;
  QByteArray body_;
  std::shared_ptr<HttpBodySource> source_;
  bool lastPart_ = false;
};

}  // namespace httpkit
