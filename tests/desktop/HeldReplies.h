// Clients of large replies that take nothing of the body, or take it only
// once its file has changed: a server that reads a file whole for each of
// them holds it in memory, and sends it whole however the file changed.
// The checks report through gtest.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

// The resident memory of a process in KiB; 0 when unknown.
inline long ResidentKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

// size bytes of text without a zero byte, `first` at its start.
inline bool WriteLargeText(const std::string& path, size_t size, const std::string& first = std::string()) {
  std::string text = first;
  text.resize(size, 'x');
  for (size_t i = first.size(); i < size; i += 61) text[i] = '\n';
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(out);
}

// One GET on a connection of its own with a 16 KiB receive buffer: its head
// is waited for without taking anything from the socket, the body read only
// when asked. Closed at the end of its scope.
class HeldReply {
public:
  HeldReply(int port, const std::string& target) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (fd_ < 0) return;
    const int buffer = 16 << 10;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
      return;
    // The head, peeked at until it is whole (10 s at most).
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string seen(16 << 10, '\0');
    while (std::chrono::steady_clock::now() < giveUp) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) < 0) return;
      const ssize_t n = ::recv(fd_, &seen[0], seen.size(), MSG_PEEK | MSG_DONTWAIT);
      const size_t end = n > 0 ? seen.find("\r\n\r\n") : std::string::npos;
      if (end != std::string::npos && end + 4 <= static_cast<size_t>(n)) {
        head_ = seen.substr(0, end + 4);
        break;
      }
      if (n == 0) return;
    }
    const size_t field = head_.find("\r\nContent-Length: ");
    if (field != std::string::npos) length_ = std::atoll(head_.c_str() + field + 18);
  }
  ~HeldReply() {
    if (fd_ >= 0) ::close(fd_);
  }
  HeldReply(const HeldReply&) = delete;
  HeldReply& operator=(const HeldReply&) = delete;

  // Status line and fields up to the empty line; empty when none came.
  const std::string& head() const { return head_; }
  long long contentLength() const { return length_; }

  // Reads the head and as much of the body as comes, until the server ends
  // the connection, the whole Content-Length is in, or nothing comes for
  // 10 s: the body's bytes received.
  long long ReadBody() {
    const timeval timeout = {10, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    long long skip = static_cast<long long>(head_.size()), body = 0;
    char chunk[65536];
    while (body < length_) {
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n <= 0) {
        ended_ = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        break;
      }
      const long long taken = n > skip ? n - skip : 0;
      skip = n > skip ? 0 : skip - n;
      body += taken;
    }
    return body;
  }
  // True when ReadBody met the end of the connection (not its time-out).
  bool ended() const { return ended_; }

private:
  int fd_;
  std::string head_;
  long long length_ = -1;
  bool ended_ = false;
};

// A large reply and the file its bytes come from.
struct LargeReply {
  std::string target, file;
};

// Two clients of each reply at once that take nothing of the body once the
// head is out: the server holds a few of its buffers for each, never the
// file (a route that read its file whole would hold it twice).
inline void ExpectHeldRepliesCostBuffersOnly(int port, pid_t pid, const std::vector<LargeReply>& replies,
                                             long long fileSize) {
  const long before = ResidentKiB(pid);
  ASSERT_GT(before, 0);
  std::vector<std::unique_ptr<HeldReply>> held;
  for (const LargeReply& r : replies) {
    for (int i = 0; i < 2; ++i) {
      held.emplace_back(new HeldReply(port, r.target));
      ASSERT_EQ(held.back()->head().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r.target << "\n" << held.back()->head();
      ASSERT_GE(held.back()->contentLength(), fileSize - 64) << r.target;
    }
  }
  const long during = ResidentKiB(pid);
  EXPECT_LT(during - before, static_cast<long>(fileSize >> 10));
  std::printf("resident: %ld KiB before, %ld KiB while %zu clients of %lld MiB files wait\n", before, during,
              held.size(), fileSize >> 20);
}

// Each reply's file cut to nothing once its head is out: the server ends
// the connection where the bytes end, short of the length the head gave.
inline void ExpectACutFileEndsTheConnection(int port, const std::vector<LargeReply>& replies) {
  for (const LargeReply& r : replies) {
    HeldReply reply(port, r.target);
    ASSERT_EQ(reply.head().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << r.target << "\n" << reply.head();
    std::filesystem::resize_file(r.file, 0);
    const long long body = reply.ReadBody();
    EXPECT_LT(body, reply.contentLength()) << r.target;
    EXPECT_TRUE(reply.ended()) << r.target << ": " << body << " bytes of " << reply.contentLength();
  }
}

}  // namespace testsupport
