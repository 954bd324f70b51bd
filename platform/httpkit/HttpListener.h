// The HTTP listener of the desktop servers: accepts TCP connections on a
// few connection loops (threads of their own, connectionLoops of them),
// each of which reads the request heads of its connections and sends their
// replies; each complete request is handed to a thread of its worker pool,
// where the request handler answers GET and HEAD requests, unless the
// handler serves it on the loop at once (see
// HttpRequestHandler::servesOnLoop). A connection thus holds a thread only
// while its handler runs: slow, silent and kept-alive clients hold none. It starts listening when
// constructed, with the settings of a settings object that is already
// inside the listener's group (see HttpListenerSettings for the keys and
// their defaults). It serves plain HTTP only: when a TLS key or certificate
// is configured it does not listen at all.
//
// Bad input: a head over maxRequestSize, or a head and body together over
// it, gets 413; a malformed head 400; methods other than GET and HEAD 405; a
// body in chunks 501; an HTTP version other than 1.x 505; a request that
// finds all maxThreads threads busy 503. After any of these the connection
// closes. A request that has not arrived whole readTimeout after its first
// byte, a new connection silent for readTimeout, a kept connection idle for
// keepAliveTimeout and a client that takes nothing of a reply for
// readTimeout are disconnected; with maxConnections open (over all loops), a
// new connection closes the one that has been quiet longest among those that
// have sent nothing of a request (an address over its addressShare first);
// when none has, the new one is answered 503 once its request head has come
// (within a second) and closed.
// At start it raises the process's soft descriptor limit to the hard one,
// and admits fewer than maxConnections at once when the descriptors left
// (less a reserve for the program's own files) do not hold two for each (a
// streamed reply's socket and file), saying so in one line on stderr. Out
// of descriptors at an accept, a loop accepts again a little later.
// Each connection's kernel send buffer is bounded by sendBufferSize. Request
// paths are never logged.
//
// The listener lives on the thread that created it. It closes when the
// application is about to quit, so that no request is in service while the
// handler and the application are destroyed.
#pragma once

#include <QObject>

#include <atomic>
#include <memory>
#include <vector>

#include "platform/httpkit/HttpListenerSettings.h"

class QSettings;

namespace httpkit {

class HttpConnectionCensus;
class HttpConnectionLoop;
class HttpRequestHandler;
class HttpWorkerPool;

class HttpListener : public QObject {
  Q_OBJECT
  Q_DISABLE_COPY(HttpListener)

 public:
  // `settings` is read here only; `requestHandler` must outlive the
  // listener (or its close()).
  HttpListener(const QSettings* settings, HttpRequestHandler* requestHandler, QObject* parent = nullptr);
  // A listener that tries its port: when it cannot listen there the cause
  // is kept in failure() without a warning, for a caller that goes on to
  // another port and says itself where it listens.
  struct Trying {};
  HttpListener(const QSettings* settings, HttpRequestHandler* requestHandler, Trying, QObject* parent = nullptr);
  ~HttpListener() override;

  bool isListening() const { return listening_.load(); }
  // The bound port (the free one chosen for port 0); 0 when not listening.
  quint16 port() const { return port_.load(); }
  // The address listened on ("0.0.0.0" or "::" for every address); empty
  // when not listening. Call it on the listener's thread.
  QString address() const;
  const HttpListenerSettings& settings() const { return settings_; }
  // Why it does not listen (the system's words for a failed bind, say);
  // empty when listening. Call it on the listener's thread.
  QString failure() const { return failure_; }

  // Stops listening and ends every connection, waiting for requests in
  // service. Safe to call more than once.
  void close();

  // For monitoring and tests; any thread.
  int threadCount() const;      // worker threads running
  int busyThreadCount() const;  // threads running the handler
  int openConnections() const;  // connections open now
  // The connections admitted at once: maxConnections, or fewer when the
  // descriptor limit does not hold that many.
  int connectionCap() const;
  int liveConnections() const;  // connection objects not yet freed
  // Reads of request bytes from the sockets, and bytes the head readers
  // looked at, since the listener started.
  quint64 requestReads() const;
  quint64 headBytesScanned() const;
  quint64 acceptedConnections() const;  // TCP connections accepted
  // Of these, handed by the loop that accepted them to another.
  quint64 handedOverConnections() const;
  // Of these, answered 503, or closed at once when maxConnections were
  // open and every one was in service.
  quint64 refusedConnections() const;

 private:
  HttpListener(const QSettings* settings, HttpRequestHandler* requestHandler, QObject* parent, bool warnListenFailure);
  void listen();
  // Raises the soft descriptor limit to the hard one and returns the
  // connections that fit in what is left, at most maxConnections.
  static int FitConnections(int maxConnections, int loops);

  // A connection's socket and the file its reply streams from.
  static constexpr int kDescriptorsPerConnection = 2;
  // The least kept for the program's own files (its panoramas, settings,
  // logs), beside an eighth of the limit.
  static constexpr int kReservedDescriptors = 64;

  const HttpListenerSettings settings_;
  HttpRequestHandler* const handler_;
  std::unique_ptr<HttpConnectionCensus> census_;
  std::unique_ptr<HttpWorkerPool> pool_;
  std::vector<std::unique_ptr<HttpConnectionLoop>> loops_;
  int socket_ = -1;  // the listening socket the loops share
  std::atomic<bool> listening_{false};
  std::atomic<quint16> port_{0};
  QString address_;  // set before listening_
  QString failure_;
  const bool warnListenFailure_;
};

}  // namespace httpkit
