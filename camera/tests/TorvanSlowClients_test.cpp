// torvan as a separate process, its command port on 127.0.0.1 faced with
// clients that send their requests slowly, never, or without end: a real
// request of another client is still answered at once.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "camera/tests/BoardFixture.h"
#include "tests/support/LoopbackHttp.h"
#include "tests/support/RunningTorvan.h"

namespace {

using Clock = std::chrono::steady_clock;

// Whether the server closed fd within `seconds` (its end of the stream or a
// reset); what it sent before goes to `received`.
bool ClosedByServer(int fd, int seconds, std::string* received) {
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  while (Clock::now() < end) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return true;
    received->append(buffer, static_cast<size_t>(n));
  }
  return false;
}

// A misbehaving client on its own thread until it is stopped.
class Hostile {
public:
  explicit Hostile(std::function<void(Hostile&)> body) : thread_([this, body] { body(*this); }) {}
  ~Hostile() { Stop(); }
  // Waits up to `wait` unless stopped; false once stopped.
  bool Pause(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> lock(mutex_);
    return !stopped_.wait_for(lock, wait, [this] { return stop_; });
  }
    void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    stopped_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

private:
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool stop_ = false;
  std::thread thread_;
};

class TorvanSlowClientsTest : public BoardTest {
protected:
  void SetUp() override {
    BoardTest::SetUp();
    Set("http_command_port", "0");
    Set("http_file_port", "0");
  }
};

TEST_F(TorvanSlowClientsTest, RealRequestIsAnsweredWhileOthersStall) {
  StartBoard();
  testsupport::RunningTorvan camera(TORVAN_PATH, Root());
  ASSERT_TRUE(camera.Start()) << camera.Output();
  const int port = camera.CommandPort();
  const std::string session = testsupport::HttpGet(port, "/get_session").body;
  const std::string request = "GET /get_list?session=" + session + " HTTP/1.0\r\n\r\n";

  std::atomic<bool> fillRefused{false};
  struct Case {
    const char* name;
    std::function<void(Hostile&)> client;
  } const cases[] = {
      {"a header byte every 5 s",
       [&](Hostile& self) {
         const int fd = testsupport::ConnectLoopback(port);
         for (size_t i = 0; i < request.size() && self.Pause(std::chrono::milliseconds(i == 0 ? 0 : 5000)); ++i)
           send(fd, &request[i], 1, MSG_NOSIGNAL);
         close(fd);
       }},
      {"three idle clients",
       [&](Hostile& self) {
         int fds[3];
         for (int& fd : fds) fd = testsupport::ConnectLoopback(port);
         while (self.Pause(std::chrono::milliseconds(1000))) {
         }
         for (int fd : fds) close(fd);
       }},
      {"a 10 MB header line",
       [&](Hostile&) {
         const int fd = testsupport::ConnectLoopback(port);
         struct timeval timeout = {15, 0};
         setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
         const std::string line = "GET /get_list?session=" + session + " HTTP/1.0\r\nX-Fill: ";
         send(fd, line.data(), line.size(), MSG_NOSIGNAL);
         const std::string fill(64 * 1024, 'a');
         for (int sent = 0; sent < 160; ++sent) {
           if (send(fd, fill.data(), fill.size(), MSG_NOSIGNAL) <= 0) {
             fillRefused = true;
             break;
           }
         }
         close(fd);
       }},
  };
  for (const Case& c : cases) {
    Hostile hostile(c.client);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the server has taken the hostile connections
    const auto start = Clock::now();
    const testsupport::HttpAnswer list = testsupport::HttpExchange(port, request);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_EQ(list.status, 200) << c.name;
    EXPECT_EQ(list.body.substr(0, 3), "0,0") << c.name;
    // Answered at once (well under 1 s on an idle host); a server that waits
    // for the stalled clients takes 10 s and more.
    EXPECT_LT(seconds, 4.0) << c.name;
    std::printf("%s: get_list answered in %.3f s\n", c.name, seconds);
  }

  // The server gave up on the long line long before its end.
  EXPECT_TRUE(fillRefused);

  // A head that never completes is dropped 10 s after its connection, and a
  // firmware body of 100 bytes ends at its deadline, however regularly their
  // bytes come (both at once, on the two ports).
  const int slowHead = testsupport::ConnectLoopback(port);
  const int slowBody = testsupport::ConnectLoopback(camera.FilePort());
  const std::string upload = "POST /update_firmware?session=" + session +
                             "&crcvalue=0 HTTP/1.0\r\nContent-Length: 100\r\n\r\n";
  send(slowBody, upload.data(), upload.size(), MSG_NOSIGNAL);
  Hostile trickle([&](Hostile& self) {
    for (size_t i = 0; i < request.size() && self.Pause(std::chrono::milliseconds(i == 0 ? 0 : 2000)); ++i) {
      send(slowHead, &request[i], 1, MSG_NOSIGNAL);
      send(slowBody, "F", 1, MSG_NOSIGNAL);
    }
  });
  std::string headAnswer, bodyAnswer;
  EXPECT_TRUE(ClosedByServer(slowHead, 20, &headAnswer));
  EXPECT_EQ(headAnswer, "");
  EXPECT_TRUE(ClosedByServer(slowBody, 10, &bodyAnswer));
  EXPECT_NE(bodyAnswer.find("\r\n\r\nCRC error"), std::string::npos) << bodyAnswer;
  trickle.Stop();
  close(slowHead);
  close(slowBody);
  EXPECT_EQ(camera.Stop(session), 0);
}

}  // namespace
