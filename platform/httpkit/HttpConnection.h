// One client connection on a connection loop's thread. It reads request
// heads (and small bodies) as they arrive, without holding a thread, scans
// what arrives for the end of the head from where the last scan stopped and
// parses the head once, when its end has arrived (or it has reached
// maxRequestSize); it hands each complete request to a worker, and sends
// the reply the handler made, its body in bounded chunks as the client
// takes them. It keeps the connection while the client wants it: a new
// connection may stay silent for readTimeout, a request must arrive whole
// within readTimeout of its first byte, a kept connection may wait
// keepAliveTimeout for its next request, and a client may take nothing of
// a reply for readTimeout. Errors are answered with their status, after
// which the connection closes. Internal to the listener.
#pragma once

#include <QByteArray>
#include <QHostAddress>

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <optional>

#include "platform/httpkit/HttpConnectionCensus.h"
#include "platform/httpkit/HttpListenerSettings.h"
#include "platform/httpkit/HttpRequest.h"
#include "platform/httpkit/HttpRequestHead.h"
#include "platform/httpkit/HttpResponse.h"
#include "platform/httpkit/HttpWorkerPool.h"

struct sockaddr;

namespace httpkit {

class HttpBodySource;
class HttpConnectionLoop;
class HttpRequestHandler;

class HttpConnection final : public HttpJob {
 public:
  // Whether the connection may be closed to make room. Read and changed
  // across threads: the census moves kQuiet to kCondemned.
  enum Phase : int {
    kQuiet,      // waits for a request and holds none of it, or only closes
    kBusy,       // holds a request (or part of one), serves it, or replies
    kCondemned,  // closed to make room: it ends at its next event
  };

  HttpConnection(HttpConnectionLoop* loop, quint64 id, int fd, const sockaddr* peer);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  quint64 id() const { return id_; }
  int fd() const { return fd_; }
  // Its place in the loop's table.
  size_t slot() const { return slot_; }
  void setSlot(size_t slot) { slot_ = slot; }
  const HttpPeerKey& peerKey() const { return peerKey_; }
  // The bytes the client has sent that wait unread in the socket (-1 when
  // that cannot be told).
  int unread() const;

  // On the loop's thread.
  void onEvents(unsigned events);
  // The handler has answered; `failed` when it threw (then 500).
  void replied();
  // Closes when the deadline has passed.
  // Closes it when its deadline has passed; reads on when reading paused.
  void checkDeadline(qint64 now);
  // True while a worker holds the connection, up to the loop taking it back
  // from its mail: the loop leaves it alone.
  bool lent() const { return lent_.load(std::memory_order_acquire); }
  // Closes at once.
  void close() { finish(); }
  // True while a worker runs this connection's request.
  bool inService() const { return state_ == State::kInService; }
  bool closed() const { return state_ == State::kClosed; }

  // Any thread, for the census.
  Phase phase() const { return static_cast<Phase>(phase_.load(std::memory_order_acquire)); }
  qint64 quietSince() const { return lastActivity_.load(std::memory_order_relaxed); }
  // kQuiet to kCondemned; false when the connection is busy (or closing
  // already).
  bool condemn() {
    int quiet = kQuiet;
    return phase_.compare_exchange_strong(quiet, kCondemned, std::memory_order_acq_rel);
  }

  // HttpJob, on a worker's thread.
  void work() override;
  void done() override;

 private:
  enum class State { kWaiting, kInService, kSending, kClosing, kLingering, kClosed };

  bool receive();  // false once the connection has ended
  void process();
  // Where the head ends (one past its closing empty line), 0 while its end
  // has not arrived, or -1 when what arrived cannot be a head.
  qint64 scanHead();
  qint64 scanFurther();  // scanHead() past what it has scanned
  void dispatch(RequestHead&& head, qint64 headBytes, qint64 total);
  void send(const HttpResponse& response, bool headOnly, bool keepAlive, bool http10Client);
  // Makes what goes out of the reply.
  void prepare(const HttpResponse& response, bool headOnly, bool keepAlive, bool http10Client);
  // One write of what is left of the head and buffered body: the bytes
  // written, 0 when the socket takes none now, -1 when it failed.
  ssize_t writeSome();
  void flush();
  bool nextChunk();
  void replySent();
  void fail(int status, bool headOnly);
  void startClosing();
  void onTimeout();
  void finish();
  void watch(bool read, bool write);
  void active();
  void arm(int ms);
  void disarm() { deadline_ = 0; }
  // Quiet again (waiting with nothing of a request); false when the census
  // condemned it meanwhile.
  bool becomeQuiet();
  // Forgets the request and reply just sent.
  void dropReply();
  bool becomeBusy();

  HttpConnectionLoop* const loop_;
  const HttpListenerSettings& settings_;
  const quint64 id_;
  int fd_ = -1;
  const HttpPeerKey peerKey_;
  QHostAddress peer_;
  State state_ = State::kWaiting;
  std::atomic<int> phase_{kQuiet};
  std::atomic<qint64> lastActivity_{0};
  qint64 deadline_ = 0;  // 0: none
  size_t slot_ = 0;
  unsigned watched_ = 0;  // the events the loop waits for
  std::atomic<bool> registered_{true};  // in the loop's epoll set; cleared by the loop only
  std::atomic<bool> lent_{false};

  QByteArray input_;
  qint64 scanned_ = 0;       // input bytes scanned for the end of the head
  qint64 scanResult_ = 0;    // what scanHead() found, once it found the end or a fault
  bool lineBegun_ = false;   // a byte other than the empty lines before the request line was scanned
  bool firstLineSeen_ = false;
  int reads_ = 0;        // reads of the request that is arriving
  qint64 resumeAt_ = 0;  // when reading paused: when it goes on
  std::optional<RequestHead> head_;  // parsed, while its body arrives
  qint64 needed_ = 0;  // with a head: the bytes of head and body together

  // The request in service, and the handler's answer.
  std::optional<HttpRequest> request_;
  HttpResponse response_;
  bool failed_ = false;
  bool prepared_ = false;     // the worker has made (and begun to send) the reply
  bool writeFailed_ = false;  // and the socket failed
  bool headOnly_ = false;
  bool keepAlive_ = false;
  bool http10Client_ = false;

  // What goes out: `head_` bytes of `output_` from `outputSent_` on, then
  // `body_`, then the rest of the body from `source_`, one chunk at a time.
  QByteArray output_;
  qint64 outputSent_ = 0;
  QByteArray body_;
  qint64 bodySent_ = 0;
  std::shared_ptr<HttpBodySource> source_;
  qint64 sourceLeft_ = 0;
};

}  // namespace httpkit
