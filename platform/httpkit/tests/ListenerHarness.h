// What the listener tests share: the Qt application of the test process, a
// listener running on a thread of its own, a plain socket client on
// 127.0.0.1, a small test site (a page and 50 images made here), the Qt
// messages logged meanwhile, and a child process with a time limit.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <zlib.h>

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QSettings>
#include <QStringList>
#include <QThread>
#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/httpkit/HttpListener.h"
#include "platform/httpkit/HttpRequest.h"
#include "platform/httpkit/HttpRequestHandler.h"
#include "platform/httpkit/HttpResponse.h"
#include "tests/support/ChildProcess.h"

namespace httpkit::testing {

// Every Qt message of the process, kept for the tests to search.
class MessageLog {
 public:
  static MessageLog& Get() {
    static MessageLog log;
    return log;
  }
  void Clear() {
    QMutexLocker lock(&mutex_);
    messages_.clear();
  }
  std::string All() {
    QMutexLocker lock(&mutex_);
    std::string all;
    for (const std::string& m : messages_) all += m + "\n";
    return all;
  }
  static void Handler(QtMsgType, const QMessageLogContext&, const QString& message) {
    QMutexLocker lock(&Get().mutex_);
    Get().messages_.push_back(message.toStdString());
  }

 private:
  QMutex mutex_;
  std::vector<std::string> messages_;
};

// The QCoreApplication of the test process, made before the first test and
// destroyed after the last. Its event loop is not run: each listener runs
// on a thread of its own.
class QtApplication : public ::testing::Environment {
 public:
  void SetUp() override {
    qInstallMessageHandler(&MessageLog::Handler);
    app_ = std::make_unique<QCoreApplication>(argc_, argv_);
  }
  void TearDown() override { app_.reset(); }

 private:
  int argc_ = 1;
  char name_[16] = "httpkit_tests";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QCoreApplication> app_;
};

inline ::testing::Environment* const kQtApplication = ::testing::AddGlobalTestEnvironment(new QtApplication);

// Writes the keys into a settings file under [listener] and opens it, inside
// that group, as the programs do.
inline std::unique_ptr<QSettings> ListenerSettings(const std::map<std::string, std::string>& keys) {
  static std::atomic<int> count{0};
  const std::string path = ::testing::TempDir() + "/listener" + std::to_string(count++) + ".ini";
  std::ofstream out(path, std::ios::trunc);
  out << "[listener]\n";
  for (const auto& key : keys) out << key.first << "=" << key.second << "\n";
  out.close();
  auto settings = std::make_unique<QSettings>(QString::fromStdString(path), QSettings::IniFormat);
  settings->beginGroup("listener");
  return settings;
}

// A listener on 127.0.0.1 (port 0 unless the keys say otherwise) whose
// thread runs its event loop.
class ServerThread {
 public:
  ServerThread(std::map<std::string, std::string> keys, HttpRequestHandler* handler) {
    keys.emplace("host", "127.0.0.1");
    keys.emplace("port", "0");
    const std::unique_ptr<QSettings> settings = ListenerSettings(keys);
    context_.moveToThread(&thread_);
    thread_.start();
    QMetaObject::invokeMethod(
        &context_, [&] { listener_ = new HttpListener(settings.get(), handler, nullptr); },
        Qt::BlockingQueuedConnection);
  }
  ~ServerThread() {
    QMetaObject::invokeMethod(&context_, [this] { delete listener_; }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
  }
  HttpListener& listener() { return *listener_; }
  int port() const { return listener_->port(); }

 private:
  QThread thread_;
  QObject context_;
  HttpListener* listener_ = nullptr;
};

// A reply as read from the socket.
struct Reply {
  int status = -1;  // -1: nothing (or no status line) came
  std::string head;
  std::string body;
  std::string Header(const std::string& name) const {
    const std::string key = "\r\n" + name + ": ";
    const size_t at = head.find(key);
    if (at == std::string::npos) return std::string();
    const size_t from = at + key.size();
    return head.substr(from, head.find("\r\n", from) - from);
  }
};

// One TCP connection to 127.0.0.1:port.
class Client {
 public:
  // `from`: the local address to connect from (another of 127.0.0.0/8).
  explicit Client(int port, const char* from = nullptr) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, from, &local.sin_addr);
      bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() {
    if (fd_ >= 0) close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void Close() {
    close(fd_);
    fd_ = -1;
  }
  bool Send(const std::string& bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }
  // Reads one reply; `headOnly` for the answer to HEAD (no body follows).
  Reply Read(bool headOnly = false, int timeoutMs = 10000) {
    Reply reply;
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!Fill(timeoutMs)) return reply;
    reply.head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    if (reply.head.compare(0, 9, "HTTP/1.1 ") == 0) reply.status = std::atoi(reply.head.c_str() + 9);
    const std::string length = reply.Header("Content-Length");
    const size_t bodySize = headOnly || length.empty() ? 0 : std::stoul(length);
    while (buffer_.size() < bodySize)
      if (!Fill(timeoutMs)) return reply;
    reply.body = buffer_.substr(0, bodySize);
    buffer_.erase(0, bodySize);
    return reply;
  }
  // Waits for the server to close; the time it took in ms, or -1 when it
  // did not close within `timeoutMs` or sent more bytes first.
  long WaitClosed(int timeoutMs) {
    const auto start = std::chrono::steady_clock::now();
    const size_t before = buffer_.size();
    const bool open = Fill(timeoutMs);
    const long ms = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
    return !open && closed_ && buffer_.size() == before ? ms : -1;
  }
  const std::string& Unread() const { return buffer_; }

