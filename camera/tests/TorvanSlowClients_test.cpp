// torvan as a separate process, its command port on 127.0.0.1 faced with
// clients that send their requests slowly, never, or without end, its file
// port with a download and an upload that take their time: a real request
// of another client is still answered at once.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <zlib.h>

#include "camera/tests/BoardFixture.h"
#include "tests/support/BuildTreePaths.h"
#include "tests/support/CaptureFixtures.h"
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
  testsupport::RunningTorvan camera(buildtree::kTorvan, Root());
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

// Everything fd receives until the server closes it.
std::string ReceiveAll(int fd) {
  std::string received;
  ClosedByServer(fd, 60, &received);
  return received;
}

TEST_F(TorvanSlowClientsTest, LongTransfersLeaveTheFilePortFree) {
  constexpr const char* kCapture = "2024-05-17_10.20.30";
  Options().dcimCaptures = {kCapture};
  Options().dcimCaptureBytes = 6000000;
  StartBoard();
  const uintmax_t captureBytes = std::filesystem::file_size(Root() + "/mnt/udisk/DCIM/" + kCapture + ".ori");
  testsupport::RunningTorvan camera(buildtree::kTorvan, Root());
  ASSERT_TRUE(camera.Start()) << camera.Output();
  const int port = camera.FilePort();
  const std::string session = testsupport::HttpGet(camera.CommandPort(), "/get_session").body;
  const std::string firmware(100, 'F');
  const uLong crc = crc32(crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(firmware.data()), 100);

  struct Case {
    const char* name;
    // Sends the request on fd, takes its time, and returns what came back.
    std::function<std::string(int fd)> client;
    std::string expected;  // in the answer
  } const cases[] = {
      {"a download read after a 6 s pause",
       [&](int fd) {
         const std::string request = "GET /get_file?session=" + session + "&filename=" + kCapture + " HTTP/1.0\r\n\r\n";
         send(fd, request.data(), request.size(), MSG_NOSIGNAL);
         std::this_thread::sleep_for(std::chrono::seconds(6));
         return ReceiveAll(fd);
       },
       "Content-Length: " + std::to_string(captureBytes)},
      {"an upload of 100 bytes over 5 s",
       [&](int fd) {
         const std::string head = "POST /update_firmware?session=" + session + "&crcvalue=" + std::to_string(crc) +
                                  " HTTP/1.0\r\nContent-Length: 100\r\n\r\n";
         send(fd, head.data(), head.size(), MSG_NOSIGNAL);
         for (char byte : firmware) {
           std::this_thread::sleep_for(std::chrono::milliseconds(50));
           send(fd, &byte, 1, MSG_NOSIGNAL);
         }
         return ReceiveAll(fd);
       },
       "\r\n\r\nOK"},
  };
  for (const Case& c : cases) {
    const int fd = testsupport::ConnectLoopback(port);
    ASSERT_GE(fd, 0);
    // A small receive buffer, so that the download cannot sit in the socket
    // buffers while the client pauses.
    const int small = 16384;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string answer;
    std::thread slow([&] { answer = c.client(fd); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the transfer is under way
    const auto start = Clock::now();
    const testsupport::HttpAnswer other = testsupport::HttpGet(port, "/get_list?session=" + session);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    slow.join();
    close(fd);
    EXPECT_EQ(other.status, 404) << c.name;
    EXPECT_EQ(other.body, "Invalid request") << c.name;
    // Answered at once; a port that serves one request at a time answers
    // only after the transfer, 5 s and more later.
    EXPECT_LT(seconds, 3.0) << c.name;
    std::printf("%s: another request answered in %.3f s\n", c.name, seconds);
    const size_t headEnd = answer.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << c.name;
    EXPECT_NE(answer.substr(0, headEnd + 6).find(c.expected), std::string::npos) << c.name << ": " << answer.substr(0, headEnd);
    // The download came whole.
    if (c.expected.rfind("Content-Length", 0) == 0) {
      EXPECT_EQ(answer.size() - headEnd - 4, captureBytes) << c.name;
    }
  }

  // A second upload while one is under way is refused at once; the first
  // one is stored.
  std::filesystem::remove(Root() + "/mnt/udisk/firmware");
  const std::string uploadHead = "POST /update_firmware?session=" + session + "&crcvalue=" + std::to_string(crc) +
                                 " HTTP/1.0\r\nContent-Length: 100\r\n\r\n";
  const int first = testsupport::ConnectLoopback(port);
  send(first, uploadHead.data(), uploadHead.size(), MSG_NOSIGNAL);
  send(first, firmware.data(), 50, MSG_NOSIGNAL);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const testsupport::HttpAnswer second = testsupport::HttpExchange(port, uploadHead + firmware);
  EXPECT_EQ(second.status, 400);
  EXPECT_EQ(second.body, "Write file error");
  send(first, firmware.data() + 50, 50, MSG_NOSIGNAL);
  const std::string firstAnswer = ReceiveAll(first);
  close(first);
  EXPECT_NE(firstAnswer.find("\r\n\r\nOK"), std::string::npos) << firstAnswer;
  EXPECT_EQ(testsupport::ReadWholeFile(Root() + "/mnt/udisk/firmware"), firmware);
  EXPECT_EQ(camera.Stop(session), 0);
}

}  // namespace
