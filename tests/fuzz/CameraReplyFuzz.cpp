// The camera client's reading of a reply: any bytes arrive on a connection
// (a local socket pair, then the end of the connection) and go through the
// same socket, header and body code as a reply from the camera. A plain
// manager either hands out the body, zero-terminated, as long as the header
// announced, or fails with an "ERROR" text and status -1.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "apps/miravo/CameraManager.h"
#include "apps/miravo/CameraRequest.h"
#include "apps/miravo/CameraSocket.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// The reply bytes on the far end of a connection that then closes.
int Connection(const uint8_t* data, size_t size) {
  int ends[2];
  Require(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0);
  const int bytes = 4 << 20;
  setsockopt(ends[1], SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
  setsockopt(ends[0], SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  for (size_t sent = 0; sent < size;) {
    const ssize_t n = send(ends[1], data + sent, size - sent, MSG_NOSIGNAL);
    Require(n > 0);
    sent += static_cast<size_t>(n);
  }
  close(ends[1]);
  return ends[0];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Beyond what one socket buffer holds the test would block on itself.
  if (size > (1 << 20)) return 0;
  CameraLinkTimeouts timeouts;
  timeouts.idleMs = timeouts.headerMs = 1000;
  CameraSocket socket(timeouts);
  socket.Adopt(Connection(data, size));

  HttpReplyHeader header;
  header.status = 200;
  const CameraRequestStep step = ReadCameraReplyHeader(socket, &header, timeouts);
  Require(step == CameraRequestStep::kHeaderRead || step == CameraRequestStep::kHeaderCut);
  if (header.Valid()) Require(header.length >= 0 && header.status >= 0 && header.status <= 999);

  CameraManager manager("/nonexistent/out", "/nonexistent/jpeg", "127.0.0.1:1", false, 1, 0);
  manager.SetTimeouts(timeouts);
  int length = 0, status = header.status;
  if (manager.ReceivePlainReply(socket, step, header, &length, &status)) {
    Require(step == CameraRequestStep::kHeaderRead && length == header.length && status == header.status);
    Require(manager.ReplyCapacity() > length && manager.ReplyBuffer()[length] == '\0');
  } else {
    Require(status == -1 && std::strncmp(manager.ReplyBuffer(), "ERROR", 5) == 0);
  }
  return 0;
}
