#include "platform/httpkit/HttpConnection.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "platform/httpkit/HttpBodySource.h"
#include "platform/httpkit/HttpRequest.h"
#include "platform/httpkit/HttpRequestHead.h"
#include "platform/httpkit/HttpResponse.h"

namespace httpkit {

namespace {

// The most a connection reads from its socket at once.
constexpr qint64 kReadChunk = 64 * 1024;
// The size of the chunks a body source is read in: with the socket's own
// buffer, what a download holds in memory.
constexpr qint64 kBodyChunk = 64 * 1024;
// How long a closing connection waits for the client to take the reply and
// hang up, reading and dropping what it still sends.
constexpr int kLingerMs = 2000;

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

}  // namespace

HttpConnection::HttpConnection(const HttpListenerSettings& settings, quint64 id, Events events, QObject* parent)
    : QObject(parent), settings_(settings), id_(id), events_(std::move(events)) {
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, &HttpConnection::onTimeout);
  lastActivity_.start();
}

HttpConnection::~HttpConnection() {
  delete readNotifier_;
  delete writeNotifier_;
  if (fd_ >= 0) closeDescriptor(fd_);
}

void HttpConnection::closeDescriptor(qintptr descriptor) { ::close(static_cast<int>(descriptor)); }

bool HttpConnection::open(qintptr descriptor) {
  const int fd = static_cast<int>(descriptor);
  const int flags = ::fcntl(fd, F_GETFL);
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    closeDescriptor(descriptor);
    return false;
  }
  // Heads and bodies go out in separate writes: no waiting for the
  // client's acknowledgement in between.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  peer_.setAddress(reinterpret_cast<const sockaddr*>(&address));
  fd_ = descriptor;
  readNotifier_ = new QSocketNotifier(descriptor, QSocketNotifier::Read);
  connect(readNotifier_, &QSocketNotifier::activated, this, &HttpConnection::onReadable);
  writeNotifier_ = new QSocketNotifier(descriptor, QSocketNotifier::Write);
  writeNotifier_->setEnabled(false);
  connect(writeNotifier_, &QSocketNotifier::activated, this, &HttpConnection::onWritable);
  state_ = State::kWaiting;
  lastActivity_.start();
  arm(settings_.readTimeout);
  return true;
}

bool HttpConnection::waiting() const {
  return state_ == State::kWaiting || state_ == State::kClosing || state_ == State::kLingering;
}

void HttpConnection::onReadable() {
  if (state_ == State::kClosed) return;
  if (!receive()) return;
  if (state_ == State::kWaiting) process();
}

bool HttpConnection::receive() {
  const bool dropping = state_ == State::kClosing || state_ == State::kLingering;
  const qint64 room = dropping ? kReadChunk : qMin<qint64>(kReadChunk, settings_.maxRequestSize - input_.size());
  if (room <= 0) {
    readNotifier_->setEnabled(false);  // the head reader decides on what it has
    return true;
  }
  char buffer[kReadChunk];
  const ssize_t n = ::recv(static_cast<int>(fd_), buffer, static_cast<size_t>(room), 0);
  if (n < 0 && WouldBlock(errno)) return true;
  if (n <= 0) {
    // The client hung up (or the connection broke): nothing more can come.
    finish();
    return false;
  }
  lastActivity_.start();
  if (dropping) return true;
  // The first byte of a request starts its deadline.
  if (input_.isEmpty()) arm(settings_.readTimeout);
  input_.append(buffer, static_cast<int>(n));
  return true;
}

void HttpConnection::process() {
  const int limit = settings_.maxRequestSize;
  if (input_.isEmpty()) return;
  if (needed_ > 0) {
    if (input_.size() < needed_) return;  // the body is still arriving
  } else if (parsedSize_ > 0 && input_.size() < limit && input_.indexOf('\n', parsedSize_) < 0) {
    return;  // the head is read again only once a line may have ended
  }
  const std::string_view bytes(input_.constData(), static_cast<size_t>(input_.size()));
  RequestHead head = ParseRequestHead(bytes, static_cast<size_t>(limit));
  if (head.state == HeadState::kIncomplete) {
    parsedSize_ = input_.size();
    return;
  }
  if (head.state == HeadState::kInvalid) return fail(head.errorStatus, false);
  const bool headOnly = head.method == "HEAD";
  if (head.method != "GET" && !headOnly) return fail(405, false);
  // Requests carry no body here; one in chunks cannot be measured up front.
  if (head.hasTransferEncoding) return fail(501, headOnly);
  const auto headBytes = static_cast<qint64>(head.headBytes);
  if (head.contentLength > static_cast<uint64_t>(limit - headBytes)) return fail(413, headOnly);
  const qint64 total = headBytes + static_cast<qint64>(head.contentLength);
  if (input_.size() < total) {
    needed_ = total;
    return;
  }
  QByteArray body = input_.mid(static_cast<int>(headBytes), static_cast<int>(head.contentLength));
  input_.remove(0, static_cast<int>(total));
  parsedSize_ = 0;
  needed_ = 0;
  headOnly_ = headOnly;
  keepAlive_ = head.keepAlive;
  http10Client_ = head.versionMinor == 0;
  // What the client sends meanwhile waits in the socket.
  state_ = State::kInService;
  readNotifier_->setEnabled(false);
  timer_.stop();
  events_.request(this, HttpRequest(std::move(head), std::move(body), peer_));
}

