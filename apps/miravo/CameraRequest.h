// The first half of every camera request: connect, send the GET, read the
// reply header. What follows (the body) is the caller's.
#pragma once

#include <string>

#include "apps/miravo/CameraSocket.h"
#include "apps/miravo/HttpReplyHeader.h"

enum class CameraRequestStep {
  kHeaderRead,      // the header ended with its empty line (check its fields)
  kNoSocket,        // no socket could be created
  kConnectFailed,   // the connect failed at once
  kConnectTimeout,  // the connection was not established in time
  kConnectError,    // the pending connect ended with an error
  kSendFailed,      // the request could not be sent whole
  kHeaderCut        // the connection ended (or went silent) inside the header, or the header
                    // was longer than kMaxReplyHeaderBytes or not whole by the header deadline
};

constexpr int kMaxReplyHeaderBytes = 65536;

// Sends "GET /" + pathAndQuery + " HTTP/1.1\r\n\r\n" (no header fields) to
// the camera address and reads the reply header into header, within the
// header time limit of timeouts.
CameraRequestStep SendCameraRequest(CameraSocket& socket, const std::string& address, const char* pathAndQuery,
                                    HttpReplyHeader* header, const CameraLinkTimeouts& timeouts);

// The reply-header part of SendCameraRequest on a connection whose request
// was sent: kHeaderRead or kHeaderCut.
CameraRequestStep ReadCameraReplyHeader(CameraSocket& socket, HttpReplyHeader* header,
                                        const CameraLinkTimeouts& timeouts);
