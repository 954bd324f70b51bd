// Slow, silent and greedy clients on 127.0.0.1 (the same address as the real
// client): while they hold their connections, a real request on a new
// connection is answered 200 every second, long before the slow ones reach
// their deadline; the head's
// deadline counts from its first byte; kept connections have their own idle
// limit; at maxConnections the idlest waiting connection makes room; and
// the listen queue holds a burst of new connections.
// Each load test runs HTTPKIT_SLOW_CLIENT_SECONDS (default 5) seconds;
// set it to 60 to measure a minute by hand.
#include <dirent.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <sstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/httpkit/HttpBodySource.h"
#include "platform/httpkit/HttpListeningSocket.h"
#include "platform/httpkit/tests/ListenerHarness.h"

namespace httpkit::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

int LoadSeconds() {
  const char* text = std::getenv("HTTPKIT_SLOW_CLIENT_SECONDS");
  const int seconds = text ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 5;
}

// One connection of a hostile client: it opens, sends `start`, then a byte
// of `drip` at every Drip(); once the server closes it, it opens again.
class Holder {
 public:
  Holder(int port, std::string start, std::string drip) : port_(port), start_(std::move(start)), drip_(drip) {
    Open();
  }
  void Drip() {
    if (ServerSpoke(client_->fd())) {
      ++reopened_;
      Open();
    }
    if (!drip_.empty()) client_->Send(std::string(1, drip_[dripped_++ % drip_.size()]));
  }
  void Check() {
    if (ServerSpoke(client_->fd())) {
      ++reopened_;
      Open();
    }
  }
  // Hangs up and opens again at once.
  void Reopen() { Open(); }
  int reopened() const { return reopened_; }

 private:
  void Open() {
    dripped_ = 0;
    client_ = std::make_unique<Client>(port_);
    if (!start_.empty()) client_->Send(start_);
  }
  const int port_;
  const std::string start_;
  const std::string drip_;
  size_t dripped_ = 0;
  int reopened_ = 0;
  std::unique_ptr<Client> client_;
};

