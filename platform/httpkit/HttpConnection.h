// One client connection. It belongs to one thread at a time: its loop's,
// while it reads request heads (and small bodies) as they arrive and sends
// replies in bounded chunks as the client takes them; or, while a request's
// handler runs, the one worker that serves it, to which the loop lends it
// whole (out of the loop's table and epoll set) and which hands it back
// through the loop's mailbox; a request the handler serves on the loop
// (a tile read from an open file, say) never leaves it. Whoever holds it
// when it ends frees it there
// and then, with its request, reply and body source. Each request head is
// read by a resumable head reader that goes on from where the last read
// stopped. It keeps the connection while the client wants it: a new
// connection may stay silent for readTimeout, a request must arrive whole
// within readTimeout of its first byte, a kept connection may wait
// keepAliveTimeout for its next request, and a client may take nothing of a
// reply for readTimeout (what it has taken is the bytes written less those
// still in the socket's send queue, whether or not the server could write
// meanwhile), or longer when what it took at once would take longer to read
// at the slowest rate waited for (500 bytes a second with the default 10 s;
// six times readTimeout at most). Errors are
// answered with their status, after which the connection closes. Internal
// to the listener.
#pragma once

#include <QByteArray>
#include <QHostAddress>

#include <sys/types.h>

#include <atomic>
#include <cstddef>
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
  // Where the connection is, and so who holds it: a worker in kServing
  // (from the loop's lending it up to the loop's taking it back from its
  // mail), its loop in every other stage. Read across threads: the census
  // moves a quiet stage (kIdle, kLingering) to kCondemned.
  enum class Stage : int {
    kIdle,       // waits for a request and holds none of it (quiet)
    kReading,    // a request is arriving
    kServing,    // lent to a worker, which runs the handler and begins the reply
    kSending,    // the reply goes out; the connection is kept after it
    kClosing,    // the reply goes out; the connection closes after it
    kLingering,  // the reply is out; waits a little for the client's hang-up (quiet)
    kCondemned,  // closed to make room: the loop ends it at its next event
    kEnded,      // closed and freed (its object goes at the end of the loop's round)
  };
  static constexpr size_t kNoSlot = static_cast<size_t>(-1);

  HttpConnection(HttpConnectionLoop* loop, quint64 id, int fd, const sockaddr* peer);
  // The whole wire form of the error reply of `status` that closes its
  // connection.
  static QByteArray refusal(int status);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  quint64 id() const { return id_; }
  int fd() const { return fd_; }
  // Its place in the loop's table; kNoSlot while out of it.
  size_t slot() const { return slot_; }
  void setSlot(size_t slot) { slot_ = slot; }
  // The events its loop is to wait for once it enters the epoll set.
  unsigned watched() const { return watched_; }
  const HttpPeerKey& peerKey() const { return peerKey_; }
  // The bytes the client has sent that wait unread in the socket (-1 when
  // that cannot be told).
  int unread() const;

  // On the loop's thread, while the loop holds it.
  void onEvents(unsigned events);
  // The loop has taken it back from the worker that served its request:
  // the rest of the reply goes out from here.
  void resume();
  // Ends it when its deadline has passed; reads on when reading paused.
  void checkDeadline(qint64 now);
  // Ends it at once.
  void close() { end(); }

  // Any thread, for the census.
  Stage stage() const { return static_cast<Stage>(stage_.load(std::memory_order_acquire)); }
  bool quiet() const {
    const Stage s = stage();
    return s == Stage::kIdle || s == Stage::kLingering;
  }
  qint64 quietSince() const { return lastActivity_.load(std::memory_order_relaxed); }
  // A quiet stage to kCondemned; false when the connection is not quiet.
  bool condemn();

  // HttpJob, on the worker's thread (cancel(): on the thread that stops
  // the pool, the connection still queued).
  void work() override;
  void done() override;
  void cancel() override;

 private:
  void setStage(Stage stage) { stage_.store(static_cast<int>(stage), std::memory_order_release); }
  // From kIdle to `to`; false when the census condemned it meanwhile.
  bool leaveQuiet(Stage to);

  // Those returning bool: false once the connection has ended or gone to
  // a worker, after which the caller leaves it alone.
  bool receive();
  // Reads and answers the requests that have arrived whole.
  bool process();
  // One request: false as for process().
  bool readRequest();
  bool dispatch(RequestHead&& head, qint64 headBytes, qint64 total);
  // The handler's answer made into what goes out: the keep-alive decision
  // and, when the handler threw, 500.
  void takeAnswer();
  // Makes what goes out of `response_`.
  void prepare(bool keepAlive);
  // One write of what is left of the head and buffered body: the bytes
  // written, 0 when the socket takes none now, -1 when it failed.
  ssize_t writeSome();
  bool outputPending() const { return outputSent_ < output_.size() || bodySent_ < body_.size(); }
  // Sends on.
  bool flush();
  bool nextChunk();
  bool replySent();
  // The reply to a request this listener refuses (or could not serve),
  // after which the connection closes.
  bool fail(int status);
  // Drops what the connection holds of a request and its reply.
  void forgetRequest();
  // The head reader starts again, for the next request.
  void forgetHead();
  // Stops sending and waits a little for the client to hang up, so that
  // what it still sends does not reset the connection before it has read
  // the reply.
  void linger();
  // Waits for the client's next request, or reads the one it has begun.
  bool awaitNext();
  // Whether the client sent more than the request just answered. Asked on
  // the loop in the round that read the request, a read that did not fill
  // its buffer says so without a system call: only bytes that came in the
  // moments since are missed, as a client that asked for the connection to
  // close sends none.
  bool sentMore(bool onLoop) const;
  // A reply out whole that closes the connection: when the client sent
  // nothing after its request it has all it waits for, and the connection
  // ends at once rather than waiting for its hang-up. One that sent more,
  // or whose request was refused, lingers, so that closing on what it sent
  // cannot reset the connection before it has read the reply.
  bool closesAtOnce(bool onLoop) const { return !mustLinger_ && !sentMore(onLoop); }
  // Whether the client has taken bytes since the last look.
  bool tookSome();
  // How long (ms) the client may take nothing of the reply from now: as
  // long as the most it took at once takes at the slowest rate waited
  // for, from readTimeout to six times readTimeout.
  qint64 stallAllowance() const;
  // The bytes written that have left the socket's send queue; -1 when that
  // cannot be told.
  qint64 taken() const;
  void end();
  // Ends it on the worker that holds it: closed and deleted.
  void endOnWorker();
  void release();  // frees what it holds and its socket
  void watch(bool read, bool write);
  void active();
  void arm(qint64 ms);
  void disarm() { deadline_ = 0; }

  HttpConnectionLoop* const loop_;
  const HttpListenerSettings& settings_;
  const quint64 id_;
  int fd_ = -1;
  const HttpPeerKey peerKey_;
  QHostAddress peer_;
  std::atomic<int> stage_{static_cast<int>(Stage::kIdle)};
  // What a worker hands back: kSending or kClosing.
  Stage next_ = Stage::kSending;
  std::atomic<qint64> lastActivity_{0};
  qint64 deadline_ = 0;  // 0: none
  size_t slot_ = kNoSlot;
  unsigned watched_ = 0;  // the events the loop waits for
  qint64 written_ = 0;     // bytes written to the socket
  qint64 taken_ = 0;       // of these, those out of the send queue at the last look
  qint64 replyWritten_ = 0;  // written before the reply in hand
  qint64 burst_ = 0;       // taken of the reply in hand since the last look that found nothing taken
  qint64 held_ = 0;        // the most taken of it between two such looks
  qint64 nextProbe_ = 0;   // when the send queue is looked at next

  QByteArray input_;
  RequestHeadReader reader_;
  bool processing_ = false;  // process() reads on: a reply sent whole leaves the next request to it
  int reads_ = 0;        // reads of the request that is arriving
  qint64 resumeAt_ = 0;  // when reading paused: when it goes on
  std::optional<RequestHead> head_;  // read, while its body arrives
  qint64 needed_ = 0;  // with a head: the bytes of head and body together

  // The request in service, and the handler's answer.
  std::optional<HttpRequest> request_;
  HttpResponse response_;
  bool failed_ = false;
  bool mustLinger_ = false;  // refused: lingers after its reply
  quint64 readRound_ = 0;    // the loop's round of the last read that took bytes
  bool readFilled_ = false;  // that read filled its buffer: more may wait
  bool headOnly_ = false;
  bool keepAlive_ = false;
  bool http10Client_ = false;

  // What goes out: `output_` from `outputSent_` on, then `body_`, then the
  // rest of the body from `source_`, one chunk at a time.
  QByteArray output_;
  qint64 outputSent_ = 0;
  QByteArray body_;
  qint64 bodySent_ = 0;
  std::shared_ptr<HttpBodySource> source_;
  qint64 sourceLeft_ = 0;
};

}  // namespace httpkit
