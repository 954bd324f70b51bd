// Bodies read from a source: the listener reads them only as fast as the
// client takes them, sends them whole with their length, answers HEAD with
// the length alone, and closes the connection when a file ends early.
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/httpkit/HttpBodySource.h"
#include "platform/httpkit/tests/ListenerHarness.h"

namespace httpkit::testing {
namespace {

using namespace std::chrono_literals;

char PatternByte(qint64 at) { return static_cast<char>((at * 7 + at / 65521) & 0xFF); }

// `size` bytes of a pattern, counting what has been read of them.
class PatternBody : public HttpBodySource {
 public:
  PatternBody(qint64 size, std::atomic<qint64>* read) : size_(size), read_(read) {}
  qint64 size() const override { return size_; }
  qint64 read(char* to, qint64 max) override {
    const qint64 n = qMin(max, size_ - at_);
    for (qint64 i = 0; i < n; ++i) to[i] = PatternByte(at_ + i);
    at_ += n;
    *read_ += n;
    return n;
  }

 private:
  const qint64 size_;
  qint64 at_ = 0;
  std::atomic<qint64>* const read_;
};

// "/pattern" a 48 MiB pattern; "/file" the file at `path`; "/short" that
// file claiming twice its size.
class SourceSite : public HttpRequestHandler {
 public:
  static constexpr qint64 kPatternSize = 48 << 20;
  explicit SourceSite(std::string path) : path_(std::move(path)) {}
  void service(HttpRequest& request, HttpResponse& response) override {
    response.setHeader("Content-Type", "application/octet-stream");
    const QByteArray path = request.getPath();
    if (path == "/pattern") {
      response.setBodySource(std::make_shared<PatternBody>(kPatternSize, &patternRead));
      return;
    }
    std::FILE* file = std::fopen(path_.c_str(), "rb");
    std::fseek(file, 0, SEEK_END);
    const qint64 size = std::ftell(file);
    std::fseek(file, 0, SEEK_SET);
    response.setBodySource(std::make_shared<HttpFileBody>(file, path == "/short" ? 2 * size : size));
  }
  std::atomic<qint64> patternRead{0};

 private:
  const std::string path_;
};

std::string WriteFile(const std::string& name, size_t size) {
  const std::string path = ::testing::TempDir() + "/" + name;
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = PatternByte(static_cast<qint64>(i) * 3);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  return path;
}

// A client that stops reading holds up the source: what has been read of it
// stays within what the client took plus the sockets' buffers.
TEST(HttpBodySource, IsReadOnlyAsTheClientTakesIt) {
  SourceSite site(WriteFile("source.bin", 1));
  ServerThread server({}, &site);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int buffer = 256 * 1024;  // a fixed receive buffer: no growth while it waits
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = Get("/pattern");
  ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string received;
  char chunk[65536];
  const auto readUpTo = [&](size_t total) {
    while (received.size() < total) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 10000) <= 0) return false;
      const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      received.append(chunk, static_cast<size_t>(n));
    }
    return true;
  };
  ASSERT_TRUE(readUpTo(1 << 20));
  std::this_thread::sleep_for(300ms);  // the server fills the buffers and stops
  const qint64 readWhileWaiting = site.patternRead.load();
  const size_t takenWhileWaiting = received.size();
  EXPECT_LT(readWhileWaiting, static_cast<qint64>(takenWhileWaiting) + (12 << 20));
  // What the kernel holds of it is bounded by the send buffer (the kernel
  // doubles the size asked for), the client's receive buffer and a chunk
  // or two in flight: no more than 2 MB here, where the kernel's own
  // sizing of the send buffer would hold several.
  EXPECT_LT(readWhileWaiting - static_cast<qint64>(takenWhileWaiting), 2 << 20);
  const size_t headEnd = received.find("\r\n\r\n") + 4;
  EXPECT_NE(received.find("Content-Length: " + std::to_string(SourceSite::kPatternSize) + "\r\n"), std::string::npos);
  ASSERT_TRUE(readUpTo(headEnd + SourceSite::kPatternSize));
  EXPECT_EQ(received.size(), headEnd + SourceSite::kPatternSize);
  size_t wrong = 0;
  for (qint64 i = 0; i < SourceSite::kPatternSize; ++i) wrong += received[headEnd + i] != PatternByte(i);
  EXPECT_EQ(wrong, 0u);
  std::printf("read of the source while the client waited: %lld bytes, the client had %zu\n",
              static_cast<long long>(readWhileWaiting), takenWhileWaiting);
  close(fd);
}

