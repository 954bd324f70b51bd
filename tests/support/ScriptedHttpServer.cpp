/*
 * Accepts loopback connections on one thread and serves each on a worker thread of its own. A
 * worker reads and parses one request, logs it, asks the handler for a reply and plays that reply
 * out with its delays, holds and cuts. mutex_ guards the log, the open connections and the release
 * flag; stopping_ is atomic so that loops can check it without the lock. The destructor depends on
 * a strict order to get every thread out of its blocking calls.
 */
#include "tests/support/ScriptedHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace testsupport {

namespace {

// A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that has gone
// away into a false result instead of a SIGPIPE that would end the test program.
bool SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

std::string ScriptedHttpServer::Decode(const std::string& text) {
  std::string out;
  for (size_t k = 0; k < text.size(); ++k) {
    // An escape needs two hex digits after the percent sign; a cut-off or malformed one is copied
    // as it stands. "%41" becomes "A", while "%4" and "%zz" stay unchanged.
    if (text[k] == '%' && k + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[k + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[k + 2]))) {
      out += static_cast<char>(std::strtol(text.substr(k + 1, 2).c_str(), nullptr, 16));
      k += 2;
    } else {
      out += text[k];
    }
  }
  return out;
}

ScriptedHttpServer::ScriptedHttpServer(Handler handler) : handler_(std::move(handler)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname then reads back. If bind or
  // listen fails, port_ stays 0 and no acceptor runs.
  addr.sin_port = 0;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(listenFd_, 16) == 0) {
    socklen_t length = sizeof addr;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &length);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { Accept(); });
  }
}

// Order matters. Release wakes held answers, and joining the acceptor first means that workers_
// can no longer grow. Shutting the sockets down then unblocks workers waiting in recv. The workers
// are joined without the lock, since each needs it to remove its connection on the way out.
ScriptedHttpServer::~ScriptedHttpServer() {
  stopping_ = true;
  Release();
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (int fd : connections_) shutdown(fd, SHUT_RDWR);
  }
  for (auto& worker : workers_) worker.join();
  if (listenFd_ >= 0) close(listenFd_);
}

std::vector<ScriptedRequest> ScriptedHttpServer::Log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

size_t ScriptedHttpServer::RequestCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_.size();
}

void ScriptedHttpServer::Release() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The flag stays set, so answers held after this call go out at once.
    open_ = true;
  }
  released_.notify_all();
}

void ScriptedHttpServer::Accept() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms timeout lets the loop notice stopping_ even when nobody connects.
    if (poll(&p, 1, 50) <= 0) continue;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    // The descriptor is listed before its worker starts, so the worker always finds an entry to
    // remove.
    connections_.push_back(fd);
    workers_.emplace_back([this, fd] { Serve(fd); });
  }
}

