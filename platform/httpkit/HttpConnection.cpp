#include "platform/httpkit/HttpConnection.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "platform/httpkit/HttpBodySource.h"
#include "platform/httpkit/HttpConnectionLoop.h"
#include "platform/httpkit/HttpRequestHandler.h"

namespace httpkit {

namespace {

// The most a connection reads from its socket at once.
constexpr qint64 kReadChunk = 64 * 1024;
// The size of the chunks a body source is read in: with the socket's own
// buffer, what a download holds in memory.
constexpr qint64 kBodyChunk = 64 * 1024;
// The chunks of a body one turn of a connection sends at most (a client
// that takes them as fast as they come waits for the loop's next round).
constexpr int kChunksPerFlush = 16;
// The reads a request may take at once; a request that arrives in more
// pieces is read at most once every kPausedReadMs from then on, so that a
// client that sends it a few bytes at a time costs the loop little.
constexpr int kQuickReads = 8;
constexpr int kPausedReadMs = 50;
// How long a closing connection waits for the client to take the reply and
// hang up, reading and dropping what it still sends.
constexpr int kLingerMs = 2000;

// How often a full socket's send queue is looked at: the client's window
// opens in steps (a few KB, or tens of KB with a large receive buffer), and
// a step seen late shortens the time left for the next.
int ProbeMs(int readTimeout) { return std::clamp(readTimeout / 40, 20, 250); }
// The slowest reader waited for takes this many bytes each readTimeout
// (500 a second with the default 10 s); a reader of a full socket may take
// nothing for at most this many times readTimeout (150 s by default: a
// reader at 1,000 bytes a second with the kernel's default receive buffer
// takes 128 KB at once, and is then silent for about 130 s).
constexpr double kHeldPerTimeout = 5000;
constexpr qint64 kMostStallTimeouts = 15;

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// The reply to a request refused, or one whose handler failed.
HttpResponse ErrorReply(int status) {
  HttpResponse response;
  response.setStatus(status);
  response.setHeader("Content-Type", "text/plain");
  if (status == 405) response.setHeader("Allow", "GET, HEAD");
  response.write(QByteArray::number(status) + ' ' + HttpResponse::reasonPhrase(status) + '\n', true);
  return response;
}

}  // namespace

QByteArray HttpConnection::refusal(int status) {
  const HttpResponse reply = ErrorReply(status);
  return reply.wireHead(false, false) + reply.getBody();
}

HttpConnection::HttpConnection(HttpConnectionLoop* loop, quint64 id, int fd, const sockaddr* peer)
    : loop_(loop), settings_(loop->settings()), id_(id), fd_(fd), peerKey_(HttpPeerKey::of(peer)),
      reader_(static_cast<size_t>(loop->settings().maxRequestSize)) {
  // TCP_NODELAY and the send buffer's size come with the socket from the
  // listening one (HttpListener::listen): no system call per connection.
  peer_.setAddress(peer);
  watched_ = EPOLLIN;
  active();
  arm(settings_.readTimeout);
  loop_->born();
}

HttpConnection::~HttpConnection() { loop_->died(); }

int HttpConnection::unread() const {
  int waiting = 0;
  return ::ioctl(fd_, FIONREAD, &waiting) == 0 ? waiting : -1;
}

bool HttpConnection::sentMore(bool onLoop) const {
  if (!input_.isEmpty()) return true;
  if (onLoop && readRound_ == loop_->round() && !readFilled_) return false;
  return unread() != 0;
}

void HttpConnection::active() { lastActivity_.store(loop_->now(), std::memory_order_relaxed); }

void HttpConnection::arm(qint64 ms) { deadline_ = loop_->now() + ms; }

bool HttpConnection::condemn() {
  for (Stage s : {Stage::kIdle, Stage::kLingering}) {
    int expected = static_cast<int>(s);
    if (stage_.compare_exchange_strong(expected, static_cast<int>(Stage::kCondemned), std::memory_order_acq_rel))
      return true;
  }
  return false;
}

bool HttpConnection::leaveQuiet(Stage to) {
  int idle = static_cast<int>(Stage::kIdle);
  return stage_.compare_exchange_strong(idle, static_cast<int>(to), std::memory_order_acq_rel);
}

void HttpConnection::watch(bool read, bool write) {
  const unsigned events = (read ? EPOLLIN : 0u) | (write ? EPOLLOUT : 0u);
  if (events == watched_) return;
  watched_ = events;
  if (slot_ != kNoSlot) loop_->watch(this, events);
}

void HttpConnection::onEvents(unsigned events) {
  if (stage() == Stage::kCondemned) return end();
  if ((events & EPOLLOUT) && (watched_ & EPOLLOUT) && !flush()) return;
  if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR))) return;
  if (!(watched_ & EPOLLIN)) {
    // Not reading now (a kept connection's reply goes out, or reading
    // paused): only a hang-up counts.
    if (events & (EPOLLHUP | EPOLLERR)) end();
    return;
  }
  if (stage() == Stage::kIdle && !leaveQuiet(Stage::kReading)) return end();
  if (!receive()) return;
  if (stage() != Stage::kReading) return;  // closing: what came was dropped
  if (input_.isEmpty()) {
    // Nothing came after all.
    setStage(Stage::kIdle);
    return;
  }
  if (!process()) return;
  if (stage() == Stage::kReading && ++reads_ > kQuickReads && (watched_ & EPOLLIN)) {
    watch(false, false);
    resumeAt_ = loop_->now() + kPausedReadMs;
  }
}