struct LoadCase {
  const char* name;
  int connections;
  std::string start;  // sent once the connection is open
  std::string drip;   // one byte of it every two seconds
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class HttpSlowClients : public ::testing::TestWithParam<LoadCase> {};

// With the default settings (64 threads, 10 s read time-out, 16 KiB heads):
// the real request is answered before the slow clients' deadline, that is
// before the listener would have closed any of them.
TEST_P(HttpSlowClients, NeverKeepARealRequestWaiting) {
  const LoadCase& c = GetParam();
  TestSite site;
  ServerThread server({}, &site);
  ASSERT_TRUE(server.listener().isListening());
  std::vector<std::unique_ptr<Holder>> holders;
  for (int i = 0; i < c.connections; ++i) holders.push_back(std::make_unique<Holder>(server.port(), c.start, c.drip));
  for (int i = 0; i < 250 && server.listener().openConnections() < c.connections; ++i)
    std::this_thread::sleep_for(20ms);
  ASSERT_GE(server.listener().openConnections(), c.connections);

  const int seconds = LoadSeconds();
  const auto start = Clock::now();
  long slowest = 0;
  for (int tick = 0; tick < seconds; ++tick) {
    std::this_thread::sleep_until(start + std::chrono::seconds(tick));
    for (auto& h : holders) {
      // Once, all of them hang up and open again together, as they do
      // when the server closes them at their deadline.
      if (tick == 1) h->Reopen();
      if (tick % 2 == 0)
        h->Drip();
      else
        h->Check();
    }
    // None of them holds a thread.
    EXPECT_EQ(server.listener().busyThreadCount(), 0) << "second " << tick;
    const auto asked = Clock::now();
    const int deadline = server.listener().settings().readTimeout;
    Client real(server.port());
    ASSERT_TRUE(real.Send(Get("/site/img/3.jpg")));
    const Reply reply = real.Read(false, deadline);
    const long ms = MsSince(asked);
    slowest = std::max(slowest, ms);
    EXPECT_EQ(reply.status, 200) << "second " << tick;
    EXPECT_EQ(reply.body, site.File("/site/img/3.jpg")) << "second " << tick;
    EXPECT_LT(ms, deadline) << "second " << tick;
  }
  int reopened = 0;
  for (const auto& h : holders) reopened += h->reopened();
  std::printf("%s: %d connections for %d s, slowest real request %ld ms, %d reopened after the server closed them\n",
              c.name, c.connections, seconds, slowest, reopened);
}

const LoadCase kLoads[] = {
    {"idle", 200, "", ""},
    {"dripping", 64, "GET /site/page.html HTTP/1.1\r\n", "X-Slow: " + std::string(16000, 'd')},
    {"holding_16000_bytes", 64, "GET /site/page.html HTTP/1.1\r\nX-Pad: " + std::string(16000 - 37, 'h'), ""},
};

INSTANTIATE_TEST_SUITE_P(Loads, HttpSlowClients, ::testing::ValuesIn(kLoads),
                         [](const ::testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

// A client that sends its head a byte at a time is closed readTimeout after
// the first byte, however steadily it sends.
TEST(HttpSlowClient, TheHeadHasItsDeadlineFromItsFirstByte) {
  TestSite site;
  ServerThread server({{"readTimeout", "1000"}}, &site);
  Client dripper(server.port());
  const std::string head = "GET /site/page.html HTTP/1.1\r\nX-Slow: " + std::string(100, 'd');
  const auto first = Clock::now();
  long closedAfter = -1;
  for (size_t i = 0; i < head.size() && closedAfter < 0; ++i) {
    dripper.Send(std::string(1, head[i]));
    if (dripper.WaitClosed(100) >= 0) closedAfter = MsSince(first);
  }
  EXPECT_GE(closedAfter, 900);
  EXPECT_LT(closedAfter, 3000);
}

// A kept connection waits keepAliveTimeout for its next request, a new one
// readTimeout for its first.
TEST(HttpSlowClient, KeptConnectionsHaveTheirOwnIdleLimit) {
  TestSite site;
  ServerThread server({{"readTimeout", "3000"}, {"keepAliveTimeout", "500"}}, &site);
  Client fresh(server.port());
  Client kept(server.port());
  ASSERT_TRUE(kept.Send(Get("/site/img/0.png")));
  ASSERT_EQ(kept.Read().status, 200);
  const long keptMs = kept.WaitClosed(5000);
  EXPECT_GE(keptMs, 400);
  EXPECT_LT(keptMs, 2000);
  // The silent new connection is still open.
  ASSERT_TRUE(fresh.Send(Get("/site/img/2.png")));
  EXPECT_EQ(fresh.Read().status, 200);
}

// At maxConnections a new connection closes the waiting one that has been
// idle longest (not the oldest), and is served.
TEST(HttpSlowClient, AtMaxConnectionsTheIdlestWaitingOneMakesRoom) {
  TestSite site;
  ServerThread server({{"maxConnections", "4"}}, &site);
  Client oldest(server.port());
  Client idlest(server.port());
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(oldest.Send("GET /site/page.html HTTP/1.1\r\n"));  // active since
  Client third(server.port());
  Client fourth(server.port());
  for (int i = 0; i < 250 && server.listener().openConnections() < 4; ++i) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(server.listener().openConnections(), 4);
  Client fifth(server.port());
  ASSERT_TRUE(fifth.Send(Get("/site/img/1.jpg")));
  EXPECT_EQ(fifth.Read().status, 200);
  EXPECT_GE(idlest.WaitClosed(2000), 0);
  for (Client* c : {&oldest, &third, &fourth}) EXPECT_FALSE(ServerSpoke(c->fd()));
  ASSERT_TRUE(oldest.Send("Host: a\r\n\r\n"));
  EXPECT_EQ(oldest.Read().status, 200);
  EXPECT_EQ(server.listener().refusedConnections(), 0u);
}

// Answers every request with `size` bytes, buffered.
class LargeReply : public HttpRequestHandler {
 public:
  explicit LargeReply(int size) : size_(size) {}
  void service(HttpRequest&, HttpResponse& response) override {
    response.setHeader("Content-Type", "application/octet-stream");
    response.write(QByteArray(size_, 'b'));
  }

 private:
  const int size_;
};

// A connection with a 16 KiB receive buffer (little in flight) that has
// sent `request`; -1 when it could not.
int AskWithSmallReceiveBuffer(int port, const std::string& request) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int buffer = 16384;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// A reply read slowly but steadily goes out whole, however much longer than
// readTimeout it takes: the deadline counts from the last bytes the client
// took.
TEST(HttpSlowClient, ASteadyReaderGetsTheWholeReply) {
  LargeReply large(1 << 20);
  ServerThread server({{"readTimeout", "400"}, {"sendBufferSize", "16384"}}, &large);
  // Little in flight: the reply takes about 1.5 s to read.
  const int fd = AskWithSmallReceiveBuffer(server.port(), Get("/large"));
  ASSERT_GE(fd, 0);
  const auto start = Clock::now();
  size_t received = 0;
  char chunk[16384];
  while (received < (1u << 20) && MsSince(start) < 10000) {
    std::this_thread::sleep_for(20ms);
    const ssize_t n = recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0) break;  // closed
    if (n > 0) received += static_cast<size_t>(n);
  }
  const long ms = MsSince(start);
  close(fd);
  EXPECT_GE(received, 1u << 20);
  EXPECT_GT(ms, 800);  // well past readTimeout
}

// The server's end of an accepted connection, found among this process's
// descriptors by the client's address; -1 when none is.
int ServerEndOf(int clientFd) {
  sockaddr_in client{};
  socklen_t size = sizeof client;
  if (getsockname(clientFd, reinterpret_cast<sockaddr*>(&client), &size) != 0) return -1;
  DIR* fds = opendir("/proc/self/fd");
  if (!fds) return -1;
  int found = -1;
  while (const dirent* entry = readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    sockaddr_in peer{};
    socklen_t peerSize = sizeof peer;
    if (fd <= 2 || fd == clientFd || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0) continue;
    if (peer.sin_family == AF_INET && peer.sin_port == client.sin_port && peer.sin_addr.s_addr == client.sin_addr.s_addr)
      found = fd;
  }
  closedir(fds);
  return found;
}

// Every accepted connection sends without waiting for acknowledgements and
// with the bounded send buffer of sendBufferSize (the kernel doubles it).
TEST(HttpSlowClient, AcceptedConnectionsHaveNoDelayAndTheBoundedSendBuffer) {
  LargeReply large(1 << 20);
  ServerThread server({{"sendBufferSize", "16384"}, {"connectionLoops", "2"}}, &large);
  for (int i = 0; i < 4; ++i) {
    Client client(server.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send("G"));  // accepted once its first bytes come
    int fd = -1;
    for (const auto start = Clock::now(); fd < 0 && MsSince(start) < 5000;) {
      fd = ServerEndOf(client.fd());
      if (fd < 0) std::this_thread::sleep_for(5ms);
    }
    ASSERT_GE(fd, 0) << "the server's end of connection " << i << " was not found";
    int noDelay = 0, sendBuffer = 0;
    socklen_t size = sizeof noDelay;
    ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size), 0);
    size = sizeof sendBuffer;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, &size), 0);
    EXPECT_EQ(noDelay, 1) << "connection " << i;
    EXPECT_EQ(sendBuffer, 2 * 16384) << "connection " << i;
  }
}

