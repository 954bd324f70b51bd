// The reply limits on real exchanges with peers on 127.0.0.1: a request's
// body read slowly but above the rate floor goes through, one read below it
// is cut, a peer may think between the body and its answer, Qt holds no
// more of a reply than its read buffer, and a reply longer than it announced
// is cut.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "apps/shared/ReplyLimits.h"
#include "apps/shared/tests/NetworkTestApp.h"
#include "tests/support/ScriptedHttpServer.h"

namespace {

void App() { sharedtest::NetworkTestApp(); }

// A peer for one POST: it reads the body at bytesPerSecond (in pieces of
// 4 KiB), waits thinkMs, answers "OK". Its receive buffer is small and it
// takes small segments, which keeps the client's send buffer small too:
// Qt tells how much of a body went out as it hands more of it to the
// socket, so the client learns of the peer's reading within what the
// buffers hold (under a megabyte; megabytes with the loopback's own large
// segments) and Qt's 100 ms between reports.
class SlowReader {
public:
  SlowReader(int64_t bytesPerSecond, int thinkMs) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    const int small = 16384;
    setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    const int segment = 4096;
    setsockopt(listener_, IPPROTO_TCP, TCP_MAXSEG, &segment, sizeof segment);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    listen(listener_, 1);
    thread_ = std::thread([this, bytesPerSecond, thinkMs] { Serve(bytesPerSecond, thinkMs); });
  }
  ~SlowReader() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  int port() const { return port_; }

private:
  void Serve(int64_t bytesPerSecond, int thinkMs) {
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string head;
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) head += c;
    const size_t at = head.find("Content-Length: ");
    const int64_t length = at == std::string::npos ? 0 : std::stoll(head.substr(at + 16));
    const auto start = std::chrono::steady_clock::now();
    char piece[4096];
    int64_t read = 0;
    while (read < length && !stop_) {
      const ssize_t n = recv(fd, piece, static_cast<size_t>(std::min<int64_t>(sizeof piece, length - read)), 0);
      if (n <= 0) break;
      read += n;
      std::this_thread::sleep_until(start + std::chrono::microseconds(read * 1000000 / bytesPerSecond));
    }
    if (read == length) {
      std::this_thread::sleep_for(std::chrono::milliseconds(thinkMs));
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK";
      send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    }
    close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Runs the event loop until reply finishes (at most limitMs).
bool WaitFinished(QNetworkReply* reply, int limitMs) {
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  QTimer::singleShot(limitMs, &loop, &QEventLoop::quit);
  if (!reply->isFinished()) loop.exec();
  return reply->isFinished();
}

// The window is long beside the client's view of the upload (a report
// every 100 ms or so, the first of them after the first 16 KiB alone), and
// the peer that keeps to the floor reads at 16 times it: it is cut only if
// the whole exchange stood still for most of a window, or moved at a
// sixteenth of its pace all through one, which no busy machine does. The
// window's sliding itself is RateWindow's test.
TEST(ReplyLimits, AnUploadReadSlowlyGoesThroughAboveTheFloorAndIsCutBelowIt) {
  App();
  const RateFloor floor{128 << 10, 500};  // 256 KiB a second
  struct Case {
    const char* name;
    int64_t readBytesPerSecond;
    int thinkMs;  // between the whole body and the answer
    bool through;
  };
  const Case cases[] = {
      {"read at sixteen times the floor, over several windows", 4 << 20, 0, true},
      {"read at an eighth of it", 32 << 10, 0, false},
      {"read whole, then answered after a pause of two windows", 64 << 20, 1000, true},
  };
  // Well beyond what the sockets' buffers take in at once.
  const QByteArray body(8 << 20, 'p');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlowReader peer(c.readBytesPerSecond, c.thinkMs);
    QNetworkAccessManager network;
    QNetworkRequest request(QUrl(QString("http://127.0.0.1:%1/upload").arg(peer.port())));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/octet-stream");
    QNetworkReply* reply = network.post(request, body);
    replylimits::Bounds bounds;
    bounds.maxBytes = 1024;
    bounds.rate = floor;
    replylimits::Watch(reply, bounds);
    QElapsedTimer since;
    since.start();
    ASSERT_TRUE(WaitFinished(reply, 20000));
    if (c.through) {
      EXPECT_EQ(replylimits::ErrorOf(reply), QNetworkReply::NoError);
      EXPECT_EQ(reply->readAll(), "OK");
      // The paced upload did outlast the buffers by windows.
      if (c.thinkMs == 0) {
        EXPECT_GT(since.elapsed(), 2 * floor.windowMs);
      }
    } else {
      EXPECT_EQ(replylimits::CutOf(reply), replylimits::Cut::kTooSlow);
      EXPECT_EQ(replylimits::ErrorOf(reply), QNetworkReply::TimeoutError);
      EXPECT_LT(since.elapsed(), 5000);
    }
    delete reply;
  }
}