qint64 HttpConnection::taken() const {
  int queued = 0;
  if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) return -1;
  return written_ - queued;
}

qint64 HttpConnection::stallAllowance() const {
  // The server sees what a reader took only when the reader's kernel opens
  // its window again, once the reader has read about all its kernel holds:
  // a steady reader is silent for as long as that takes at its rate, and
  // cannot be told from one that reads nothing meanwhile. It may take
  // nothing for as long as the most it took at once (its buffer, about)
  // takes at the slowest rate waited for, and for readTimeout at least.
  const qint64 least = settings_.readTimeout;
  const double ms = static_cast<double>(std::max(held_, burst_)) * static_cast<double>(least) / kHeldPerTimeout;
  const double most = static_cast<double>(kMostStallTimeouts * least);
  return static_cast<qint64>(std::clamp(ms, static_cast<double>(least), most));
}

bool HttpConnection::tookSome() {
  const qint64 now = taken();
  if (now < 0) return false;
  // Bytes of the replies before count for none.
  const qint64 more = now - std::max(taken_, replyWritten_);
  taken_ = now;
  if (more <= 0) return false;
  burst_ += more;
  return true;
}

void HttpConnection::checkDeadline(qint64 now) {
  const Stage stage = this->stage();
  if ((stage == Stage::kSending || stage == Stage::kClosing) && (watched_ & EPOLLOUT) &&
      (now >= nextProbe_ || (deadline_ && now >= deadline_))) {
    // The socket is full: what the client took since the last look is what
    // was written less what is still queued, however often the loop
    // refilled the queue meanwhile.
    nextProbe_ = now + ProbeMs(settings_.readTimeout);
    if (tookSome()) {
      active();
      arm(stallAllowance());
    } else {
      // Nothing taken since the last look: the client's kernel holds what
      // it took since the look before.
      held_ = std::max(held_, burst_);
      burst_ = 0;
    }
  }
  if (deadline_ && now >= deadline_) return end();
  if (resumeAt_ && now >= resumeAt_) {
    resumeAt_ = 0;
    if (stage == Stage::kReading) watch(true, false);
  }
}

bool HttpConnection::receive() {
  const Stage stage = this->stage();
  const bool dropping = stage == Stage::kClosing || stage == Stage::kLingering;
  const qint64 room = dropping ? kReadChunk : qMin<qint64>(kReadChunk, settings_.maxRequestSize - input_.size());
  if (room <= 0) {
    watch(false, watched_ & EPOLLOUT);  // the head reader decides on what it has
    return true;
  }
  char buffer[kReadChunk];
  const ssize_t n = ::recv(fd_, buffer, static_cast<size_t>(room), 0);
  if (!dropping) loop_->countRead();
  if (n < 0 && WouldBlock(errno)) return true;
  if (n <= 0) {
    // The client hung up (or the connection broke): nothing more can come.
    end();
    return false;
  }
  active();
  readRound_ = loop_->round();
  readFilled_ = n == room;
  if (dropping) return true;
  // The first byte of a request starts its deadline.
  if (input_.isEmpty()) arm(settings_.readTimeout);
  input_.append(buffer, static_cast<int>(n));
  return true;
}

bool HttpConnection::process() {
  // Requests answered on the loop go one after another, not one inside the
  // other: the next is read here once a reply has gone out whole.
  if (processing_) return true;
  processing_ = true;
  while (!input_.isEmpty() && stage() == Stage::kReading) {
    const int before = input_.size();
    if (!readRequest()) return false;
    if (input_.size() == before) break;  // the rest is still arriving
  }
  processing_ = false;
  return true;
}

