/*
 * A small blocking HTTP client for loopback servers, built on plain sockets. SendRequest connects
 * and sends, ReadAnswer collects bytes until the connection ends and splits head from body;
 * HttpExchange joins the two, while PendingGets separates them to keep several requests open at
 * once. WaitListening polls the kernel's socket table before a test connects.
 */
#include "tests/support/LoopbackHttp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <strings.h>
#include <thread>

namespace testsupport {

std::string HttpAnswer::Header(const std::string& name) const {
  // Starting at the first line break skips the status line.
  size_t start = head.find("\r\n");
  while (start != std::string::npos && start + 2 < head.size()) {
    start += 2;
    const size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t colon = line.find(':');
    // The colon must sit right after the name, so "Content" does not match "Content-Length". An
    // absent header and an empty one both give an empty string.
    if (colon == name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
      const size_t value = line.find_first_not_of(' ', colon + 1);
      return value == std::string::npos ? std::string() : line.substr(value);
    }
    start = end;
  }
  return std::string();
}

int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

namespace {

// Whether /proc/net/tcp lists a socket in the LISTEN state (0A) on port
// of 127.0.0.1 or of any address.
bool ListeningNow(int port) {
  // Reading the table instead of trying to connect leaves the server without an extra connection.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    if (!(fields >> slot >> local >> remote >> state) || state != "0A") continue;
    const size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    const std::string address = local.substr(0, colon);
    if ((address == "0100007F" || address == "00000000") &&
        std::strtol(local.c_str() + colon + 1, nullptr, 16) == port)
      return true;
  }
  return false;
}

}  // namespace

bool WaitListening(int port, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!ListeningNow(port)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

namespace {

// A connection with 10 s time-outs for each send and receive and the
// request sent whole, the sending side then shut when shutWrite (a server
// waiting for more sees its end); -1 when no connection.
int SendRequest(int port, const std::string& request, bool shutWrite) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return -1;
  struct timeval timeout = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  size_t sent = 0;
  while (sent < request.size()) {
    // MSG_NOSIGNAL turns a connection closed by the server into an error return; SIGPIPE would end
    // the test process. After a failed send the descriptor is still returned, so an early answer
    // can be read.
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  if (shutWrite) shutdown(fd, SHUT_WR);
  return fd;
}

// Reads the answer until the server closes, and closes fd.
HttpAnswer ReadAnswer(int fd) {
  HttpAnswer answer;
  if (fd < 0) return answer;
  std::string all;
  char buffer[65536];
  // Stops at the server's close, on an error or after 10 s without data; what arrived until then
  // is still parsed.
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) all.append(buffer, static_cast<size_t>(n));
  close(fd);
  const size_t split = all.find("\r\n\r\n");
  // Without the blank line that ends the head, the answer stays as default-constructed, even if
  // some bytes came.
  if (split == std::string::npos) return answer;
  answer.head = all.substr(0, split);
  answer.body = all.substr(split + 4);
  if (answer.head.compare(0, 9, "HTTP/1.0 ") == 0 || answer.head.compare(0, 9, "HTTP/1.1 ") == 0)
    answer.status = std::atoi(answer.head.c_str() + 9);
  return answer;
}

}  // namespace

HttpAnswer HttpExchange(int port, const std::string& request) { return ReadAnswer(SendRequest(port, request, true)); }

// Returns once the requests are sent, with no answer read and the sending sides left open. A
// failed connection keeps its place as -1.
PendingGets::PendingGets(int port, const std::string& target, int count) {
  for (int i = 0; i < count; ++i) fds_.push_back(SendRequest(port, "GET " + target + " HTTP/1.0\r\n\r\n", false));
}

PendingGets::~PendingGets() {
  for (int fd : fds_)
    if (fd >= 0) close(fd);
}

std::vector<HttpAnswer> PendingGets::Answers() {
  std::vector<HttpAnswer> answers;
  for (int& fd : fds_) {
    answers.push_back(ReadAnswer(fd));
    // ReadAnswer has closed the descriptor; -1 stops the destructor from closing a number that may
    // since belong to another file. A second call therefore returns default answers.
    fd = -1;
  }
  return answers;
}

HttpAnswer HttpGet(int port, const std::string& target) { return HttpExchange(port, "GET " + target + " HTTP/1.0\r\n\r\n"); }

}  // namespace testsupport
