// The viewer's free-port search takes only listening sockets as taken: a
// port held by a connection, open or closing (TIME_WAIT), can be listened
// on again, so the configured port does not creep up at each restart.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QFile>

#include <chrono>
#include <set>
#include <thread>

#include "apps/peravel/PeravelProgram.h"

namespace {

// A socket descriptor closed at the end of its scope.
class Socket {
 public:
  Socket() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {}
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { Close(); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

sockaddr_in Loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int LocalPort(int fd) {
  sockaddr_in a{};
  socklen_t size = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) return -1;
  return ntohs(a.sin_port);
}

// True when /proc/net/tcp has a row with the local port in the state (hex).
bool TableHas(int port, const char* state) {
  QFile file(QStringLiteral("/proc/net/tcp"));
  if (!file.open(QIODevice::ReadOnly)) return false;
  const QByteArray needle = QByteArray(":") + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
  for (const QByteArray& row : file.readAll().split('\n')) {
    const QList<QByteArray> f = row.simplified().split(' ');
    if (f.size() > 3 && f[1].endsWith(needle) && f[3] == state) return true;
  }
  return false;
}

TEST(PeravelPortSearch, PortsOfConnectionsAreFreeListeningOnesAreNot) {
  Socket server;
  sockaddr_in any = Loopback(0);
  ASSERT_EQ(::bind(server.fd(), reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
  ASSERT_EQ(::listen(server.fd(), 4), 0);
  const int listening = LocalPort(server.fd());
  Socket client;
  sockaddr_in to = Loopback(listening);
  ASSERT_EQ(::connect(client.fd(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  Socket accepted(::accept(server.fd(), nullptr, nullptr));
  ASSERT_GE(accepted.fd(), 0);
  const int clientPort = LocalPort(client.fd());
  ASSERT_GT(clientPort, 0);

  EXPECT_GT(FirstUntakenPort(listening), listening);
  ASSERT_TRUE(TableHas(clientPort, "01"));  // established
  EXPECT_EQ(FirstUntakenPort(clientPort), clientPort);

  // The client closes first, then the server's side: the client's port
  // waits in TIME_WAIT.
  client.Close();
  accepted.Close();
  for (int i = 0; i < 200 && !TableHas(clientPort, "06"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(TableHas(clientPort, "06"));
  EXPECT_EQ(FirstUntakenPort(clientPort), clientPort);
}

// The choice itself, from the ports listened on as given, whatever else
// listens on this computer: a free configured port is kept; a taken one
// gives the first port above it that none listens on and that is no other
// program's shipped port (8080, 8081, 8083), even when nothing listens there.
TEST(PeravelPortSearch, ATakenPortGivesTheNextOneThatIsNeitherListenedOnNorShipped) {
  const struct {
    const char* what;
    int port;
    bool stepOn;
    std::set<int> listening;
    int chosen;
  } cases[] = {
      {"free", 8082, false, {8083}, 8082},
      {"the shipped 8082 taken: 8083 passed over", 8082, false, {8082}, 8084},
      {"8083 listened on too", 8082, false, {8082, 8083}, 8084},
      {"8080 and 8081 passed over", 8079, false, {8079}, 8082},
      {"the next port", 9000, false, {9000}, 9001},
      {"past every taken port", 9000, false, {9000, 9001, 9002}, 9003},
      {"found free, then taken", 9000, true, {}, 9001},
      {"the last port", 65534, false, {65534}, 65535},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstUntakenPort(c.port, c.stepOn, c.listening), c.chosen) << c.what;
}

}  // namespace