bool HttpConnection::readRequest() {
  if (!head_) {
    const uint64_t before = reader_.scanned();
    const RequestHead& read = reader_.read(std::string_view(input_.constData(), static_cast<size_t>(input_.size())));
    loop_->countScanned(reader_.scanned() - before);
    if (read.state == HeadState::kIncomplete) return true;  // the head is still arriving
    headOnly_ = read.state == HeadState::kComplete && read.method == "HEAD";
    if (read.state == HeadState::kInvalid) return fail(read.errorStatus);
    if (read.method != "GET" && !headOnly_) return fail(405);
    // Requests carry no body here; one in chunks cannot be measured up front.
    if (read.hasTransferEncoding) return fail(501);
    const auto headBytes = static_cast<qint64>(read.headBytes);
    if (read.contentLength > static_cast<uint64_t>(settings_.maxRequestSize - headBytes)) return fail(413);
    needed_ = headBytes + static_cast<qint64>(read.contentLength);
    head_.emplace(read);
  }
  if (input_.size() < needed_) return true;  // the body is still arriving
  const auto headBytes = static_cast<qint64>(head_->headBytes);
  const qint64 total = needed_;
  RequestHead head = std::move(*head_);
  return dispatch(std::move(head), headBytes, total);
}

bool HttpConnection::dispatch(RequestHead&& head, qint64 headBytes, qint64 total) {
  QByteArray body;
  if (total > headBytes) body = input_.mid(static_cast<int>(headBytes), static_cast<int>(total - headBytes));
  input_.remove(0, static_cast<int>(total));
  forgetHead();
  mustLinger_ = false;
  keepAlive_ = head.keepAlive;
  http10Client_ = head.versionMinor == 0;
  disarm();
  const bool onLoop = loop_->handler()->servesOnLoop(head);
  request_.emplace(std::move(head), std::move(body), peer_);
  response_ = HttpResponse();
  failed_ = false;
  if (onLoop) {
    // Answered here and now: no thread hand-over.
    work();
    takeAnswer();
    setStage(next_);
    active();
    arm(settings_.readTimeout);
    return flush();
  }
  // Lent to a worker: what the client sends meanwhile waits in the socket.
  processing_ = false;
  setStage(Stage::kServing);
  loop_->lend(this);
  if (loop_->pool()->run(this)) return false;  // the worker holds it now
  setStage(Stage::kReading);
  if (!loop_->takeBack(this)) {
    end();
    return false;
  }
  loop_->census()->countRefused();
  request_.reset();
  return fail(503);
}

void HttpConnection::work() {
  try {
    loop_->handler()->service(*request_, response_);
  } catch (...) {
    failed_ = true;
  }
}

void HttpConnection::takeAnswer() {
  request_.reset();
  if (failed_) {
    qWarning("HttpListener: the request handler failed; answered 500");
    failed_ = false;
    response_ = ErrorReply(500);
    keepAlive_ = false;
  }
  keepAlive_ = keepAlive_ && !response_.closeRequested();
  next_ = keepAlive_ ? Stage::kSending : Stage::kClosing;
  prepare(keepAlive_);
}

void HttpConnection::done() {
  // The reply goes out from here as far as the socket takes it at once, so
  // that the client has it without waiting for the loop; the loop sends
  // the rest and keeps the connection.
  takeAnswer();
  const ssize_t n = writeSome();
  // The client is gone: the connection ends here, with all it holds.
  if (n < 0) return endOnWorker();
  // Quiet from here on, for the census, once the loop has taken it back.
  lastActivity_.store(HttpConnectionLoop::clockMs(), std::memory_order_relaxed);
  if (!keepAlive_ && !outputPending() && !source_ && closesAtOnce(false)) return endOnWorker();
  loop_->post(this);  // handed back: from here on only the loop touches it
}

void HttpConnection::resume() {
  setStage(next_);
  arm(settings_.readTimeout);
  watched_ = outputPending() || source_ ? EPOLLOUT : EPOLLIN;
  if (!loop_->takeBack(this)) return end();
  flush();
}

void HttpConnection::cancel() {
  // Never served: the pool stopped with it queued.
  endOnWorker();
}

void HttpConnection::prepare(bool keepAlive) {
  replyWritten_ = written_;
  held_ = 0;
  burst_ = 0;
  output_ = response_.wireHead(keepAlive, http10Client_);
  outputSent_ = 0;
  body_.clear();
  bodySent_ = 0;
  source_.reset();
  sourceLeft_ = 0;
  if (!headOnly_ && response_.hasBody()) {
    if (response_.bodySource()) {
      source_ = response_.bodySource();
      sourceLeft_ = source_->size();
    } else {
      body_ = response_.getBody();  // shares the response's bytes
    }
  }
  response_ = HttpResponse();
}

