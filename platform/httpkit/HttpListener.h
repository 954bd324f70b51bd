// The HTTP listener of the desktop servers: accepts TCP connections and
// serves each on a thread of its connection pool, where the request handler
// answers GET and HEAD requests. It starts listening when constructed, with
// the settings of a settings object that is already inside the listener's
// group (see HttpListenerSettings for the keys and their defaults). It
// serves plain HTTP only: when a TLS key or certificate is configured it
// does not listen at all.
//
// Bad input: a head over maxRequestSize, or a head and body together over
// it, gets 413; a malformed head 400; methods other than GET and HEAD 405; a
// body in chunks 501; an HTTP version other than 1.x 505; a connection that
// finds all maxThreads threads busy 503. After any of these the connection
// closes. A client silent for readTimeout is disconnected. Request paths are
// never logged.
//
// The listener lives on the thread that created it, whose event loop must
// run. It closes when the application is about to quit, so that no request
// is in service while the handler and the application are destroyed.
#pragma once

#include <QObject>

#include <atomic>
#include <memory>
#include <vector>

#include "platform/httpkit/HttpListenerSettings.h"

class QSettings;
class QTimer;

namespace httpkit {

class HttpConnection;
class HttpConnectionPool;
class HttpRequestHandler;

class HttpListener : public QObject {
  Q_OBJECT
  Q_DISABLE_COPY(HttpListener)

 public:
  // `settings` is read here only; `requestHandler` must outlive the
  // listener (or its close()).
  HttpListener(const QSettings* settings, HttpRequestHandler* requestHandler, QObject* parent = nullptr);
  ~HttpListener() override;

  bool isListening() const { return listening_.load(); }
  // The bound port (the free one chosen for port 0); 0 when not listening.
  quint16 port() const { return port_.load(); }
  // The address listened on ("0.0.0.0" or "::" for every address); empty
  // when not listening. Call it on the listener's thread.
  QString address() const;
  const HttpListenerSettings& settings() const { return settings_; }

  // Stops listening and ends every connection, waiting for requests in
  // service. Safe to call more than once.
  void close();

  // For monitoring and tests; any thread.
  int threadCount() const;      // connection threads running
  int busyThreadCount() const;  // threads serving a connection
  quint64 acceptedConnections() const { return accepted_.load(); }  // TCP connections accepted
  quint64 refusedConnections() const { return refused_.load(); }    // of these, answered 503

 private:
  class Server;

  void listen();
  void incoming(qintptr descriptor);

  const HttpListenerSettings settings_;
  HttpRequestHandler* const handler_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<HttpConnectionPool> pool_;
  QTimer* cleanupTimer_ = nullptr;
  std::atomic<bool> listening_{false};
  std::atomic<quint16> port_{0};
  std::atomic<quint64> accepted_{0};
  std::atomic<quint64> refused_{0};
  std::vector<HttpConnection*> refusals_;  // 503 replies still going out
};

}  // namespace httpkit
