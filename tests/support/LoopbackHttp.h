// A minimal HTTP client for tests: one request on one connection to
// 127.0.0.1 (or many at once), the whole answer read until the server
// closes (bounded by a 10 s receive time-out).
#pragma once

#include <string>
#include <vector>

namespace testsupport {

struct HttpAnswer {
  int status = -1;       // -1: no answer
  std::string head;      // status line and headers
  std::string body;
  std::string Header(const std::string& name) const;  // value of a header, empty when absent
};

// Sends `request` as it is (request line, headers, empty line, body).
HttpAnswer HttpExchange(int port, const std::string& request);
// A socket connected to 127.0.0.1:port, or -1; the caller closes it.
int ConnectLoopback(int port);
// Waits up to timeoutMs for a socket listening on 127.0.0.1:port (or on
// any address), as /proc/net/tcp shows it, without connecting to it; false
// when none came. A server's port can be known (bound) before it listens.
bool WaitListening(int port, int timeoutMs);
// "GET /target HTTP/1.0" with an empty header block.
HttpAnswer HttpGet(int port, const std::string& target);

// count GETs of target as HttpGet sends it (the sending side left open),
// each on a connection of its own, all sent before any answer is read.
class PendingGets {
public:
  PendingGets(int port, const std::string& target, int count);
  ~PendingGets();
  PendingGets(const PendingGets&) = delete;
  PendingGets& operator=(const PendingGets&) = delete;
  // The answers in the order sent (status -1: none); once.
  std::vector<HttpAnswer> Answers();

private:
  std::vector<int> fds_;
};

}  // namespace testsupport
