// A listener whose process may open few descriptors (256) and 400 clients
// that ask for a file streamed from disk and read nothing: the listener
// admits no more connections than the descriptors left hold (a socket and
// a file each, and a reserve), says so once, never runs out of
// descriptors, stays up (its worker threads start without any), answers
// 200 or 503, and serves again once the clients leave. The listener runs in
// a child process, whose limit alone is lowered; the test kills it however
// the test ends. It takes about 50 MB (the kernel's send buffers of the
// connections admitted, the 6 MB file, the child's pages of its copy of the
// test process) and well under two seconds.
#include <sys/prctl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/httpkit/HttpBodySource.h"
#include "platform/httpkit/tests/ListenerHarness.h"

namespace httpkit::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kDescriptorLimit = 256;
constexpr int kNonReaders = 400;
constexpr qint64 kStreamedSize = 6 << 20;

// "/file" streams the file from disk, opened for the request (503 when it
// cannot be opened); anything else answers its path.
class StreamedFileSite : public HttpRequestHandler {
 public:
  explicit StreamedFileSite(std::string path) : path_(std::move(path)) {}
  void service(HttpRequest& request, HttpResponse& response) override {
    response.setHeader("Content-Type", "application/octet-stream");
    if (request.getPath() != "/file") {
      response.write(request.getPath());
      return;
    }
    std::FILE* file = std::fopen(path_.c_str(), "rb");
    if (!file) {
      response.setStatus(503, "NOT FOUND");
      response.write("503 the file cannot be opened now\n");
      return;
    }
    response.setBodySource(std::make_shared<HttpFileBody>(file, kStreamedSize));
  }

 private:
  const std::string path_;
};

// The child that runs the listener; killed and waited for when it goes.
class LimitedServer {
 public:
  LimitedServer(const std::string& file, const std::string& errors) {
    int pipe[2];
    if (::pipe(pipe) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      ::close(pipe[0]);
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int err = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, 2);
      qInstallMessageHandler(nullptr);  // Qt's messages to stderr
      const rlimit low{kDescriptorLimit, kDescriptorLimit};
      setrlimit(RLIMIT_NOFILE, &low);
      StreamedFileSite site(file);
      const auto settings = ListenerSettings({{"host", "127.0.0.1"}, {"port", "0"}});
      HttpListener listener(settings.get(), &site);
      const int said[2] = {listener.port(), listener.connectionCap()};
      if (::write(pipe[1], said, sizeof said) != sizeof said) _exit(1);
      for (;;) std::this_thread::sleep_for(1s);
    }
    ::close(pipe[1]);
    pollfd p{pipe[0], POLLIN, 0};
    int said[2] = {0, 0};
    if (pid_ > 0 && poll(&p, 1, 10000) > 0 && ::read(pipe[0], said, sizeof said) == sizeof said) {
      port_ = said[0];
      cap_ = said[1];
    }
    ::close(pipe[0]);
  }
  ~LimitedServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  int port() const { return port_; }
  int cap() const { return cap_; }
  // Still running: not ended by a signal or an exit.
  bool Alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int cap_ = 0;
};

// The status of what arrived on the connection so far: 0 when nothing did,
// -1 when it was closed with nothing.
int StatusSoFar(int fd) {
  char head[32] = {};
  const ssize_t n = recv(fd, head, sizeof head - 1, MSG_DONTWAIT | MSG_PEEK);
  if (n < 0) return errno == EAGAIN ? 0 : -1;
  if (n == 0) return -1;
  return std::strncmp(head, "HTTP/1.1 ", 9) == 0 ? std::atoi(head + 9) : -2;
}

TEST(HttpDescriptorLimit, FourHundredNonReadersOfAStreamedFileUnder256Descriptors) {
  const std::string file = ::testing::TempDir() + "/streamed-file.bin";
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << std::string(static_cast<size_t>(kStreamedSize), 'f');
  }
  const std::string errors = ::testing::TempDir() + "/limited-server.err";
  LimitedServer server(file, errors);
  ASSERT_GT(server.port(), 0);
  // Two descriptors a connection, and a reserve, within the 256.
  EXPECT_GT(server.cap(), 10);
  EXPECT_LT(server.cap(), kDescriptorLimit / 2);
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kNonReaders; ++i) {
    clients.push_back(std::make_unique<Client>(server.port()));
    clients.back()->Send(Get("/file"));
  }
  // Until every connection has its answer or its close.
  const auto start = std::chrono::steady_clock::now();
  int answered = 0, served = 0, busy = 0, unanswered = 0, other = 0;
  while (std::chrono::steady_clock::now() - start < 3s) {
    std::this_thread::sleep_for(100ms);
    answered = served = busy = unanswered = other = 0;
    for (auto& c : clients) {
      const int status = StatusSoFar(c->fd());
      answered += status != 0;
      served += status == 200;
      busy += status == 503;
      unanswered += status == -1;
      other += status != 0 && status != -1 && status != 200 && status != 503;
    }
    if (answered == kNonReaders) break;
  }
  EXPECT_TRUE(server.Alive());
  // Those past the cap are told that the server is busy.
  EXPECT_EQ(answered, kNonReaders);
  EXPECT_EQ(unanswered, 0);
  EXPECT_EQ(other, 0);
  EXPECT_GT(served, 0);
  EXPECT_LE(served, server.cap());
  std::printf("%d non-readers, %d admitted at once: %d answered 200, %d 503, %d closed unanswered, %d waiting\n",
              kNonReaders, server.cap(), served, busy, unanswered, kNonReaders - answered);
  clients.clear();
  // Once they have left, the file is served again.
  Reply reply;
  for (int i = 0; i < 50 && reply.status != 200; ++i) {
    std::this_thread::sleep_for(100ms);
    Client probe(server.port());
    probe.Send(Get("/file", "Host: a\r\nConnection: close\r\n"));
    reply = probe.Read(false, 3000);
  }
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body.size(), static_cast<size_t>(kStreamedSize));
  EXPECT_TRUE(server.Alive());
  const std::string said = ReadFile(errors);
  EXPECT_NE(said.find("maxConnections lowered from 512 to " + std::to_string(server.cap())), std::string::npos)
      << said;
  EXPECT_EQ(said.find("Too many open files"), std::string::npos) << said;
  std::remove(file.c_str());
}

}  // namespace
}  // namespace httpkit::testing
