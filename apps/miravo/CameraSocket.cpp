#include "apps/miravo/CameraSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

namespace {

bool SetBlocking(int fd, bool blocking) {
  const int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  return fcntl(fd, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

void SetTimeout(int fd, int option, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

bool IsRetryable(int error) { return error == EINTR || error == EAGAIN || error == EWOULDBLOCK; }

// ms after now on the clock, saturating: the clock's end where that lies
// beyond it (a rate window may be far longer than the clock's nanoseconds
// reach), now itself where it has passed.
CameraSocket::Clock::time_point AfterMs(CameraSocket::Clock::time_point now, int64_t ms) {
  using Clock = CameraSocket::Clock;
  if (ms <= 0) return now;
  if (ms >= std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - now).count())
    return Clock::time_point::max();
  return now + std::chrono::milliseconds(ms);
}

}  // namespace

void SplitCameraAddress(const std::string& address, std::string* host, int* port) {
  const size_t colon = address.find(':');
  if (colon == std::string::npos) {
    *host = address;
    *port = 80;
  } else {
    *host = address.substr(0, colon);
    *port = std::atoi(address.c_str() + colon + 1);
  }
}

CameraSocket::ConnectResult CameraSocket::Connect(const std::string& address) {
  Close();
  rate_.reset();
  exchangeEnd_ = timeouts_.exchangeMs > 0 ? Clock::now() + std::chrono::milliseconds(timeouts_.exchangeMs)
                                          : Clock::time_point::max();
  std::string host;
  int port = 0;
  SplitCameraAddress(address, &host, &port);

  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return kNoSocket;
  // A peer that takes nothing must not hold a send for ever; receives wait
  // through poll with the idle limit.
  SetTimeout(fd_, SO_SNDTIMEO, timeouts_.ioMs);

  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(static_cast<uint16_t>(port));
  if (port <= 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &peer.sin_addr) != 1) return kConnectFailed;
  if (!SetBlocking(fd_, false)) return kConnectFailed;

  if (connect(fd_, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    if (errno != EINPROGRESS) return kConnectFailed;
    // poll, not select: a descriptor number has no upper limit here.
    if (WaitFor(POLLOUT, Clock::now() + std::chrono::milliseconds(timeouts_.connectMs)) <= 0) return kConnectTimeout;
    int error = 0;
    socklen_t errorSize = sizeof error;
    if (getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &errorSize) != 0 || error != 0) return kConnectError;
  }
  if (!SetBlocking(fd_, true)) return kConnectError;
  return kConnected;
}

bool CameraSocket::SendAll(const std::string& text) {
  if (fd_ < 0) return false;
  // One call, as the camera expects the request in one piece; a peer that
  // takes only part of it has failed. No SIGPIPE on a reset connection.
  const ssize_t sent = send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
  if (sent > 0 && rate_) rate_->Add(sent, NowMs());
  return sent == static_cast<ssize_t>(text.size());
}

int CameraSocket::Receive(char* buffer, int count) { return ReceiveWith(buffer, count, 0); }

int CameraSocket::WaitFor(short events, Clock::time_point until) const {
  if (fd_ < 0) return -1;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    pollfd entry{fd_, events, 0};
    const int ready = poll(&entry, 1, static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(left, 1 << 30))));
    if (ready > 0) return 1;  // ready, or an error or hang-up the next call reports
    if (ready < 0 && errno != EINTR) return -1;
    if (ready == 0 && left <= 0) return 0;
  }
}

int CameraSocket::WaitReadable(int ms) const {
  return WaitFor(POLLIN, Clock::now() + std::chrono::milliseconds(ms));
}

CameraSocket::Clock::time_point CameraSocket::LimitsEnd() const {
  Clock::time_point end = exchangeEnd_;
  if (hasDeadline_) end = std::min(end, deadline_);
  if (rate_) {
    const int64_t cutMs = rate_->CutAtMs();
    if (cutMs != RateWindow::kNever) end = std::min(end, AfterMs(Clock::now(), cutMs - NowMs()));
  }
  return end;
}

int CameraSocket::ReceiveWith(char* buffer, int count, int flags) {
  if (fd_ < 0) return -1;
  // Bytes must come within the idle limit and before the limits, if any.
  const auto until = std::min(Clock::now() + std::chrono::milliseconds(timeouts_.idleMs), LimitsEnd());
  for (;;) {
    // A peer that keeps sending never lets the wait time out: the limits
    // are checked before every read.
    if (PastLimits()) return -1;
    if (WaitFor(POLLIN, until) <= 0) return -1;
    const ssize_t got = recv(fd_, buffer, static_cast<size_t>(count), flags | MSG_DONTWAIT);
    if (got > 0 && rate_ && !(flags & MSG_PEEK)) rate_->Add(got, NowMs());
    if (got >= 0) return static_cast<int>(got);
    if (!IsRetryable(errno)) return -1;
  }
}

int CameraSocket::GetLine(char* buffer, int size) {
  if (size < 2) {
    if (size == 1) buffer[0] = '\0';
    return 0;
  }
  int stored = 0;
  while (stored < size - 1) {
    char c = 0;
    if (ReceiveWith(&c, 1, 0) != 1) break;
    if (c == '\r') {
      char next = 0;
      if (ReceiveWith(&next, 1, MSG_PEEK) == 1 && next == '\n') ReceiveWith(&next, 1, 0);
      buffer[stored++] = '\n';
      break;
    }
    buffer[stored++] = c;
    if (c == '\n') break;
  }
  buffer[stored] = '\0';
  return stored;
}

void CameraSocket::Close() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}
