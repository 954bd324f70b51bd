#include "platform/httpkit/HttpConnection.h"

#include <QTcpSocket>

#include <string_view>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "platform/httpkit/HttpRequest.h"
#include "platform/httpkit/HttpRequestHandler.h"
#include "platform/httpkit/HttpRequestHead.h"
#include "platform/httpkit/HttpResponse.h"

namespace httpkit {

namespace {

// What Qt buffers from the socket beyond what the connection has taken: a
// client that sends faster than it is served is held back by TCP.
constexpr qint64 kSocketReadBuffer = 64 * 1024;
// How long a closing connection waits for the client to take the reply and
// hang up, reading and dropping what it still sends.
constexpr int kLingerMs = 2000;

void ShutdownSending(qintptr descriptor) {
#ifdef _WIN32
  ::shutdown(static_cast<SOCKET>(descriptor), SD_SEND);
#else
  ::shutdown(static_cast<int>(descriptor), SHUT_WR);
#endif
}

}  // namespace

HttpConnection::HttpConnection(const HttpListenerSettings& settings, HttpRequestHandler* handler, IdleCallback onIdle,
                               QObject* parent)
    : QObject(parent), settings_(settings), handler_(handler), onIdle_(std::move(onIdle)) {
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, &HttpConnection::finish);
}

HttpConnection::~HttpConnection() {
  const qintptr waiting = pending_.exchange(-1);
  if (waiting >= 0) closeDescriptor(waiting);
  if (socket_) {
    socket_->disconnect(this);
    socket_->abort();
  }
}

void HttpConnection::closeDescriptor(qintptr descriptor) {
#ifdef _WIN32
  ::closesocket(static_cast<SOCKET>(descriptor));
#else
  ::close(static_cast<int>(descriptor));
#endif
}

void HttpConnection::post(qintptr descriptor) {
  pending_.store(descriptor);
  QMetaObject::invokeMethod(
      this,
      [this] {
        const qintptr descriptor = pending_.exchange(-1);
        if (descriptor >= 0) serve(descriptor);
      },
      Qt::QueuedConnection);
}

bool HttpConnection::open(qintptr descriptor) {
  socket_ = new QTcpSocket(this);
  if (!socket_->setSocketDescriptor(descriptor)) {
    closeDescriptor(descriptor);
    delete socket_;
    socket_ = nullptr;
    if (onIdle_) onIdle_(this);
    return false;
  }
  socket_->setReadBufferSize(kSocketReadBuffer);
  connect(socket_, &QTcpSocket::readyRead, this, &HttpConnection::onReadyRead);
  connect(socket_, &QTcpSocket::bytesWritten, this, &HttpConnection::onBytesWritten);
  connect(socket_, &QTcpSocket::disconnected, this, &HttpConnection::finish);
  peer_ = socket_->peerAddress();
  input_.clear();
  parsedSize_ = 0;
  needed_ = 0;
  return true;
}

void HttpConnection::serve(qintptr descriptor) {
  if (!open(descriptor)) return;
  state_ = State::kReading;
  timer_.start(settings_.readTimeout);
  process();
}

void HttpConnection::refuse(qintptr descriptor, int status) {
  if (!open(descriptor)) return;
  fail(status, false);
}

void HttpConnection::onReadyRead() {
  if (!socket_) return;
  switch (state_) {
    case State::kReading:
      timer_.start(settings_.readTimeout);
      process();
      break;
    case State::kWaitingForOutput:
      // Left in the socket until the reply has gone out.
      timer_.start(settings_.readTimeout);
      break;
    case State::kClosing:
    case State::kLingering:
      socket_->readAll();
      break;
    case State::kIdle:
      break;
  }
}

void HttpConnection::onBytesWritten() {
  if (!socket_) return;
  if (state_ == State::kReading || state_ == State::kWaitingForOutput) timer_.start(settings_.readTimeout);
  if (socket_->bytesToWrite() > 0) return;
  if (state_ == State::kWaitingForOutput) {
    state_ = State::kReading;
    process();
  } else if (state_ == State::kClosing) {
    // The reply is out: stop sending and wait a little for the client to
    // hang up, so that what it still sends does not reset the connection
    // before it has read the reply.
    state_ = State::kLingering;
    ShutdownSending(socket_->socketDescriptor());
    timer_.start(qMin(settings_.readTimeout, kLingerMs));
  }
}

void HttpConnection::process() {
  const int limit = settings_.maxRequestSize;
  while (socket_ && state_ == State::kReading) {
    const qint64 room = limit - input_.size();
    if (room > 0 && socket_->bytesAvailable() > 0) input_.append(socket_->read(qMin(room, socket_->bytesAvailable())));
    if (input_.isEmpty()) return;
    if (needed_ > 0) {
      if (input_.size() < needed_) return;  // the body is still arriving
    } else if (parsedSize_ > 0 && input_.size() < limit && input_.indexOf('\n', parsedSize_) < 0) {
      return;  // the head is read again only once a line may have ended
    }
    const std::string_view bytes(input_.constData(), static_cast<size_t>(input_.size()));
    const RequestHead head = ParseRequestHead(bytes, static_cast<size_t>(limit));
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
    const QByteArray body = input_.mid(static_cast<int>(headBytes), static_cast<int>(head.contentLength));
    input_.remove(0, static_cast<int>(total));
    parsedSize_ = 0;
    needed_ = 0;
    answer(head, body);
  }
}

void HttpConnection::answer(const RequestHead& head, const QByteArray& body) {
  HttpRequest request(head, body, peer_);
  HttpResponse response;
  bool failed = false;
  try {
    handler_->service(request, response);
  } catch (...) {
    failed = true;
  }
  if (!socket_) return;
  if (failed) {
    qWarning("HttpListener: the request handler failed; answered 500");
    return fail(500, head.method == "HEAD");
  }
  const bool keepAlive = head.keepAlive && !response.closeRequested();
  send(response, head.method == "HEAD", keepAlive, head.versionMinor == 0);
  timer_.start(settings_.readTimeout);
  if (!keepAlive) return startClosing();
  if (socket_->bytesToWrite() > 0) state_ = State::kWaitingForOutput;
}

void HttpConnection::send(const HttpResponse& response, bool headOnly, bool keepAlive, bool http10Client) {
  socket_->write(response.wireHead(keepAlive, http10Client));
  // The socket shares the body's bytes rather than copying them.
  if (!headOnly && response.hasBody()) socket_->write(response.getBody());
}

void HttpConnection::fail(int status, bool headOnly) {
  HttpResponse response;
  response.setStatus(status);
  response.setHeader("Content-Type", "text/plain");
  if (status == 405) response.setHeader("Allow", "GET, HEAD");
  response.write(QByteArray::number(status) + ' ' + HttpResponse::reasonPhrase(status) + '\n', true);
  send(response, headOnly, false, false);
  startClosing();
}

void HttpConnection::startClosing() {
  state_ = State::kClosing;
  input_.clear();
  parsedSize_ = 0;
  needed_ = 0;
  timer_.start(settings_.readTimeout);
  // Reading on drops whatever the client still sends.
  socket_->readAll();
  onBytesWritten();
}

void HttpConnection::finish() {
  if (!socket_) return;
  QTcpSocket* socket = socket_;
  socket_ = nullptr;
  timer_.stop();
  socket->disconnect(this);
  socket->abort();
  socket->deleteLater();
  input_.clear();
  parsedSize_ = 0;
  needed_ = 0;
  state_ = State::kIdle;
  if (onIdle_) onIdle_(this);
}

}  // namespace httpkit