// A large reply answered on the loop in the round that accepted its
// connection fills the socket at once: the connection then waits for room
// to write (not only for bytes to read), and a client that reads as fast as
// it can gets the reply in moments, not at the pace of the full socket's
// checks (32 KB every 250 ms would take 16 s for 2 MB).
TEST(HttpSlowClient, ALargeFirstReplyOnTheLoopGoesOutAsFastAsItIsRead) {
  class OnLoop : public LargeReply {
   public:
    using LargeReply::LargeReply;
    bool servesOnLoop(const RequestHead&) const override { return true; }
  } large(2 << 20);
  ServerThread server({{"sendBufferSize", "16384"}}, &large);
  Client client(server.port());
  const auto start = Clock::now();
  ASSERT_TRUE(client.Send(Get("/large")));
  const Reply reply = client.Read(false, 10000);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.size(), static_cast<size_t>(2 << 20));
  EXPECT_LT(MsSince(start), 5000);
}

// A client that takes a reply steadily but slower than the server could
// write it (the kernel wakes the server for a full socket only once a third
// of its buffer has drained) keeps the reply going: it took bytes within
// every readTimeout. One that takes nothing of its reply is still cut.
TEST(HttpSlowClient, ASlowReaderBehindAFullSocketGetsTheWholeReply) {
  constexpr int kSize = 640 << 10;
  LargeReply large(kSize);
  ServerThread server({{"readTimeout", "200"}}, &large);
  const int slow = AskWithSmallReceiveBuffer(server.port(), Get("/large"));
  const int taker = AskWithSmallReceiveBuffer(server.port(), Get("/large"));  // takes nothing
  ASSERT_GE(slow, 0);
  ASSERT_GE(taker, 0);
  const auto start = Clock::now();
  size_t received = 0;
  char chunk[4096];
  while (received < static_cast<size_t>(kSize) && MsSince(start) < 15000) {
    std::this_thread::sleep_for(20ms);  // about 200 KB/s
    const ssize_t n = recv(slow, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n == 0) break;  // closed
    if (n > 0) received += static_cast<size_t>(n);
  }
  EXPECT_GT(MsSince(start), 1000);  // many times readTimeout
  // By now the one that took nothing was closed: what it holds ends.
  ssize_t n = 0;
  while ((n = recv(taker, chunk, sizeof chunk, MSG_DONTWAIT)) > 0) {
  }
  EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "the non-reader is still open";
  close(slow);
  close(taker);
  EXPECT_GE(received, static_cast<size_t>(kSize));
}