 private:
  // Appends what arrives within the time-out; false at the end of the
  // stream (closed_ set), on a reset, or when nothing came.
  bool Fill(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return false;
    char chunk[65536];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  std::string buffer_;
};

inline std::string Get(const std::string& path, const std::string& fields = "Host: 127.0.0.1\r\n") {
  return "GET " + path + " HTTP/1.1\r\n" + fields + "\r\n";
}

// The test site: /site/page.html loads 50 images /site/img/N.png (even N)
// and /site/img/N.jpg (odd N), each of width 8 + N, and writes how many
// loaded with the right width into the element "result" once the page has
// loaded. Any other path answers 404 with the path as its body. Counts the
// requests it serves.
class TestSite : public HttpRequestHandler {
 public:
  static constexpr int kImages = 50;

  TestSite() {
    std::string page =
        "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>listener test</title></head><body>\n"
        "<div id=\"images\"></div><p id=\"result\">pending</p>\n<script>\n"
        "var loaded = 0, wrong = 0, failed = 0, box = document.getElementById('images');\n"
        "for (var i = 0; i < 50; ++i) {\n"
        "  var img = new Image();\n"
        "  img.dataset.width = 8 + i;\n"
        "  img.onload = function () { if (this.naturalWidth == this.dataset.width) ++loaded; else ++wrong; };\n"
        "  img.onerror = function () { ++failed; };\n"
        "  img.src = 'img/' + i + (i % 2 ? '.jpg' : '.png');\n"
        "  box.appendChild(img);\n"
        "}\n"
        "window.addEventListener('load', function () {\n"
        "  document.getElementById('result').textContent = 'loaded=' + loaded + ' wrong=' + wrong + ' failed=' + failed;\n"
        "});\n</script></body></html>\n";
    files_["/site/page.html"] = {"text/html; charset=UTF-8", page};
    for (int i = 0; i < kImages; ++i) {
      const int width = 8 + i;
      const int height = 6 + i % 7;
      if (i % 2 == 0)
        files_["/site/img/" + std::to_string(i) + ".png"] = {"image/png", Png(width, height, i)};
      else
        files_["/site/img/" + std::to_string(i) + ".jpg"] = {"image/jpeg", Jpeg(width, height, i)};
    }
  }

  void service(HttpRequest& request, HttpResponse& response) override {
    ++requests_;
    const std::string path = request.getPath().toStdString();
    const auto file = files_.find(path);
    if (file == files_.end()) {
      response.setStatus(404, "NOT FOUND");
      response.setHeader("Content-Type", "text/plain");
      response.write(QByteArray::fromStdString(path));
      return;
    }
    response.setHeader("Content-Type", QByteArray::fromStdString(file->second.first));
    response.write(QByteArray::fromStdString(file->second.second));
  }

  const std::string& File(const std::string& path) const { return files_.at(path).second; }
  int Requests() const { return requests_.load(); }

  // A PNG of width x height pixels in one colour per image.
  static std::string Png(int width, int height, int seed) {
    std::string raw;
    for (int y = 0; y < height; ++y) {
      raw.push_back('\0');  // filter: none
      for (int x = 0; x < width; ++x) raw += {char(seed * 5), char(255 - seed), char(x * 4 + y)};
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(&packed[0]), &size, reinterpret_cast<const Bytef*>(raw.data()),
             static_cast<uLong>(raw.size()));
    packed.resize(size);
    const auto be32 = [](uint32_t v) {
      return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
    };
    const auto chunk = [&be32](const std::string& type, const std::string& data) {
      const std::string typed = type + data;
      return be32(static_cast<uint32_t>(data.size())) + typed +
             be32(static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(typed.data()),
                                              static_cast<uInt>(typed.size()))));
    };
    const std::string header = be32(static_cast<uint32_t>(width)) + be32(static_cast<uint32_t>(height)) +
                               std::string{8, 2, 0, 0, 0};
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", header) + chunk("IDAT", packed) + chunk("IEND", "");
  }

  // A baseline JPEG of width x height pixels.
  static std::string Jpeg(int width, int height, int seed) {
    std::vector<unsigned char> rgb(static_cast<size_t>(3 * width * height));
    for (size_t i = 0; i < rgb.size(); ++i) rgb[i] = static_cast<unsigned char>(seed * 9 + i);
    tjhandle encoder = tjInitCompress();
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    const int failed = tjCompress2(encoder, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size, TJSAMP_444, 90, 0);
    std::string bytes = failed ? std::string() : std::string(reinterpret_cast<char*>(jpeg), size);
    tjFree(jpeg);
    tjDestroy(encoder);
    return bytes;
  }

 private:
  std::map<std::string, std::pair<std::string, std::string>> files_;
  std::atomic<int> requests_{0};
};

// Holds each request for "/hold" until it is released, or until `release`
// requests are held; answers any other path at once.
class HeldRequests : public HttpRequestHandler {
 public:
  explicit HeldRequests(int release = 1 << 30) : release_(release) {}
  void service(HttpRequest& request, HttpResponse& response) override {
    if (request.getPath() == "/hold") {
      std::unique_lock<std::mutex> lock(mutex_);
      ++held_;
      changed_.notify_all();
      changed_.wait_for(lock, std::chrono::seconds(10), [this] { return open_ || held_ >= release_; });
    }
    response.setHeader("Content-Type", "text/plain");
    response.write(request.getPath());
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  ~HeldRequests() override { Release(); }

 private:
  const int release_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int held_ = 0;
  bool open_ = false;
};

// True when the server has closed the connection (or sent something).
inline bool ServerSpoke(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 0) > 0;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace httpkit::testing
