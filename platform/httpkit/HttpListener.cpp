/*
 * Opens a listening socket from the settings and runs a worker pool and one or more connection
 * loops on it. Construction goes straight to listen(), which either brings everything up and sets
 * listening_ last, or leaves the cause in failure_. close() takes it down in a fixed order: loops,
 * pool, loop objects, socket. The counters come from the census, the pool and the loops; those
 * summed over loops_ are zero after close(), while the census stays and can still be read.
 */
#include "platform/httpkit/HttpListener.h"

#include <QCoreApplication>
#include <QHostAddress>
#include <QSettings>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/httpkit/HttpConnectionCensus.h"
#include "platform/httpkit/HttpConnectionLoop.h"
#include "platform/httpkit/HttpListeningSocket.h"
#include "platform/httpkit/HttpWorkerPool.h"

namespace httpkit {

HttpListener::HttpListener(const QSettings* settings, HttpRequestHandler* requestHandler, QObject* parent)
    : HttpListener(settings, requestHandler, parent, true) {}

HttpListener::HttpListener(const QSettings* settings, HttpRequestHandler* requestHandler, Trying, QObject* parent)
    : HttpListener(settings, requestHandler, parent, false) {}

HttpListener::HttpListener(const QSettings* settings, HttpRequestHandler* requestHandler, QObject* parent,
                           bool warnListenFailure)
    : QObject(parent),
      settings_(settings ? HttpListenerSettings::read(*settings) : HttpListenerSettings()),
      handler_(requestHandler),
      pool_(std::make_unique<HttpWorkerPool>(settings_)),
      warnListenFailure_(warnListenFailure) {
  // Without an application object, only close() or the destructor ends the listening.
  if (QCoreApplication* app = QCoreApplication::instance())
    connect(app, &QCoreApplication::aboutToQuit, this, &HttpListener::close);
  listen();
}

HttpListener::~HttpListener() { close(); }

int HttpListener::FitConnections(int maxConnections, int loops) {
  // As many descriptors as the system lets this process have.
  rlimit limit{};
  // With the limit unknown, maxConnections stands unreduced.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return maxConnections;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // When the raise is refused, the sums below use the old soft limit.
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return maxConnections;
  const qint64 soft = static_cast<qint64>(std::min<rlim_t>(limit.rlim_cur, 1 << 30));
  // Those open now (the listening socket among them) and each loop's own
  // two; the program's own files keep a reserve.
  qint64 open = 0;
  // Counts every entry but "." and "..", including the descriptor opendir() itself holds; if the
  // directory cannot be opened, open stays 0.
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(fds)) open += entry->d_name[0] != '.';
    ::closedir(fds);
  }
  // The eighth exceeds the fixed reserve once the limit passes 512 (512 / 8 = 64).
  const qint64 reserve = std::max<qint64>(kReservedDescriptors, soft / 8);
  // With a limit of 1024, 14 open and 2 loops, the reserve is 128 and room is (1024 - 14 - 4 -
  // 128) / 2 = 439.
  const qint64 room = (soft - open - 2 * loops - reserve) / kDescriptorsPerConnection;
  // At least one connection is admitted, even when room comes out zero or negative.
  const int fitted = static_cast<int>(std::clamp<qint64>(room, 1, maxConnections));
  if (fitted < maxConnections)
    std::fprintf(stderr,
                 "HttpListener: maxConnections lowered from %d to %d: %lld descriptors may be open at once, %lld are "
                 "open, and each connection may hold %d\n",
                 maxConnections, fitted, static_cast<long long>(soft), static_cast<long long>(open),
                 kDescriptorsPerConnection);
  return fitted;
}