void HttpConnection::reply(const HttpResponse& response, bool failed) {
  if (state_ != State::kInService) return;
  if (failed) {
    qWarning("HttpListener: the request handler failed; answered 500");
    return fail(500, headOnly_);
  }
  keepAlive_ = keepAlive_ && !response.closeRequested();
  state_ = keepAlive_ ? State::kSending : State::kClosing;
  send(response, headOnly_, keepAlive_, http10Client_);
}

void HttpConnection::refuse(int status) {
  if (state_ == State::kInService) fail(status, headOnly_);
}

void HttpConnection::send(const HttpResponse& response, bool headOnly, bool keepAlive, bool http10Client) {
  output_ = response.wireHead(keepAlive, http10Client);
  outputSent_ = 0;
  queued_.clear();
  source_.reset();
  sourceLeft_ = 0;
  if (!headOnly && response.hasBody()) {
    if (response.bodySource()) {
      source_ = response.bodySource();
      sourceLeft_ = source_->size();
    } else if (response.getBody().size() <= kBodyChunk) {
      output_ += response.getBody();
    } else {
      queued_ = response.getBody();  // shares the response's bytes
    }
  }
  arm(settings_.readTimeout);
  flush();
}

void HttpConnection::onWritable() {
  if (state_ == State::kClosed) return;
  flush();
}

void HttpConnection::flush() {
  for (;;) {
    while (outputSent_ < output_.size()) {
      const ssize_t n = ::send(static_cast<int>(fd_), output_.constData() + outputSent_,
                               static_cast<size_t>(output_.size() - outputSent_), MSG_NOSIGNAL);
      if (n < 0 && WouldBlock(errno)) {
        writeNotifier_->setEnabled(true);
        return;
      }
      if (n <= 0) return finish();
      outputSent_ += n;
      lastActivity_.start();
      arm(settings_.readTimeout);
    }
    if (!nextChunk()) break;
  }
  if (state_ == State::kClosed) return;
  writeNotifier_->setEnabled(false);
  replySent();
}

bool HttpConnection::nextChunk() {
  outputSent_ = 0;
  if (!queued_.isEmpty()) {
    output_ = queued_;
    queued_.clear();
    return true;
  }
  if (sourceLeft_ <= 0) {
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
  output_.clear();
  outputSent_ = 0;
  if (state_ == State::kClosing) {
    // The reply is out: stop sending and wait a little for the client to
    // hang up, so that what it still sends does not reset the connection
    // before it has read the reply.
    state_ = State::kLingering;
    ::shutdown(static_cast<int>(fd_), SHUT_WR);
    readNotifier_->setEnabled(true);
    arm(qMin(settings_.readTimeout, kLingerMs));
    return;
  }
  if (state_ != State::kSending) return;
  state_ = State::kWaiting;
  readNotifier_->setEnabled(true);
  // A request the client sent meanwhile has its deadline from now.
  arm(input_.isEmpty() ? settings_.keepAliveTimeout : settings_.readTimeout);
  process();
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
  parsedSize_ = 0;
  needed_ = 0;
  // Reading on drops whatever the client still sends.
  readNotifier_->setEnabled(true);
}

void HttpConnection::onTimeout() {
  if (state_ != State::kInService) finish();
}

void HttpConnection::close() { finish(); }

void HttpConnection::finish() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  timer_.stop();
  delete readNotifier_;
  readNotifier_ = nullptr;
  delete writeNotifier_;
  writeNotifier_ = nullptr;
  closeDescriptor(fd_);
  fd_ = -1;
  input_.clear();
  output_.clear();
  queued_.clear();
  source_.reset();
  if (events_.ended) events_.ended(this);
}

}  // namespace httpkit