ssize_t HttpConnection::writeSome() {
  iovec parts[2];
  int count = 0;
  if (outputSent_ < output_.size())
    parts[count++] = {output_.data() + outputSent_, static_cast<size_t>(output_.size() - outputSent_)};
  if (bodySent_ < body_.size())
    parts[count++] = {const_cast<char*>(body_.constData()) + bodySent_, static_cast<size_t>(body_.size() - bodySent_)};
  if (count == 0) return 0;
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = static_cast<size_t>(count);
  const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
  if (n < 0) return WouldBlock(errno) ? 0 : -1;
  written_ += n;
  const qint64 fromOutput = qMin<qint64>(n, output_.size() - outputSent_);
  outputSent_ += fromOutput;
  bodySent_ += n - fromOutput;
  return n;
}

bool HttpConnection::flush() {
  for (int chunks = 0;; ++chunks) {
    while (outputPending()) {
      const ssize_t n = writeSome();
      if (n == 0) {
        // The socket is full: the client's progress is looked for in its
        // send queue from now on.
        watch(stage() != Stage::kSending, true);
        if (tookSome()) arm(stallAllowance());
        nextProbe_ = loop_->now() + ProbeMs(settings_.readTimeout);
        return true;
      }
      if (n < 0) {
        end();
        return false;
      }
      // The client takes the reply: its deadline starts again.
      active();
      arm(stallAllowance());
    }
    if (chunks == kChunksPerFlush && sourceLeft_ > 0) {
      // The loop's other connections first; the rest from the next round
      // on. A source that gives nothing thus never holds the loop: its
      // connection writes nothing and meets its deadline.
      watch(stage() != Stage::kSending, true);
      return true;
    }
    if (!nextChunk()) break;
  }
  if (stage() == Stage::kEnded) return false;
  return replySent();
}

bool HttpConnection::nextChunk() {
  outputSent_ = 0;
  body_.clear();
  bodySent_ = 0;
  if (sourceLeft_ <= 0) {
    output_.clear();
    source_.reset();
    return false;
  }
  const qint64 size = qMin(kBodyChunk, sourceLeft_);
  output_.resize(static_cast<int>(size));
  const qint64 n = source_->read(output_.data(), size);
  if (n <= 0) {
    // The source ended early: the client sees a short body.
    qWarning("HttpListener: a reply's body could not be read whole; the connection was closed");
    end();
    return false;
  }
  output_.resize(static_cast<int>(n));
  sourceLeft_ -= n;
  return true;
}

bool HttpConnection::replySent() {
  forgetRequest();
  if (stage() == Stage::kClosing) {
    if (closesAtOnce(true)) {
      end();
      return false;
    }
    linger();
    return true;
  }
  return awaitNext();
}

void HttpConnection::forgetRequest() {
  request_.reset();
  response_ = HttpResponse();
  output_.clear();
  outputSent_ = 0;
  body_.clear();
  bodySent_ = 0;
  source_.reset();
  sourceLeft_ = 0;
}

void HttpConnection::linger() {
  input_.clear();
  forgetHead();
  ::shutdown(fd_, SHUT_WR);
  watch(true, false);
  arm(qMin(settings_.readTimeout, kLingerMs));
  setStage(Stage::kLingering);
}

bool HttpConnection::awaitNext() {
  watch(true, false);
  if (!input_.isEmpty()) {
    // A request the client sent meanwhile has its deadline from now.
    setStage(Stage::kReading);
    arm(settings_.readTimeout);
    return process();
  }
  arm(settings_.keepAliveTimeout);
  setStage(Stage::kIdle);
  return true;
}

bool HttpConnection::fail(int status) {
  response_ = ErrorReply(status);
  // What the client still sends is read and dropped.
  mustLinger_ = true;
  input_.clear();
  forgetHead();
  setStage(Stage::kClosing);
  watch(true, watched_ & EPOLLOUT);
  http10Client_ = false;
  prepare(false);
  arm(settings_.readTimeout);
  return flush();
}

void HttpConnection::forgetHead() {
  reader_.reset();
  head_.reset();
  needed_ = 0;
  reads_ = 0;
}

void HttpConnection::release() {
  disarm();
  input_.clear();
  forgetHead();
  forgetRequest();
}

void HttpConnection::end() {
  if (stage() == Stage::kEnded) return;
  // The census no longer takes it for quiet.
  const bool condemned =
      static_cast<Stage>(stage_.exchange(static_cast<int>(Stage::kEnded), std::memory_order_acq_rel)) ==
      Stage::kCondemned;
  release();
  loop_->ended(this, condemned);
  fd_ = -1;
}

void HttpConnection::endOnWorker() {
  setStage(Stage::kEnded);
  release();
  // Out of the loop's epoll set since it was lent.
  ::close(fd_);
  fd_ = -1;
  loop_->census()->left(peerKey_, false);
  delete this;
}

}  // namespace httpkit
