// The base of the object that answers requests. The listener calls
// service() on its connection threads, so several calls may run at once:
// a handler keeps no per-request state in its members.
#pragma once

#include <QObject>

namespace httpkit {

class HttpRequest;
class HttpResponse;

class HttpRequestHandler : public QObject {
  Q_OBJECT
  Q_DISABLE_COPY(HttpRequestHandler)

 public:
  explicit HttpRequestHandler(QObject* parent = nullptr);
  ~HttpRequestHandler() override;

  // Fills `response` for `request`. The default answers 501.
  virtual void service(HttpRequest& request, HttpResponse& response);
};

}  // namespace httpkit