void ScriptedHttpServer::Serve(int fd) {
  // The connection is closed when the answer is done, whatever the path.
  struct Closer {
    ScriptedHttpServer& server;
    int fd;
    ~Closer() {
      // Removal and close share one lock, so the destructor cannot shut down a descriptor number
      // that has already been closed and reused.
      std::lock_guard<std::mutex> lock(server.mutex_);
      server.connections_.erase(std::remove(server.connections_.begin(), server.connections_.end(), fd),
                                server.connections_.end());
      close(fd);
    }
  } closer{*this, fd};
  // The head, then as many body bytes as Content-Length says.
  std::string data;
  char buffer[16384];
  size_t headEnd = std::string::npos;
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // A client that leaves before the blank line is dropped without being logged.
    if (n <= 0) return;
    data.append(buffer, static_cast<size_t>(n));
  }
  ScriptedRequest request;
  const std::string head = data.substr(0, headEnd);
  const size_t lineEnd = head.find("\r\n");
  const std::string line = head.substr(0, lineEnd);
  const size_t s1 = line.find(' '), s2 = line.find(' ', s1 + 1);
  if (s1 == std::string::npos || s2 == std::string::npos) return;
  request.method = line.substr(0, s1);
  request.target = line.substr(s1 + 1, s2 - s1 - 1);
  const size_t q = request.target.find('?');
  request.path = Decode(request.target.substr(0, q));
  if (q != std::string::npos) {
    const std::string query = request.target.substr(q + 1);
    // Empty items are skipped and an item without "=" gets an empty value: "a=1&&b" gives (a, 1)
    // and (b, ""). Splitting comes before decoding, so an encoded "&" or "=" stays within its
    // item.
    for (size_t start = 0; start <= query.size();) {
      size_t end = query.find('&', start);
      if (end == std::string::npos) end = query.size();
      const std::string item = query.substr(start, end - start);
      if (!item.empty()) {
        const size_t eq = item.find('=');
        request.query.emplace_back(Decode(item.substr(0, eq)),
                                   eq == std::string::npos ? std::string() : Decode(item.substr(eq + 1)));
      }
      start = end + 1;
    }
  }
  size_t length = 0;
  // at stands on the CR LF in front of a header line, so the text starts two characters on. With
  // no header lines lineEnd is npos and the length stays 0.
  for (size_t at = lineEnd; at != std::string::npos && at < head.size();) {
    const size_t next = head.find("\r\n", at + 2);
    const std::string header = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
    if (strncasecmp(header.c_str(), "Content-Length:", 15) == 0) length = std::strtoul(header.c_str() + 15, nullptr, 10);
    at = next;
  }
  // The reads for the head may already have taken in part of the body.
  request.body = data.substr(headEnd + 4);
  while (request.body.size() < length) {
    const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // A client that closes early still has its request logged and answered, with the shorter body.
    if (n <= 0) break;
    request.body.append(buffer, static_cast<size_t>(n));
  }
  {
    // Logging precedes the handler, so a test can see a request whose answer is still held. The
    // handler runs outside the lock and may be called from several workers at once.
    std::lock_guard<std::mutex> lock(mutex_);
    log_.push_back(request);
  }

  const ScriptedReply reply = handler_(request);
  if (reply.noAnswer) {
    // Discards what the client sends until it closes or the destructor shuts the socket down; the
    // other reply settings have no effect here.
    while (!stopping_ && recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    return;
  }
  if (reply.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
  if (reply.hold) {
    std::unique_lock<std::mutex> lock(mutex_);
    released_.wait(lock, [this] { return open_ || stopping_.load(); });
  }
  std::string top = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) +
                    "\r\nContent-Type: " + reply.contentType + "\r\n";
  if (reply.announcedLength != ScriptedReply::kNoLength)
    top += "Content-Length: " +
           std::to_string(reply.announcedLength >= 0 ? static_cast<size_t>(reply.announcedLength) : reply.body.size()) +
           "\r\n";
  top += reply.headers + "Connection: close\r\n\r\n";
  // The cut does not alter the announced length: a 10-byte body cut at 4 still announces 10 by
  // default, so the client sees a short answer.
  const size_t bodyBytes = reply.closeAfterBytes >= 0
                               ? std::min(reply.body.size(), static_cast<size_t>(reply.closeAfterBytes))
                               : reply.body.size();
  // Bytes go out whole or, trickling, one at a time with a pause after each
  // (those of the burst whole).
  size_t burstLeft = reply.burstBytes > 0 ? static_cast<size_t>(reply.burstBytes) : 0;
  const auto sendBody = [&](const char* data, size_t size) {
    if (reply.trickleMs <= 0) return SendAll(fd, data, size);
    const size_t burst = std::min(size, burstLeft);
    burstLeft -= burst;
    if (burst > 0 && !SendAll(fd, data, burst)) return false;
    for (size_t k = burst; k < size; ++k) {
      if (stopping_ || !SendAll(fd, data + k, 1)) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(reply.trickleMs));
    }
    return true;
  };
  if (SendAll(fd, top.data(), top.size()) && sendBody(reply.body.data(), bodyBytes) && reply.endless) {
    const std::string filler(reply.trickleMs > 0 ? 1 : 65536, 'x');
    while (!stopping_ && sendBody(filler.data(), filler.size())) {
    }
  }
  // Closing only the sending side marks the end of the answer while the client's remaining bytes
  // can still be read; closing a socket with unread data can reset the connection and lose the
  // answer.
  shutdown(fd, SHUT_WR);
  // Drain until the client closes (at most 5 s), so that the answer is not reset.
  pollfd p{fd, POLLIN, 0};
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!stopping_ && std::chrono::steady_clock::now() < giveUp && poll(&p, 1, 50) >= 0) {
    if (p.revents & POLLIN) {
      if (recv(fd, buffer, sizeof buffer, 0) <= 0) break;
    } else if (p.revents & (POLLHUP | POLLERR)) {
      break;
    }
  }
}

}  // namespace testsupport
