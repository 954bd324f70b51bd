#include "platform/httpkit/HttpConnection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <string_view>
#include <thread>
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
// The reads a request may take at once; a request that arrives in more
// pieces is read at most once every kPausedReadMs from then on, so that a
// client that sends it a few bytes at a time costs the loop little.
constexpr int kQuickReads = 8;
constexpr int kPausedReadMs = 50;
// How long a closing connection waits for the client to take the reply and
// hang up, reading and dropping what it still sends.
constexpr int kLingerMs = 2000;

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

// A byte no line of a head may hold (CR is checked apart: only before LF).
bool IsForbiddenControl(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t' && c != '\r' && c != '\n') || u == 0x7F;
}

}  // namespace

HttpConnection::HttpConnection(HttpConnectionLoop* loop, quint64 id, int fd, const sockaddr* peer)
    : loop_(loop), settings_(loop->settings()), id_(id), fd_(fd), peerKey_(HttpPeerKey::of(peer)) {
  // Heads and bodies go out in separate writes: no waiting for the
  // client's acknowledgement in between.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // A bounded send buffer: a client that takes nothing pins no more of the
  // kernel's memory than this (the kernel doubles it for its bookkeeping).
  if (settings_.sendBufferSize > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &settings_.sendBufferSize, sizeof settings_.sendBufferSize);
  peer_.setAddress(peer);
  watched_ = EPOLLIN;
  active();
  arm(settings_.readTimeout);
}

HttpConnection::~HttpConnection() = default;

int HttpConnection::unread() const {
  int waiting = 0;
  return ::ioctl(fd_, FIONREAD, &waiting) == 0 ? waiting : -1;
}

void HttpConnection::active() { lastActivity_.store(loop_->now(), std::memory_order_relaxed); }

void HttpConnection::arm(int ms) { deadline_ = loop_->now() + ms; }

bool HttpConnection::becomeBusy() {
  int quiet = kQuiet;
  return phase_.compare_exchange_strong(quiet, kBusy, std::memory_order_acq_rel) || quiet == kBusy;
}

bool HttpConnection::becomeQuiet() {
  int busy = kBusy;
  return phase_.compare_exchange_strong(busy, kQuiet, std::memory_order_acq_rel) || busy == kQuiet;
}

void HttpConnection::watch(bool read, bool write) {
  const unsigned events = (read ? EPOLLIN : 0u) | (write ? EPOLLOUT : 0u);
  if (events == watched_ || !registered_.load(std::memory_order_relaxed)) return;
  watched_ = events;
  loop_->watch(this, events);
}

void HttpConnection::onEvents(unsigned events) {
  if (lent_.load(std::memory_order_acquire)) {
    // A worker has it. Only a hang-up or an error comes while the request
    // is in service: nothing is waited for until the reply, after which the
    // connection ends. Anything else comes in the instant the worker hands
    // it back, and comes again.
    if (events & (EPOLLHUP | EPOLLERR)) {
      loop_->forget(this);
      registered_.store(false, std::memory_order_release);
    } else {
      std::this_thread::yield();
    }
    return;
  }
  if (state_ == State::kClosed) return;
  if (phase() == kCondemned) return finish();
  if (state_ == State::kInService) {
    if (events & (EPOLLHUP | EPOLLERR)) {
      loop_->forget(this);
      registered_.store(false, std::memory_order_release);
    }
    return;
  }
  if ((events & EPOLLOUT) && (watched_ & EPOLLOUT)) {
    flush();
    if (state_ == State::kClosed) return;
  }
  if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
    if (!(watched_ & EPOLLIN)) {
      if (events & (EPOLLHUP | EPOLLERR)) finish();
      return;
    }
    const bool waiting = state_ == State::kWaiting;
    if (waiting && input_.isEmpty() && !becomeBusy()) return finish();
    if (!receive()) return;
    if (state_ != State::kWaiting) return;
    if (input_.isEmpty()) {
      if (!becomeQuiet()) finish();
      return;
    }
    process();
    if (state_ == State::kWaiting && !input_.isEmpty() && ++reads_ > kQuickReads && (watched_ & EPOLLIN)) {
      watch(false, false);
      resumeAt_ = loop_->now() + kPausedReadMs;
    }
  }
}

