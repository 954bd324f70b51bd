// The connections of a listener, on one thread whose event loop waits on
// all their sockets: it accepts connections, reads their request heads and
// sends their replies, and hands each complete request to a thread of the
// worker pool, so that a connection holds a thread only while its handler
// runs. With maxConnections open, a new connection closes the waiting
// connection that has been idle longest (or, when every one is in service,
// is closed itself). A request that finds every thread busy gets 503.
// Internal to the listener.
#pragma once

#include <QHostAddress>
#include <QObject>

#include <atomic>
#include <unordered_map>

#include "platform/httpkit/HttpListenerSettings.h"

class QTcpServer;
class QTimer;

namespace httpkit {

class HttpConnection;
class HttpRequest;
class HttpRequestHandler;
class HttpResponse;
class HttpWorkerPool;

class HttpConnectionLoop : public QObject {
 public:
  HttpConnectionLoop(const HttpListenerSettings& settings, HttpRequestHandler* handler, HttpWorkerPool* pool);
  ~HttpConnectionLoop() override;

  // On the loop's thread: listens on address and port (0: a free one);
  // false with the reason when it cannot.
  bool listen(const QHostAddress& address, quint16 port, QString* error);
  // On the loop's thread: the address listened on.
  QString address() const;
  // On the loop's thread: stops accepting and closes every connection. A
  // reply that comes back later is dropped.
  void shutdown();

  // Any thread.
  quint16 port() const { return port_.load(); }
  quint64 accepted() const { return accepted_.load(); }
  quint64 refused() const { return refused_.load(); }
  int openConnections() const { return open_.load(); }

 private:
  class Server;

  void incoming(qintptr descriptor);
  bool makeRoom();
  void dispatch(HttpConnection* connection, const HttpRequest& request);
  void deliver(quint64 id, const HttpResponse& response, bool failed);
  void ended(HttpConnection* connection);

  const HttpListenerSettings settings_;
  HttpRequestHandler* const handler_;
  HttpWorkerPool* const pool_;
  Server* server_ = nullptr;
  QTimer* cleanupTimer_ = nullptr;
  std::unordered_map<quint64, HttpConnection*> connections_;
  quint64 nextId_ = 1;
  std::atomic<quint16> port_{0};
  std::atomic<quint64> accepted_{0};
  std::atomic<quint64> refused_{0};
  std::atomic<int> open_{0};
};

}  // namespace httpkit