// A download body of `size` bytes of zeros, counting what was read of it.
class ZeroBody : public HttpBodySource {
 public:
  ZeroBody(qint64 size, std::atomic<qint64>* read) : size_(size), read_(read) {}
  qint64 size() const override { return size_; }
  qint64 read(char* to, qint64 max) override {
    const qint64 n = qMin(max, size_ - at_);
    std::memset(to, 0, static_cast<size_t>(n));
    at_ += n;
    *read_ += n;
    return n;
  }

 private:
  const qint64 size_;
  qint64 at_ = 0;
  std::atomic<qint64>* const read_;
};

// A slow but steady reader of a 30 MB body.
struct SteadyReader {
  const char* name;
  int receiveBuffer;  // bytes, as set by the client; 0: the kernel's default
  int bytesATick;     // taken every 100 ms
  int readMs;         // how long it reads
  int readTimeoutMs;
};

// A reader that takes its bytes steadily, far slower than the server could
// write them, is never cut: seen from the server's side it is open after
// several times readTimeout. One beside it that takes nothing is closed at
// its deadline. The server sees what a reader took only as the reader's
// kernel opens its window again, once the reader has read about all its
// kernel holds. With the least buffer that comes within readTimeout; with
// a 16 KiB buffer (24 KiB held) at 8,000 bytes a second it comes every 3 s,
// three times readTimeout, and within the 4.9 s that 24 KiB take at the
// slowest rate waited for (5,000 bytes each readTimeout). With the kernel's
// default buffer (128 KB held) at 16,000 bytes a second it comes every 8 s,
// past six times readTimeout and within the most a reader may wait, fifteen.
class HttpSlowReader : public ::testing::TestWithParam<SteadyReader> {};