void HttpConnection::checkDeadline(qint64 now) {
  if (lent()) return;
  if (deadline_ && now >= deadline_) return onTimeout();
  if (resumeAt_ && now >= resumeAt_) {
    resumeAt_ = 0;
    if (state_ == State::kWaiting) watch(true, false);
  }
}

bool HttpConnection::receive() {
  const bool dropping = state_ == State::kClosing || state_ == State::kLingering;
  const qint64 room = dropping ? kReadChunk : qMin<qint64>(kReadChunk, settings_.maxRequestSize - input_.size());
  if (room <= 0) {
    watch(false, watched_ & EPOLLOUT);  // the head reader decides on what it has
    return true;
  }
  char buffer[kReadChunk];
  const ssize_t n = ::recv(fd_, buffer, static_cast<size_t>(room), 0);
  if (n < 0 && WouldBlock(errno)) return true;
  if (n <= 0) {
    // The client hung up (or the connection broke): nothing more can come.
    finish();
    return false;
  }
  active();
  if (dropping) return true;
  // The first byte of a request starts its deadline.
  if (input_.isEmpty()) arm(settings_.readTimeout);
  input_.append(buffer, static_cast<int>(n));
  return true;
}

qint64 HttpConnection::scanHead() {
  if (scanResult_ != 0) return scanResult_;
  scanResult_ = scanFurther();
  return scanResult_;
}

qint64 HttpConnection::scanFurther() {
  const char* d = input_.constData();
  const qint64 size = input_.size();
  for (qint64 i = scanned_; i < size; ++i) {
    const char c = d[i];
    if (c == '\n') {
      if (!lineBegun_) continue;  // an empty line before the request line
      if (d[i - 1] == '\n' || (d[i - 1] == '\r' && i >= 2 && d[i - 2] == '\n')) {
        scanned_ = i + 1;
        return i + 1;
      }
      if (!firstLineSeen_) {
        // The request line is read once on its own, so that one a server
        // cannot take is refused without waiting for the rest.
        firstLineSeen_ = true;
        const std::string_view line(d, static_cast<size_t>(i + 1));
        if (ParseRequestHead(line, static_cast<size_t>(settings_.maxRequestSize)).state == HeadState::kInvalid) {
          scanned_ = i + 1;
          return -1;
        }
      }
    } else if (c == '\r') {
      if (i + 1 == size) {
        scanned_ = i;  // looked at again with the byte after it
        return 0;
      }
      if (d[i + 1] != '\n') return -1;
    } else {
      if (IsForbiddenControl(c)) return -1;
      lineBegun_ = true;
    }
  }
  scanned_ = size;
  return 0;
}

void HttpConnection::process() {
  const int limit = settings_.maxRequestSize;
  if (input_.isEmpty()) return;
  if (!head_) {
    const qint64 end = scanHead();
    if (end == 0 && input_.size() < limit) return;  // the head is still arriving
    const std::string_view bytes(input_.constData(), static_cast<size_t>(end > 0 ? end : input_.size()));
    RequestHead head = ParseRequestHead(bytes, static_cast<size_t>(limit));
    if (head.state == HeadState::kInvalid) return fail(head.errorStatus, false);
    if (head.state != HeadState::kComplete) return fail(400, false);
    const bool headOnly = head.method == "HEAD";
    if (head.method != "GET" && !headOnly) return fail(405, false);
    // Requests carry no body here; one in chunks cannot be measured up front.
    if (head.hasTransferEncoding) return fail(501, headOnly);
    const auto headBytes = static_cast<qint64>(head.headBytes);
    if (head.contentLength > static_cast<uint64_t>(limit - headBytes)) return fail(413, headOnly);
    needed_ = headBytes + static_cast<qint64>(head.contentLength);
    head_.emplace(std::move(head));
  }
  if (input_.size() < needed_) return;  // the body is still arriving
  const auto headBytes = static_cast<qint64>(head_->headBytes);
  const qint64 total = needed_;
  RequestHead head = std::move(*head_);
  dispatch(std::move(head), headBytes, total);
}

