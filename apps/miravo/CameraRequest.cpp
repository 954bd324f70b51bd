/*
 * Runs one request over a CameraSocket in fixed order: connect, send, then take header lines until
 * the empty one. The first step that fails ends the run and is the result. The socket is left
 * open, so after kHeaderRead the caller receives the body on the same connection.
 */
#include "apps/miravo/CameraRequest.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <vector>

CameraRequestStep SendCameraRequest(CameraSocket& socket, const std::string& address, const char* pathAndQuery,
                                    HttpReplyHeader* header, const CameraLinkTimeouts& timeouts) {
  switch (socket.Connect(address)) {
    case CameraSocket::kConnected: break;
    case CameraSocket::kNoSocket: return CameraRequestStep::kNoSocket;
    case CameraSocket::kConnectFailed: return CameraRequestStep::kConnectFailed;
    case CameraSocket::kConnectTimeout: return CameraRequestStep::kConnectTimeout;
    case CameraSocket::kConnectError: return CameraRequestStep::kConnectError;
  }
  const std::string request = std::string("GET /") + (pathAndQuery ? pathAndQuery : "") + " HTTP/1.1\r\n\r\n";
  if (!socket.SendAll(request)) return CameraRequestStep::kSendFailed;
  return ReadCameraReplyHeader(socket, header, timeouts);
}

CameraRequestStep ReadCameraReplyHeader(CameraSocket& socket, HttpReplyHeader* header,
                                        const CameraLinkTimeouts& timeouts) {
  // A header longer than kMaxReplyHeaderBytes, or one still arriving at the
  // deadline, is no reply to wait for.
  socket.SetDeadline(CameraSocket::Clock::now() + std::chrono::milliseconds(timeouts.headerMs));
  std::vector<char> line(kMaxReplyHeaderBytes + 1);
  int64_t headerBytes = 0;
  for (;;) {
    // The size shrinks by what was stored: after 65000 bytes it is 537, room for 536 more and the
    // zero.
    const int stored = socket.GetLine(line.data(), static_cast<int>(line.size()) - static_cast<int>(headerBytes));
    headerBytes += stored;
    // A header of exactly 65536 bytes already counts as cut.
    if (stored == 0 || headerBytes >= kMaxReplyHeaderBytes) return CameraRequestStep::kHeaderCut;
    if (std::strcmp(line.data(), "\n") == 0) {
      // Otherwise receives of the body would fail once the header's time limit passed.
      socket.ClearDeadline();
      return CameraRequestStep::kHeaderRead;
    }
    header->TakeLine(line.data());
  }
}