TEST_P(HttpSlowReader, IsNeverCutAndOneThatTakesNothingIs) {
  const SteadyReader& param = GetParam();
  class Downloads : public HttpRequestHandler {
   public:
    void service(HttpRequest&, HttpResponse& response) override {
      response.setHeader("Content-Type", "application/octet-stream");
      response.setBodySource(std::make_shared<ZeroBody>(30 << 20, &read));
    }
    std::atomic<qint64> read{0};
  } downloads;
  ServerThread server({{"readTimeout", std::to_string(param.readTimeoutMs)}}, &downloads);
  const int reader = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (param.receiveBuffer > 0)
    setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &param.receiveBuffer, sizeof param.receiveBuffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(reader, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = Get("/download");
  ASSERT_EQ(send(reader, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  const int taker = AskWithSmallReceiveBuffer(server.port(), Get("/download"));  // takes nothing
  ASSERT_GE(taker, 0);
  const auto start = Clock::now();
  size_t received = 0;
  bool cut = false;
  std::vector<char> chunk(static_cast<size_t>(param.bytesATick));
  for (int tick = 1; MsSince(start) < param.readMs; ++tick) {
    std::this_thread::sleep_until(start + tick * 100ms);
    const ssize_t n = recv(reader, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN)) cut = true;
    if (n > 0) received += static_cast<size_t>(n);
  }
  EXPECT_FALSE(cut);
  EXPECT_GT(received, static_cast<size_t>(param.bytesATick) * static_cast<size_t>(param.readMs / 200));
  // The reader's connection alone is open on the server's side.
  int open = server.listener().openConnections();
  for (int i = 0; i < 100 && open > 1; ++i, open = server.listener().openConnections()) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(open, 1);
  close(reader);
  close(taker);
}

const SteadyReader kSteadyReaders[] = {
    {"ThousandBytesASecondLeastBuffer", 1024, 100, 5000, 1500},
    {"EightKilobytesASecond16KiBBuffer", 16384, 800, 7000, 1000},
    {"SixteenKilobytesASecondKernelBuffer", 0, 1600, 12000, 1000},
};
INSTANTIATE_TEST_SUITE_P(Rates, HttpSlowReader, ::testing::ValuesIn(kSteadyReaders),
                         [](const ::testing::TestParamInfo<SteadyReader>& info) { return std::string(info.param.name); });

// A request begun while the reply to the one before went out has the
// request deadline (readTimeout), not the longer idle limit of a kept
// connection.
TEST(HttpSlowClient, ARequestBegunDuringAReplyHasTheReadTimeout) {
  TestSite site;
  ServerThread server({{"readTimeout", "600"}, {"keepAliveTimeout", "6000"}}, &site);
  Client client(server.port());
  ASSERT_TRUE(client.Send(Get("/site/img/0.png") + "GET /site/img/2.png HTTP/1.1\r\nHo"));
  ASSERT_EQ(client.Read().status, 200);
  const long ms = client.WaitClosed(4000);
  EXPECT_GE(ms, 400);
  EXPECT_LT(ms, 3000);
}

// The seconds of the load tests below: 1, or HTTPKIT_SLOW_CLIENT_SECONDS
// (run by hand with 10 or 20 for the full figures).
int BurstSeconds() {
  const char* text = std::getenv("HTTPKIT_SLOW_CLIENT_SECONDS");
  const int seconds = text ? std::atoi(text) : 0;
  return seconds > 0 ? seconds : 1;
}

// CPU milliseconds the listener's threads (loops and workers) have used,
// in user space (`system` false) or in the kernel. The kernel time holds
// some of the clients' own: on loopback the thread that happens to be in
// the kernel delivers the packets the other side sent.
long ListenerCpuMs(bool system) {
  long ticks = 0;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + entry->d_name;
    const std::string comm = ReadFile(dir + "/comm");
    if (comm.rfind("HttpLoop", 0) != 0 && comm.rfind("HttpWorker", 0) != 0) continue;
    const std::string stat = ReadFile(dir + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    // After the name: state, then fields 4.. ; utime and stime are 14 and 15.
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    for (int i = 3; i <= 15 && fields >> field; ++i)
      if (i == (system ? 15 : 14)) ticks += std::atol(field.c_str());
  }
  closedir(tasks);
  return ticks * 1000 / sysconf(_SC_CLK_TCK);
}

// An idle listener sleeps: its loop waits until the next look at its
// connections' deadlines or the next count of idle threads, whichever comes
// first, and does each when its time comes (a count due between two looks
// once made the loop spin until the next look).
TEST(HttpSlowClient, AnIdleListenerSleeps) {
  TestSite site;
  ServerThread server({{"cleanupInterval", "50"}, {"connectionLoops", "1"}}, &site);
  Client client(server.port());  // kept open: its loop looks at its deadline
  ASSERT_TRUE(client.Send(Get("/site/img/0.png")));
  ASSERT_EQ(client.Read().status, 200);
  const long before = ListenerCpuMs(false) + ListenerCpuMs(true);
  std::this_thread::sleep_for(2000ms);
  const long used = ListenerCpuMs(false) + ListenerCpuMs(true) - before;
  EXPECT_LT(used, 100) << "ms of CPU in 2 s with nothing to do";
}


// The kernel's TCP memory now, in bytes.
long KernelTcpBytes() {
  const std::string sockstat = ReadFile("/proc/net/sockstat");
  const size_t at = sockstat.find(" mem ", sockstat.find("TCP:"));
  return at == std::string::npos ? -1 : std::atol(sockstat.c_str() + at + 5) * sysconf(_SC_PAGESIZE);
}

// Asks for a fresh connection's reply every 100 ms while `load` runs on a
// thread of its own; every reply must come whole before the deadline of the
// load's connections (readTimeout): while they are held, never behind them.
template <typename Load>
void ProbeWhile(ServerThread& server, TestSite& site, const char* name, Load load) {
  std::atomic<bool> stop{false};
  std::thread loader([&] { load(stop); });
  const auto start = Clock::now();
  long slowest = 0;
  int probes = 0;
  int failed = 0;
  const int deadline = server.listener().settings().readTimeout;
  while (MsSince(start) < BurstSeconds() * 1000) {
    std::this_thread::sleep_for(100ms);
    const auto asked = Clock::now();
    Client probe(server.port());
    const bool sent = probe.Send(Get("/site/img/3.jpg"));
    const Reply reply = probe.Read(false, deadline);
    const long ms = MsSince(asked);
    slowest = std::max(slowest, ms);
    ++probes;
    if (!sent || reply.status != 200 || reply.body != site.File("/site/img/3.jpg") || ms >= deadline) ++failed;
  }
  stop = true;
  loader.join();
  EXPECT_EQ(failed, 0) << name;
  std::printf("%s: %d probes in %d s, %d failed, the slowest %ld ms\n", name, probes, BurstSeconds(), failed, slowest);
}

// 3,000 new connections a second that send nothing, from a thousand
// addresses: the cap closes the quietest of them, never a probe whose
// request has come.
TEST(HttpSlowClientLoad, ProbesAreAnsweredThroughAFloodOfSilentConnections) {
  TestSite site;
  ServerThread server({}, &site);
  ProbeWhile(server, site, "flood", [&](std::atomic<bool>& stop) {
    std::deque<int> open;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(server.port()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto start = Clock::now();
    for (int i = 0; !stop; ++i) {
      if (i % 3 == 0) std::this_thread::sleep_until(start + std::chrono::milliseconds(i / 3));
      const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      const int a = i % 1000;
      from.sin_addr.s_addr = htonl((127u << 24) | (1u << 16) | (static_cast<uint32_t>(a / 250) << 8) | (a % 250 + 1));
      bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
      connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
      open.push_back(fd);
      if (open.size() > 1500) {
        close(open.front());
        open.pop_front();
      }
    }
    for (int fd : open) close(fd);
  });
  std::printf("flood: %llu connections accepted\n",
              static_cast<unsigned long long>(server.listener().acceptedConnections()));
}

constexpr int kHeadLines = 5000;

// Connections send 15 KB heads of 5,000 short lines, one line per write:
// the listener scans each head once, parses it once it has ended, and
// reads a connection that sends in many pieces only now and then, so its
// own work is small: under 50 ms of CPU in user space per second of load
// (twice that under the sanitizers). By hand (HTTPKIT_SLOW_CLIENT_SECONDS=20):
// 200 connections, each a line every 4 ms, a head in 20 s; here 20, each a
// line every 0.2 ms, a head a second.
TEST(HttpSlowClientLoad, HeadsSentALineAtATimeCostLittle) {
  TestSite site;
  ServerThread server({}, &site);
  const bool byHand = std::getenv("HTTPKIT_SLOW_CLIENT_SECONDS") != nullptr;
  const int connections = byHand ? 200 : 20;
  const int linesPerSecond = byHand ? 250 : 5000;
  const long userBefore = ListenerCpuMs(false);
  const long systemBefore = ListenerCpuMs(true);
  const quint64 readsBefore = server.listener().requestReads();
  const quint64 scannedBefore = server.listener().headBytesScanned();
  std::atomic<long> lines{0};
  std::atomic<long> bytes{0};
  std::atomic<long> heads{0};
  std::atomic<long> reopened{0};
  ProbeWhile(server, site, "lines", [&](std::atomic<bool>& stop) {
    std::vector<std::unique_ptr<Client>> clients;
    std::vector<int> sent(connections, 0);
    for (int i = 0; i < connections; ++i) clients.push_back(std::make_unique<Client>(server.port()));
    const std::string first = "GET /site/img/3.jpg HTTP/1.1\r\n";
    char drain[65536];
    const auto start = Clock::now();
    for (long round = 0; !stop; ++round) {
      std::this_thread::sleep_until(start + std::chrono::microseconds(round * 1000000 / linesPerSecond));
      for (int i = 0; i < connections; ++i) {
        const int fd = clients[i]->fd();
        while (recv(fd, drain, sizeof drain, MSG_DONTWAIT) > 0) {
        }
        const int n = sent[i];
        const std::string line = n == 0 ? first : n <= kHeadLines ? std::string("a:\n") : std::string("\n");
        const ssize_t done = send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (done > 0) {
          ++lines;
          bytes += done;
          sent[i] = n > kHeadLines ? 0 : n + 1;
          heads += n > kHeadLines;
        } else if (errno != EAGAIN) {
          // Closed at the head's deadline: open again, as such a client does.
          clients[i] = std::make_unique<Client>(server.port());
          sent[i] = 0;
          ++reopened;
        }
      }
    }
  });
  const long userMs = ListenerCpuMs(false) - userBefore;
  const long systemMs = ListenerCpuMs(true) - systemBefore;
#if defined(__SANITIZE_ADDRESS__)
  const long perSecond = 100;
#else
  const long perSecond = 50;
#endif
  EXPECT_LT(userMs, perSecond * BurstSeconds());
  // The counts behind it: each byte is looked at once (the probes' heads
  // besides), and a connection sending in many pieces is read only now and
  // then: a read for every ten lines at most, where one a line would be
  // the cost without the pause.
  const quint64 reads = server.listener().requestReads() - readsBefore;
  const quint64 scanned = server.listener().headBytesScanned() - scannedBefore;
  EXPECT_LT(scanned, static_cast<quint64>(bytes.load()) + 100000u);
  EXPECT_LT(reads, static_cast<quint64>(lines.load()) / 10 + 1000u);
  std::printf("lines: %llu reads, %llu bytes scanned of %ld sent\n", static_cast<unsigned long long>(reads),
              static_cast<unsigned long long>(scanned), bytes.load());
  std::printf("lines: %d connections, %ld lines, %ld heads in %d s, %ld reopened; the listener used %ld ms of CPU in "
              "user space, %ld in the kernel\n",
              connections, lines.load(), heads.load(), BurstSeconds(), reopened.load(), userMs, systemMs);
}

// Clients that ask for a 6 MB download and never read pin no more of the
// kernel's memory than the bounded send buffer (and their own receive
// buffer) each. 20 of them here, HTTPKIT_NONREADERS by hand (the kernel's
// TCP memory is then checked too: at most 1 MB each).
TEST(HttpSlowClientLoad, DownloadsNeverReadPinLittleKernelMemory) {
  class Downloads : public HttpRequestHandler {
   public:
    void service(HttpRequest&, HttpResponse& response) override {
      response.setHeader("Content-Type", "application/octet-stream");
      response.setBodySource(std::make_shared<ZeroBody>(6 << 20, &read));
    }
    std::atomic<qint64> read{0};
  } downloads;
  const char* text = std::getenv("HTTPKIT_NONREADERS");
  const int count = text && std::atoi(text) > 0 ? std::atoi(text) : 20;
  ServerThread server({}, &downloads);
  const long before = KernelTcpBytes();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    ASSERT_TRUE(clients.back()->Send(Get("/download.pno")));
  }
  // Until the sockets are full and the listener stops reading.
  qint64 read = -1;
  for (int i = 0; i < 50 && read != downloads.read.load(); ++i) {
    read = downloads.read.load();
    std::this_thread::sleep_for(200ms);
  }
  const long grown = KernelTcpBytes() - before;
  std::printf("%d downloads never read: %lld bytes read of their bodies, the kernel's TCP memory grew %ld bytes\n",
              count, static_cast<long long>(read), grown);
  // Send buffer (twice 256 KiB), the client's initial receive window and a
  // chunk: under 2 MB each, where the kernel's own sizing holds 4 MB.
  EXPECT_LT(read, static_cast<qint64>(count) * (2 << 20));
  if (text) {
    EXPECT_LT(grown, static_cast<long>(count) << 20);
  }
}

// The listening socket queues a burst of connections that have not been
// accepted yet (a client reopening its connections all at once while the
// server is busy): none has its handshake dropped, which would keep it
// waiting a second for the retry.
TEST(HttpSlowClient, TheListenQueueHoldsABurstOfConnections) {
  QString error;
  const int listening = static_cast<int>(OpenListeningSocket(QHostAddress(QHostAddress::LocalHost), 0, &error));
  ASSERT_GE(listening, 0) << error.toStdString();
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ASSERT_EQ(getsockname(listening, reinterpret_cast<sockaddr*>(&address), &size), 0);
  constexpr int kBurst = 100;  // within the smallest usual kernel cap of 128
  std::vector<pollfd> clients;
  for (int i = 0; i < kBurst; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    clients.push_back(pollfd{fd, POLLOUT, 0});
  }
  const auto start = Clock::now();
  int established = 0;
  while (MsSince(start) < 300) {
    poll(clients.data(), clients.size(), 50);
    established = 0;
    for (const pollfd& p : clients) established += (p.revents & POLLOUT) != 0;
    if (established == kBurst) break;
  }
  EXPECT_EQ(established, kBurst);
  for (const pollfd& p : clients) close(p.fd);
  close(listening);
}

}  // namespace
}  // namespace httpkit::testing