void HttpConnection::dispatch(RequestHead&& head, qint64 headBytes, qint64 total) {
  QByteArray body;
  if (total > headBytes) body = input_.mid(static_cast<int>(headBytes), static_cast<int>(total - headBytes));
  input_.remove(0, static_cast<int>(total));
  reads_ = 0;
  scanned_ = 0;
  scanResult_ = 0;
  lineBegun_ = false;
  firstLineSeen_ = false;
  head_.reset();
  needed_ = 0;
  headOnly_ = head.method == "HEAD";
  keepAlive_ = head.keepAlive;
  http10Client_ = head.versionMinor == 0;
  // What the client sends meanwhile waits in the socket.
  state_ = State::kInService;
  watch(false, false);
  disarm();
  request_.emplace(std::move(head), std::move(body), peer_);
  response_ = HttpResponse();
  failed_ = false;
  lent_.store(true, std::memory_order_release);
  if (loop_->pool()->run(this)) return;
  lent_.store(false, std::memory_order_release);
  loop_->census()->countRefused();
  request_.reset();
  fail(503, headOnly_);
}

void HttpConnection::work() {
  try {
    loop_->handler()->service(*request_, response_);
  } catch (...) {
    failed_ = true;
  }
}

void HttpConnection::done() {
  // The reply goes out from here as far as the socket takes it at once,
  // so that the client has it without waiting for the loop; the loop sends
  // the rest and keeps the connection. When it went out whole, the
  // connection goes straight back to waiting on the loop: a thread that
  // waited here for the client's next request would have to be woken by
  // it, which costs the client more than the loop's wake-up, as a busy loop
  // takes a request without one. A body source is read on the loop only.
  if (!failed_ && !response_.bodySource() && registered_.load(std::memory_order_acquire)) {
    keepAlive_ = keepAlive_ && !response_.closeRequested();
    prepare(response_, headOnly_, keepAlive_, http10Client_);
    prepared_ = true;
    const ssize_t n = writeSome();
    writeFailed_ = n < 0;
    if (n > 0 && outputSent_ == output_.size() && bodySent_ == body_.size() && (input_.isEmpty() || !keepAlive_)) {
      // Out whole: forget it and hand the connection back, lingering when
      // it ends.
      dropReply();
      const qint64 now = HttpConnectionLoop::clockMs();
      lastActivity_.store(now, std::memory_order_relaxed);
      if (keepAlive_) {
        state_ = State::kWaiting;
        deadline_ = now + settings_.keepAliveTimeout;
      } else {
        const bool sentMore = !input_.isEmpty() || unread() != 0;
        input_.clear();
        state_ = State::kLingering;
        ::shutdown(fd_, SHUT_WR);
        deadline_ = now + qMin(settings_.readTimeout, kLingerMs);
        if (!sentMore) {
          // The client asked for the close and sent nothing after its
          // request: it has all it waits for, and the loop closes the
          // connection at once rather than waiting for its hang-up. One
          // that sent more lingers, so that closing on what it sent cannot
          // reset the connection before it has read the reply.
          loop_->post(this);
          return;
        }
      }
      if (loop_->watchAgain(this, EPOLLIN)) {
        // From here on only the loop touches the connection.
        watched_ = EPOLLIN;
        becomeQuiet();
        lent_.store(false, std::memory_order_release);
        return;
      }
      // The client hung up meanwhile: the loop closes the connection.
    }
  }
  // Still lent: the loop leaves it alone until it takes the mail.
  loop_->post(this);
}

void HttpConnection::replied() {
  lent_.store(false, std::memory_order_release);
  request_.reset();
  // The client is gone, or has its whole reply and is to be closed.
  if (!registered_.load(std::memory_order_acquire) || state_ == State::kLingering) return finish();
  if (state_ != State::kInService) return;
  if (failed_) {
    qWarning("HttpListener: the request handler failed; answered 500");
    response_ = HttpResponse();
    return fail(500, headOnly_);
  }
  const bool prepared = prepared_;
  prepared_ = false;
  if (!prepared) keepAlive_ = keepAlive_ && !response_.closeRequested();
  state_ = keepAlive_ ? State::kSending : State::kClosing;
  if (!prepared) return send(response_, headOnly_, keepAlive_, http10Client_);
  if (writeFailed_) return finish();
  active();
  arm(settings_.readTimeout);
  flush();
}

void HttpConnection::dropReply() {
  prepared_ = false;
  request_.reset();
  response_ = HttpResponse();
  output_.clear();
  body_.clear();
  outputSent_ = 0;
  bodySent_ = 0;
}

