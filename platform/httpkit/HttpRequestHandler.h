// The base of the object that answers requests. The listener calls
// service() on its worker threads, and, for the requests servesOnLoop()
// names, on its connection loops, so several calls may run at once: a
// handler keeps no per-request state in its members.
#pragma once

#include <QObject>

namespace httpkit {

class HttpRequest;
class HttpResponse;
struct RequestHead;

class HttpRequestHandler : public QObject {
  Q_OBJECT
  Q_DISABLE_COPY(HttpRequestHandler)

 public:
  explicit HttpRequestHandler(QObject* parent = nullptr);
  ~HttpRequestHandler() override;

  // Fills `response` for `request`. The default answers 501.
  virtual void service(HttpRequest& request, HttpResponse& response);

  // True when service() answers the request with this head at once,
  // without waiting on anything that can take long (another thread's long
  // hold of a lock, a folder walk, a device, a FIFO): reading a regular
  // file that is open, or opens without blocking, and taking short locks.
  // The loop that read the head then runs service() itself, with no hand-
  // over to a worker; while it runs, the loop's other connections wait.
  // The default: false, every request goes to a worker.
  virtual bool servesOnLoop(const RequestHead& head) const;
};

}  // namespace httpkit
