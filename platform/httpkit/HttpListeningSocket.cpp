#include "platform/httpkit/HttpListeningSocket.h"

#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace httpkit {

namespace {

// The kernel caps it at its own limit (net.core.somaxconn).
constexpr int kBacklog = 4096;
// How long a connection that sends nothing waits in the kernel before it
// is accepted (rounded by the kernel to its SYN-ACK resends).
constexpr int kDeferAcceptSeconds = 1;

QString Reason(const char* step) { return QString::fromLatin1("%1: %2").arg(step, std::strerror(errno)); }

}  // namespace

qintptr OpenListeningSocket(const QHostAddress& address, quint16 port, QString* error) {
  sockaddr_storage storage{};
  socklen_t size = 0;
  bool dualStack = false;
  if (address.protocol() == QAbstractSocket::IPv4Protocol) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(address.toIPv4Address());
    size = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    dualStack = address == QHostAddress(QHostAddress::Any);
    if (dualStack) {
      in6->sin6_addr = in6addr_any;
    } else if (address.protocol() == QAbstractSocket::IPv6Protocol) {
      const Q_IPV6ADDR bytes = address.toIPv6Address();
      std::memcpy(&in6->sin6_addr, &bytes, sizeof bytes);
      if (!address.scopeId().isEmpty()) {
        bool number = false;
        const uint index = address.scopeId().toUInt(&number);
        in6->sin6_scope_id = number ? index : ::if_nametoindex(address.scopeId().toLatin1().constData());
      }
    } else {
      *error = QStringLiteral("not an IPv4 or IPv6 address");
      return -1;
    }
    size = sizeof *in6;
  }
  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 && dualStack) {
    // No IPv6 on this host: every IPv4 address.
    storage = sockaddr_storage{};
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    size = sizeof *in;
    dualStack = false;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  if (fd < 0) {
    *error = Reason("socket");
    return -1;
  }
  const int on = 1;
  const int off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (dualStack) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // A connection is accepted once its first bytes have come, or after
  // kDeferAcceptSeconds of silence: the loop that accepts it then reads its
  // request at once rather than sleeping once more for it, and a client
  // that sends nothing meanwhile holds no descriptor of the server. Where
  // the option is not known the connection is accepted at once.
  ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &kDeferAcceptSeconds, sizeof kDeferAcceptSeconds);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&storage), size) != 0) {
    *error = Reason("bind");
    ::close(fd);
    return -1;
  }
  if (::listen(fd, kBacklog) != 0) {
    *error = Reason("listen");
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace httpkit
