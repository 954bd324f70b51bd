#include "apps/miravo/CameraRequest.h"

#include <cstring>
#include <vector>

CameraRequestStep SendCameraRequest(CameraSocket& socket, const std::string& address, const char* pathAndQuery,
                                    HttpReplyHeader* header) {
  switch (socket.Connect(address)) {
    case CameraSocket::kConnected: break;
    case CameraSocket::kNoSocket: return CameraRequestStep::kNoSocket;
    case CameraSocket::kConnectFailed: return CameraRequestStep::kConnectFailed;
    case CameraSocket::kConnectTimeout: return CameraRequestStep::kConnectTimeout;
    case CameraSocket::kConnectError: return CameraRequestStep::kConnectError;
  }
  const std::string request = std::string("GET /") + (pathAndQuery ? pathAndQuery : "") + " HTTP/1.1\r\n\r\n";
  if (!socket.SendAll(request)) return CameraRequestStep::kSendFailed;

  std::vector<char> line(65536);
  for (;;) {
    if (socket.GetLine(line.data(), static_cast<int>(line.size())) == 0) return CameraRequestStep::kHeaderCut;
    if (std::strcmp(line.data(), "\n") == 0) return CameraRequestStep::kHeaderRead;
    header->TakeLine(line.data());
  }
}
