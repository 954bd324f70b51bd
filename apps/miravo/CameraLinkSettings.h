// Where the camera is and how long its client waits. The camera has a fixed
// IPv4 address and no discovery; its command port answers commands, its file
// port serves captures.
#pragma once

#include <cstdint>
#include <string>

#include "apps/shared/RateWindow.h"

// Time limits of one camera connection.
struct CameraLinkTimeouts {
  int connectMs = 1000;  // the connection must be established within this
  int ioMs = 2000;       // send time-out of the socket
  // Longest silence of the peer before a receive fails: long enough that a
  // camera pausing on a busy link does not cost the whole download.
  int idleMs = 30000;
  int headerMs = 30000;  // the whole reply header must arrive within this
  // The body, however steadily its bytes come, fails once fewer than the
  // floor's bytes arrived over its window.
  RateFloor rate = RateFloor();
  // > 0: the whole exchange, from the connect to the body's last byte, ends
  // within this.
  int exchangeMs = 0;
};

// The command link's limits: no command, however its bytes come, outlasts
// the connect, send and receive time-outs by more than a few seconds. Within
// that bound a silence is no failure: the camera answers a capture only once
// its control loop has taken it, which waits for whatever the loop is doing
// (right after the camera starts, setting up its motion sensor), and a
// receive that times out is tried again. A camera that never answers is cut
// by the bound.
inline CameraLinkTimeouts CommandLinkTimeouts(CameraLinkTimeouts timeouts) {
  if (timeouts.exchangeMs <= 0) timeouts.exchangeMs = timeouts.connectMs + 2 * timeouts.ioMs + 5000;
  timeouts.idleMs = timeouts.exchangeMs;
  return timeouts;
}

struct CameraLinkSettings {
  static constexpr const char* kDefaultHost = "192.168.42.1";
  static constexpr int kDefaultCommandPort = 8080;
  static constexpr int kDefaultFilePort = 8081;

  std::string host = kDefaultHost;
  int commandPort = kDefaultCommandPort;
  int filePort = kDefaultFilePort;
  CameraLinkTimeouts timeouts;

  // Texts of the form host, colon, port.
  std::string CommandAddress() const { return host + ":" + std::to_string(commandPort); }
  std::string FileAddress() const { return host + ":" + std::to_string(filePort); }
};