void HttpListener::listen() {
  if (!settings_.sslKeyFile.isEmpty() || !settings_.sslCertFile.isEmpty()) {
    qWarning("HttpListener: sslKeyFile or sslCertFile is set, but this listener serves plain HTTP only: not listening");
    failure_ = QStringLiteral("sslKeyFile or sslCertFile is set, but it serves plain HTTP only");
    return;
  }
  // An unusable host or port was named when the settings were read.
  if (!settings_.usable) {
    failure_ = QStringLiteral("its host or port setting cannot be used");
    return;
  }
  if (!handler_) {
    qWarning("HttpListener: no request handler: not listening");
    failure_ = QStringLiteral("no request handler");
    return;
  }
  QHostAddress address(QHostAddress::Any);
  // "localhost" is not a numeric address, so it is mapped by hand, to the IPv4 loopback address;
  // an empty host keeps Any.
  if (settings_.host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
    address = QHostAddress(QHostAddress::LocalHost);
  else if (!settings_.host.isEmpty())
    address = QHostAddress(settings_.host);
  QString error;
  socket_ = static_cast<int>(OpenListeningSocket(address, static_cast<quint16>(settings_.port), &error));
  sockaddr_storage bound{};
  socklen_t size = sizeof bound;
  // The bound address is read back because port 0 lets the system choose the port. A failure here
  // closes the socket and sets it to -1, so that it takes the same error path as a failed open.
  if (socket_ >= 0 && ::getsockname(socket_, reinterpret_cast<sockaddr*>(&bound), &size) != 0) {
    error = QStringLiteral("getsockname failed");
    ::close(socket_);
    socket_ = -1;
  }
  if (socket_ < 0) {
    // Trying mutes only the failures to open the port or start a loop; the warnings above about
    // TLS files and a missing handler are given either way.
    if (warnListenFailure_)
      qWarning("HttpListener: cannot listen on %s port %d: %s", qPrintable(address.toString()), settings_.port,
               qPrintable(error));
    failure_ = error;
    return;
  }
  // Every accepted socket takes these from the listening one. Heads and
  // bodies go out in separate writes: no waiting for the client's
  // acknowledgement in between. A bounded send buffer: a client that takes
  // nothing pins no more of the kernel's memory than this (the kernel
  // doubles it for its bookkeeping).
  const int on = 1;
  ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Zero or less leaves the system's default buffer size.
  if (settings_.sendBufferSize > 0)
    ::setsockopt(socket_, SOL_SOCKET, SO_SNDBUF, &settings_.sendBufferSize, sizeof settings_.sendBufferSize);
  const int count = settings_.loopCount();
  census_ = std::make_unique<HttpConnectionCensus>(settings_, FitConnections(settings_.maxConnections, count));
  pool_->start();
  // Every loop is made and known to the census before the first one starts, since a running loop
  // may hand a connection to any of the others.
  for (int i = 0; i < count; ++i) {
    loops_.push_back(
        std::make_unique<HttpConnectionLoop>(settings_, socket_, i == 0, handler_, pool_.get(), census_.get()));
    census_->addLoop(loops_.back().get());
  }
  for (auto& loop : loops_) {
    if (loop->start(&error)) continue;
    if (warnListenFailure_)
      qWarning("HttpListener: cannot listen on %s port %d: %s", qPrintable(address.toString()), settings_.port,
               qPrintable(error));
    // One loop that fails undoes the whole start. stop() is called on every loop, those not
    // started included, and the pool stops before the loops are destroyed, as their destructor
    // requires.
    for (auto& started : loops_) started->stop();
    pool_->stop();
    loops_.clear();
    failure_ = error;
    ::close(socket_);
    socket_ = -1;
    return;
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(&bound);
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&bound);
  address_ = QHostAddress(reinterpret_cast<const sockaddr*>(&bound)).toString();
  // The address family tells which of the two views of the same bytes is valid; the port is stored
  // in network byte order.
  port_ = ntohs(bound.ss_family == AF_INET6 ? in6->sin6_port : in->sin_port);
  // Set last, so that port_ and address_ are ready by the time isListening() turns true.
  listening_ = true;
}

void HttpListener::close() {
  // The exchange lets one call through; a repeated call, or one on a listener that never came up,
  // returns here.
  if (!listening_.exchange(false)) return;
  port_ = 0;
  // No more connections or replies; then the requests in service finish
  // (their replies go nowhere), and the loops' last connections close.
  for (auto& loop : loops_) loop->stop();
  pool_->stop();
  // With the pool stopped no worker can hand a connection back any more, so destroying the loops
  // closes the last ones. The socket they share is closed after them.
  loops_.clear();
  ::close(socket_);
  socket_ = -1;
}

QString HttpListener::address() const { return listening_.load() ? address_ : QString(); }

int HttpListener::threadCount() const { return pool_->threadCount(); }

int HttpListener::busyThreadCount() const { return pool_->busyCount(); }

// census_ is null when listen() gave up before making it, hence the 0.
int HttpListener::openConnections() const { return census_ ? census_->open() : 0; }

int HttpListener::connectionCap() const { return census_ ? census_->cap() : 0; }

// The loops are read one after another while they run, so the sum is not a snapshot of a single
// moment; the same holds for the sums below.
int HttpListener::liveConnections() const {
  int live = 0;
  for (const auto& loop : loops_) live += loop->live();
  return live;
}

quint64 HttpListener::requestReads() const {
  quint64 reads = 0;
  for (const auto& loop : loops_) reads += loop->reads();
  return reads;
}

quint64 HttpListener::headBytesScanned() const {
  quint64 bytes = 0;
  for (const auto& loop : loops_) bytes += loop->scanned();
  return bytes;
}

quint64 HttpListener::handedOverConnections() const {
  quint64 handed = 0;
  for (const auto& loop : loops_) handed += loop->handedOver();
  return handed;
}

quint64 HttpListener::acceptedConnections() const { return census_ ? census_->accepted() : 0; }

quint64 HttpListener::refusedConnections() const { return census_ ? census_->refused() : 0; }

}  // namespace httpkit
