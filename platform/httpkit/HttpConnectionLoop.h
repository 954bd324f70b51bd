// One of a listener's connection loops: a thread that waits on its
// connections' sockets and on the listening socket it shares with the other
// loops (the kernel wakes one waiting loop per new connection). It accepts
// connections, reads their request heads and sends their replies, and
// hands each complete request to a thread of the worker pool, so that a
// connection holds a thread only while its handler runs; the worker hands
// the connection back through the loop's mailbox. The census counts the
// connections of all loops together and chooses the one closed to make
// room. Internal to the listener.
#pragma once

#include <QString>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/httpkit/HttpConnectionCensus.h"
#include "platform/httpkit/HttpListenerSettings.h"

namespace httpkit {

class HttpConnection;
class HttpRequestHandler;
class HttpWorkerPool;

class HttpConnectionLoop {
 public:
  // `first` runs the pool's clean-up.
  HttpConnectionLoop(const HttpListenerSettings& settings, int listeningSocket, bool first,
                     HttpRequestHandler* handler, HttpWorkerPool* pool, HttpConnectionCensus* census);
  // Closes the connections left (those that were in service when the loop
  // stopped); the pool must have stopped.
  ~HttpConnectionLoop();
  HttpConnectionLoop(const HttpConnectionLoop&) = delete;
  HttpConnectionLoop& operator=(const HttpConnectionLoop&) = delete;

  // Starts the loop's thread; false with the reason when it cannot.
  bool start(QString* error);
  // Stops accepting and closes every connection not in service, then ends
  // the thread. A reply that comes back later is dropped.
  void stop();

  // Any thread: the handler has answered the connection's request.
  void post(HttpConnection* connection);
  // Any thread, for the census: keeps in `best` this loop's quiet
  // connection that should go first, if it goes before `best`, skipping
  // those `passed`.
  void offer(const std::vector<HttpPeerKey>& overShare, const std::vector<quint64>& passed,
             HttpConnectionCensus::Candidate* best);
  // Any thread, for the census: closes the connection when it is still
  // quiet and no request of it waits in the kernel.
  bool condemn(quint64 id);

  // For the connections, on the loop's thread.
  const HttpListenerSettings& settings() const { return settings_; }
  HttpRequestHandler* handler() const { return handler_; }
  HttpWorkerPool* pool() const { return pool_; }
  HttpConnectionCensus* census() const { return census_; }
  qint64 now() const { return now_; }  // ms, read once per round of events
  void watch(HttpConnection* connection, unsigned events);
  void forget(HttpConnection* connection);
  // Any thread: waits for `events` on the connection again; false when its
  // socket has left the epoll set (the client hung up).
  bool watchAgain(HttpConnection* connection, unsigned events);
  static qint64 clockMs();
  // The connection has closed (`condemned`: to make room); `serving` when
  // a worker may still hold it.
  void ended(HttpConnection* connection, bool condemned, bool serving);

 private:
  void run();
  void accept();
  void pauseAccepting();
  void deliver();
  void sweep();
  void closeAll();
  int waitMs() const;

  const HttpListenerSettings settings_;
  const int listening_;
  const bool first_;
  HttpRequestHandler* const handler_;
  HttpWorkerPool* const pool_;
  HttpConnectionCensus* const census_;
  int epoll_ = -1;
  int wake_ = -1;  // an eventfd: the mailbox has mail, or the loop stops
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  qint64 now_ = 0;
  qint64 nextSweep_ = 0;
  qint64 nextCleanup_ = 0;
  qint64 resumeAccepting_ = 0;  // 0: accepting

  // The connections open, and their sockets: changed on the loop's thread
  // under the lock, read by the census under it.
  std::mutex tableMutex_;
  std::vector<HttpConnection*> connections_;
  std::vector<HttpConnection*> ended_;   // closed, deleted after the round
  std::vector<HttpConnection*> orphans_;  // closed while in service

  std::mutex mailMutex_;
  std::vector<HttpConnection*> mail_;
  std::vector<HttpConnection*> reading_;  // the mail taken, on the loop's thread
};

}  // namespace httpkit
