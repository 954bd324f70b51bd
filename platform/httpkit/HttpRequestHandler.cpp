/*
 * Supplies the defaults of a handler: a request is answered with a complete 501 reply, and no head
 * is claimed for the loop.
 */
#include "platform/httpkit/HttpRequestHandler.h"

#include "platform/httpkit/HttpRequest.h"
#include "platform/httpkit/HttpResponse.h"

namespace httpkit {

HttpRequestHandler::HttpRequestHandler(QObject* parent) : QObject(parent) {}

HttpRequestHandler::~HttpRequestHandler() = default;

void HttpRequestHandler::service(HttpRequest& request, HttpResponse& response) {
  Q_UNUSED(request)
  response.setStatus(501);
  response.setHeader("Content-Type", "text/plain");
  // true marks the body as finished, so a later write() is refused.
  response.write("501 Not Implemented", true);
}

bool HttpRequestHandler::servesOnLoop(const RequestHead& head) const {
  Q_UNUSED(head)
  return false;
}

}  // namespace httpkit