// A caller that reads nothing yet: Qt stops reading at the read buffer, so
// a body without end costs no more than that (and is not cut as too large).
// Both callers here are let have twice their 256 KiB and a 64 KiB margin held
// unread: 576 KiB. The reply itself fills most of that (Qt's network thread
// keeps the rest), so that it holds more than the cap of a body kept whole,
// which is then cut, and well more than a reader's read-ahead.
TEST(ReplyLimits, QtHoldsNoMoreOfAReplyThanItsReadBuffer) {
  App();
  testsupport::ScriptedHttpServer server([](const testsupport::ScriptedRequest&) {
    testsupport::ScriptedReply reply;
    reply.announcedLength = testsupport::ScriptedReply::kNoLength;
    reply.endless = true;
    return reply;
  });
  constexpr qint64 kMayHold = 576 << 10;
  constexpr qint64 kFilled = kMayHold * 3 / 4;
  struct Case {
    const char* name;
    qint64 maxBytes, readAheadBytes;
    bool tooLarge;  // the buffer holds more than the cap: the reply is cut
  };
  const Case cases[] = {
      {"a body kept whole", 256 << 10, 0, true},
      {"a body read as it comes", 64 << 20, 256 << 10, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QNetworkAccessManager network;
    QNetworkReply* reply = network.get(QNetworkRequest(QUrl(QString("http://127.0.0.1:%1/x").arg(server.port()))));
    replylimits::Bounds bounds;
    bounds.maxBytes = c.maxBytes;
    bounds.readAheadBytes = c.readAheadBytes;
    bounds.rate = {0, 0};
    replylimits::Watch(reply, bounds);
    qint64 most = 0;
    QObject::connect(reply, &QNetworkReply::readyRead, [&] { most = std::max(most, reply->bytesAvailable()); });
    // Until the reply is cut, or Qt has filled its buffer, and a while more.
    QElapsedTimer since;
    since.start();
    while (!reply->isFinished() && most <= kFilled && since.elapsed() < 10000) WaitFinished(reply, 50);
    WaitFinished(reply, 300);
    EXPECT_EQ(reply->isFinished(), c.tooLarge);
    EXPECT_EQ(replylimits::CutOf(reply), c.tooLarge ? replylimits::Cut::kTooLarge : replylimits::Cut::kNone);
    EXPECT_LE(reply->bytesAvailable(), kMayHold);
    EXPECT_LE(most, kMayHold);
    if (!c.tooLarge) {
      EXPECT_GT(most, kFilled);  // the buffer did fill (a cut reply may go at its first bytes)
    }
    reply->abort();
    delete reply;
  }
}

// A reply that brings more body than its header announced is not the reply
// it announced: it is cut as too large, however far below the cap. Chunked,
// its body runs on past the length its header also announces.
TEST(ReplyLimits, AReplyLongerThanItsAnnouncedLengthIsCut) {
  App();
  testsupport::ScriptedHttpServer peer([](const testsupport::ScriptedRequest&) {
    testsupport::ScriptedReply reply;
    reply.contentType = "application/octet-stream";
    reply.announcedLength = 1000;
    reply.headers = "Transfer-Encoding: chunked\r\n";
    for (int i = 0; i < 64; ++i) reply.body += "4000\r\n" + std::string(0x4000, 'z') + "\r\n";
    reply.body += "0\r\n\r\n";
    return reply;
  });
  QNetworkAccessManager network;
  QNetworkReply* reply = network.get(QNetworkRequest(QUrl(QString("http://127.0.0.1:%1/x").arg(peer.port()))));
  replylimits::Bounds bounds;
  bounds.maxBytes = 64 << 20;
  bounds.rate = {0, 0};
  replylimits::Watch(reply, bounds);
  ASSERT_TRUE(WaitFinished(reply, 10000));
  EXPECT_EQ(replylimits::CutOf(reply), replylimits::Cut::kTooLarge);
  EXPECT_EQ(replylimits::ErrorOf(reply), replylimits::kTooLargeError);
  delete reply;
}

}  // namespace
