/*
 * Gives a handler Qt-typed access to a parsed head, a body and a peer address that the constructor
 * takes over. The head keeps its text in std::string, so the getters for it build a new QByteArray
 * on each call.
 */
#include "platform/httpkit/HttpRequest.h"

#include <string>
#include <utility>

namespace httpkit {

namespace {

QByteArray Bytes(const std::string& s) { return QByteArray(s.data(), static_cast<int>(s.size())); }

}  // namespace

HttpRequest::HttpRequest(RequestHead head, QByteArray body, QHostAddress peerAddress)
    : head_(std::move(head)), body_(std::move(body)), peerAddress_(std::move(peerAddress)) {}

QByteArray HttpRequest::getMethod() const { return Bytes(head_.method); }

QByteArray HttpRequest::getPath() const { return Bytes(head_.path); }

QByteArray HttpRequest::getQueryString() const { return Bytes(head_.query); }

QByteArray HttpRequest::getVersion() const {
  return "HTTP/" + QByteArray::number(head_.versionMajor) + "." + QByteArray::number(head_.versionMinor);
}

QByteArray HttpRequest::getHeader(const QByteArray& name) const {
  const std::string* value = head_.Header(std::string_view(name.constData(), static_cast<size_t>(name.size())));
  // A field sent with an empty value and an absent one look alike here; head().Header() tells them
  // apart, being null only for the absent one.
  return value ? Bytes(*value) : QByteArray();
}

QList<QByteArray> HttpRequest::getHeaders(const QByteArray& name) const {
  QList<QByteArray> values;
  const std::string_view wanted(name.constData(), static_cast<size_t>(name.size()));
  for (const auto& field : head_.headers)
    if (EqualsIgnoringCase(field.first, wanted)) values.append(Bytes(field.second));
  return values;
}

}  // namespace httpkit