void HttpConnection::send(const HttpResponse& response, bool headOnly, bool keepAlive, bool http10Client) {
  prepare(response, headOnly, keepAlive, http10Client);
  arm(settings_.readTimeout);
  flush();
}

ssize_t HttpConnection::writeSome() {
  iovec parts[2];
  int count = 0;
  if (outputSent_ < output_.size())
    parts[count++] = {output_.data() + outputSent_, static_cast<size_t>(output_.size() - outputSent_)};
  if (bodySent_ < body_.size())
    parts[count++] = {const_cast<char*>(body_.constData()) + bodySent_, static_cast<size_t>(body_.size() - bodySent_)};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = static_cast<size_t>(count);
  const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
  if (n < 0) return WouldBlock(errno) ? 0 : -1;
  const qint64 fromOutput = qMin<qint64>(n, output_.size() - outputSent_);
  outputSent_ += fromOutput;
  bodySent_ += n - fromOutput;
  return n;
}

void HttpConnection::prepare(const HttpResponse& response, bool headOnly, bool keepAlive, bool http10Client) {
  output_ = response.wireHead(keepAlive, http10Client);
  outputSent_ = 0;
  body_.clear();
  bodySent_ = 0;
  source_.reset();
  sourceLeft_ = 0;
  if (!headOnly && response.hasBody()) {
    if (response.bodySource()) {
      source_ = response.bodySource();
      sourceLeft_ = source_->size();
    } else {
      body_ = response.getBody();  // shares the response's bytes
    }
  }
}

void HttpConnection::flush() {
  for (;;) {
    while (outputSent_ < output_.size() || bodySent_ < body_.size()) {
      const ssize_t n = writeSome();
      if (n == 0) {
        watch(state_ != State::kSending, true);
        return;
      }
      if (n < 0) return finish();
      // The client takes the reply: its deadline starts again.
      active();
      arm(settings_.readTimeout);
    }
    if (!nextChunk()) break;
  }
  if (state_ == State::kClosed) return;
  replySent();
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
    output_.clear();
    finish();
    return false;
  }
  output_.resize(static_cast<int>(n));
  sourceLeft_ -= n;
  return true;
}

void HttpConnection::replySent() {
  response_ = HttpResponse();
  if (state_ == State::kClosing) {
    // The reply is out: stop sending and wait a little for the client to
    // hang up, so that what it still sends does not reset the connection
    // before it has read the reply.
    state_ = State::kLingering;
    ::shutdown(fd_, SHUT_WR);
    watch(true, false);
    arm(qMin(settings_.readTimeout, kLingerMs));
    if (!becomeQuiet()) finish();
    return;
  }
  if (state_ != State::kSending) return;
  state_ = State::kWaiting;
  watch(true, false);
  if (!input_.isEmpty()) {
    // A request the client sent meanwhile has its deadline from now.
    arm(settings_.readTimeout);
    process();
    return;
  }
  arm(settings_.keepAliveTimeout);
  if (!becomeQuiet()) finish();
}

void HttpConnection::fail(int status, bool headOnly) {
  HttpResponse response;
  response.setStatus(status);
  response.setHeader("Content-Type", "text/plain");
  if (status == 405) response.setHeader("Allow", "GET, HEAD");
  response.write(QByteArray::number(status) + ' ' + HttpResponse::reasonPhrase(status) + '\n', true);
  startClosing();
  send(response, headOnly, false, false);
}

void HttpConnection::startClosing() {
  state_ = State::kClosing;
  input_.clear();
  scanned_ = 0;
  scanResult_ = 0;
  lineBegun_ = false;
  firstLineSeen_ = false;
  head_.reset();
  needed_ = 0;
  // Reading on drops whatever the client still sends.
  watch(true, watched_ & EPOLLOUT);
}

void HttpConnection::onTimeout() {
  if (state_ != State::kInService) finish();
}

void HttpConnection::finish() {
  if (state_ == State::kClosed) return;
  const bool serving = state_ == State::kInService;
  // The census no longer takes it for quiet.
  const bool condemned = phase_.exchange(kBusy, std::memory_order_acq_rel) == kCondemned;
  state_ = State::kClosed;
  disarm();
  input_.clear();
  output_.clear();
  body_.clear();
  source_.reset();
  loop_->ended(this, condemned, serving);
  fd_ = -1;
}

}  // namespace httpkit
