// The one request handler of the local HTTP API: hands every request path
// to the process's NativeServerCore and turns its answer into the HTTP
// response. Holds no state of its own; the listener calls it on its worker
// threads, and on its connection loops for tiles (see servesOnLoop).
#pragma once

#include "platform/httpkit/HttpRequestHandler.h"

class NativeRequestHandler : public httpkit::HttpRequestHandler {
  Q_OBJECT
public:
  explicit NativeRequestHandler(QObject* parent = nullptr);
  ~NativeRequestHandler() override;

  void service(httpkit::HttpRequest& request, httpkit::HttpResponse& response) override;
  // Tiles: read from a panorama file the catalogue holds open (or opens,
  // a regular file), under short locks.
  bool servesOnLoop(const httpkit::RequestHead& head) const override;
};
