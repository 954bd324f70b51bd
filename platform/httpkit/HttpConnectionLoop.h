// One of a listener's connection loops: a thread that waits on its
// connections' sockets and on the listening socket it shares with the other
// loops (the kernel wakes the first loop waiting, in the order the loops
// joined, per new connection). It keeps the first connection it accepts at
// a wake-up unless another loop holds two fewer, and hands the others (and
// those that came with it) to the loop that holds the fewest, through that
// loop's mailbox; holding more than another loop, it
// goes to the back of the order, so that the next connection wakes another
// loop. A burst of connections from one client, at once or one after
// another, thus spreads over every loop, with no hand-over (and no wake-up
// of another loop) for a connection that comes alone. It reads
// the request heads of its connections and sends their replies, and
// lends each connection with a complete request to a thread of the worker
// pool, so that a connection holds a thread only while its handler runs:
// the loop's table and epoll set hold the connections the loop holds, and
// a lent one leaves both until the worker hands it back through the
// loop's mailbox. The census counts the connections of all loops together
// and chooses the one closed to make room. Internal to the listener.
#pragma once

#include <QByteArray>
#include <QString>

#include <sys/socket.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>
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
  // Closes the connections left (those handed back after the loop
  // stopped); the pool must have stopped.
  ~HttpConnectionLoop();
  HttpConnectionLoop(const HttpConnectionLoop&) = delete;
  HttpConnectionLoop& operator=(const HttpConnectionLoop&) = delete;

  // Starts the loop's thread; false with the reason when it cannot.
  bool start(QString* error);
  // Stops accepting and closes every connection not in service, then ends
  // the thread. A reply that comes back later is dropped.
  void stop();

  // Any thread: the worker that served the connection's request hands it
  // back, and from then on leaves it alone.
  void post(HttpConnection* connection);
  // Any thread: another loop hands over a connection it has accepted and
  // the census admitted (its socket and its peer's address).
  void adopt(int fd, const sockaddr_storage& peer);
  // Any thread: the connections other loops have handed to this one.
  uint64_t handedOver() const { return handedOver_.load(std::memory_order_relaxed); }
  // Any thread: the connections this loop holds or has been handed.
  int load() const { return live_.load(std::memory_order_relaxed) + incoming_.load(std::memory_order_relaxed); }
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
  quint64 round() const { return round_; }  // counts the rounds of events, from 1
  void watch(HttpConnection* connection, unsigned events);
  // The connection goes to a worker: out of the table and the epoll set.
  void lend(HttpConnection* connection);
  // The connection is the loop's again: into the table and the epoll set,
  // waiting for its watched() events. False when the epoll set did not take
  // it: the caller ends it.
  bool takeBack(HttpConnection* connection);
  static qint64 clockMs();
  // The connection has closed (`condemned`: to make room): out of the
  // table and the epoll set, its socket closed, its object deleted after
  // the round.
  void ended(HttpConnection* connection, bool condemned);

  // Any thread: connection objects made and not yet deleted.
  void born() { live_.fetch_add(1, std::memory_order_relaxed); }
  void died() { live_.fetch_sub(1, std::memory_order_relaxed); }
  int live() const { return live_.load(std::memory_order_relaxed); }
  // The reads of request bytes, and the bytes the head readers looked at,
  // since the loop started (for monitoring and tests).
  void countRead() { reads_.store(reads_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed); }
  void countScanned(uint64_t bytes) {
    scanned_.store(scanned_.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
  }
  uint64_t reads() const { return reads_.load(std::memory_order_relaxed); }
  uint64_t scanned() const { return scanned_.load(std::memory_order_relaxed); }

 private:
  void run();
  void accept();
  // A connection admitted becomes this loop's: its first request is read
  // at once. listed() makes it and puts it into the table (the table's
  // lock held), startWatching() reads it and, unless that ended it or lent
  // it to a worker, puts it into the epoll set for the events it waits for.
  void open(int fd, const sockaddr_storage& peer);
  HttpConnection* listed(int fd, const sockaddr_storage& peer, quint64 id);
  void startWatching(HttpConnection* connection);
  // A connection the census did not admit: it waits, out of the census,
  // for its request head, which is answered 503 before the socket closes.
  void refuse(int fd);
  void readRefused(uint64_t tag);
  void pauseAccepting();
  void resumeAccepting();
  void deliver();
  void sweep();
  void closeAll();
  // Out of the table (when in it), with the table's lock held; `open`:
  // the socket stays open, so out of the epoll set too (closing a socket
  // takes it out of the set, unless a process started meanwhile holds a
  // copy: the events of that copy name a connection no longer watched, and
  // are dropped).
  void unlist(HttpConnection* connection, bool open);
  int waitMs() const;

  const HttpListenerSettings settings_;
  const int listening_;
  const bool first_;
  HttpRequestHandler* const handler_;
  HttpWorkerPool* const pool_;
  HttpConnectionCensus* const census_;
  const QByteArray busy_;  // the answer of a connection refused
  int epoll_ = -1;
  int wake_ = -1;  // an eventfd: the mailbox has mail, or the loop stops
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  qint64 now_ = 0;
  quint64 round_ = 0;
  qint64 nextSweep_ = 0;
  qint64 nextCleanup_ = 0;
  qint64 resumeAccepting_ = 0;  // 0: accepting
  bool acceptFailed_ = false;   // said so since the last connection accepted

  // The connections open, and their sockets: changed on the loop's thread
  // under the lock, read by the census under it.
  std::mutex tableMutex_;
  std::vector<HttpConnection*> connections_;
  std::vector<HttpConnection*> ended_;  // closed, deleted after the round
  // The connections in the epoll set by their ids, which the events carry
  // (a connection's id is never used again): on the loop's thread only.
  std::unordered_map<quint64, HttpConnection*> watching_;
  // The connection startWatching() reads before it is in the epoll set.
  HttpConnection* starting_ = nullptr;
  // Refused connections waiting for their request head, by the ids their
  // events carry: on the loop's thread only.
  struct Refusal {
    int fd;
    qint64 deadline;  // ms on the loops' clock
    QByteArray tail = QByteArray();  // the last bytes read
    qint64 read = 0;
  };
  std::unordered_map<uint64_t, Refusal> refusals_;
  std::atomic<int> live_{0};
  std::atomic<uint64_t> reads_{0};    // written by the loop's thread only
  std::atomic<uint64_t> scanned_{0};  // likewise

  std::mutex mailMutex_;
  std::vector<HttpConnection*> mail_;
  std::vector<HttpConnection*> reading_;  // the mail taken, on the loop's thread
  // A connection handed over, not yet opened: the census may close it to
  // make room as it may a quiet connection of the table (it has sent
  // nothing yet), so it is always in the mailbox or in the table, never
  // between them.
  struct Incoming {
    int fd;
    sockaddr_storage peer;
    quint64 id;
    qint64 since;  // ms on the loops' clock
  };
  std::vector<Incoming> incomingMail_;    // handed over by other loops
  std::vector<Incoming> adopting_;        // those taken, on the loop's thread
  std::atomic<int> incoming_{0};          // handed over, not yet opened
  std::atomic<uint64_t> handedOver_{0};   // handed over since the start
};

}  // namespace httpkit