// A file body goes out whole on a kept connection; HEAD gets its length and
// no body; a file shorter than its stated size ends the connection after
// what it has, so the client sees a short body, never a wrong one.
TEST(HttpBodySource, AFileGoesOutWholeAndAShortOneEndsTheConnection) {
  const size_t size = 3 * 1024 * 1024 + 17;
  const std::string path = WriteFile("file.bin", size);
  const std::string bytes = ReadFile(path);
  SourceSite site(path);
  ServerThread server({}, &site);
  Client client(server.port());
  ASSERT_TRUE(client.Send(Get("/file") + "HEAD /file HTTP/1.1\r\n\r\n" + Get("/file")));
  const Reply whole = client.Read();
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(whole.body == bytes) << whole.body.size();
  const Reply head = client.Read(true);
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(size));
  EXPECT_TRUE(client.Read().body == bytes);

  MessageLog::Get().Clear();
  Client shortened(server.port());
  ASSERT_TRUE(shortened.Send(Get("/short")));
  const Reply cut = shortened.Read();
  EXPECT_EQ(cut.Header("Content-Length"), std::to_string(2 * size));
  EXPECT_TRUE(cut.body.empty());  // the whole body never came
  EXPECT_EQ(shortened.Unread().size(), size);
  EXPECT_TRUE(shortened.Unread() == bytes);
  EXPECT_NE(MessageLog::Get().All().find("could not be read whole"), std::string::npos);
}

// A source that gives its first bytes, then nothing however often it is
// read (a file cut short under it, a device that has nothing), counting its
// reads; past a bound it fails, so that a listener that reads on for ever
// shows here as a count, not as a hang.
class StalledBody : public HttpBodySource {
 public:
  qint64 size() const override { return 1 << 20; }
  qint64 read(char* to, qint64 max) override {
    ++reads;
    if (given_) return reads > 100000 ? -1 : 0;
    given_ = true;
    const qint64 n = qMin<qint64>(max, 1000);
    std::memset(to, 'g', static_cast<size_t>(n));
    return n;
  }
  std::atomic<int> reads{0};

 private:
  bool given_ = false;
};

// A source that stops giving bytes ends its connection after what it gave,
// at once: it is not read again and again, and the loop serves on.
TEST(HttpBodySource, ASourceThatGivesNothingEndsItsConnection) {
  class Site : public HttpRequestHandler {
   public:
    void service(HttpRequest& request, HttpResponse& response) override {
      response.setHeader("Content-Type", "application/octet-stream");
      if (request.getPath() == "/stalled")
        response.setBodySource(body);
      else
        response.write("fine");
    }
    bool servesOnLoop(const RequestHead&) const override { return true; }
    std::shared_ptr<StalledBody> body = std::make_shared<StalledBody>();
  } site;
  ServerThread server({{"connectionLoops", "1"}}, &site);
  Client stalled(server.port());
  ASSERT_TRUE(stalled.Send(Get("/stalled")));
  const Reply cut = stalled.Read(false, 3000);
  EXPECT_EQ(cut.Header("Content-Length"), std::to_string(1 << 20));
  EXPECT_EQ(stalled.Unread(), std::string(1000, 'g'));
  EXPECT_GE(stalled.WaitClosed(3000), 0);
  EXPECT_LE(site.body->reads.load(), 2);
  Client next(server.port());
  ASSERT_TRUE(next.Send(Get("/next")));
  EXPECT_EQ(next.Read(false, 3000).body, "fine");
}

}  // namespace
}  // namespace httpkit::testing
