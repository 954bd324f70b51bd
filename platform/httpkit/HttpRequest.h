// One request as the listener hands it to the request handler: the parsed
// head, the body bytes (usually none) and the peer's address.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>

#include "platform/httpkit/HttpRequestHead.h"

namespace httpkit {

class HttpRequest {
 public:
  HttpRequest(RequestHead head, QByteArray body, QHostAddress peerAddress);

  QByteArray getMethod() const;       // "GET" or "HEAD" (only these reach a handler)
  QByteArray getPath() const;         // percent-decoded, without the query
  QByteArray getQueryString() const;  // raw, without '?'; empty when none
  QByteArray getVersion() const;      // "HTTP/1.1" or "HTTP/1.0"
  // The first field of that name (compared without case); empty when absent.
  QByteArray getHeader(const QByteArray& name) const;
  // Every field of that name, in the order sent.
  QList<QByteArray> getHeaders(const QByteArray& name) const;
  const QByteArray& getBody() const { return body_; }
  const QHostAddress& getPeerAddress() const { return peerAddress_; }
  bool isKeepAlive() const { return head_.keepAlive; }
  const RequestHead& head() const { return head_; }

 private:
  RequestHead head_;
  QByteArray body_;
  QHostAddress peerAddress_;
};

}  // namespace httpkit
