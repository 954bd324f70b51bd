// Where the camera is and how long its client waits. The camera has a fixed
// IPv4 address and no discovery; its command port answers commands, its file
// port serves captures.
#pragma once

#include <cstdint>
#include <string>

// Time limits of one camera connection.
struct CameraLinkTimeouts {
  int connectMs = 1000;  // the connection must be established within this
  int ioMs = 2000;       // send time-out of the socket
  // Longest silence of the peer before a receive fails: long enough that a
  // camera pausing on a busy link does not cost the whole download.
  int idleMs = 30000;
  int headerMs = 30000;  // the whole reply header must arrive within this
  // The whole body must arrive within bodyMs and the time its announced
  // length takes at minBytesPerSecond, however steadily bytes come.
  int bodyMs = 30000;
  int64_t minBytesPerSecond = 262144;
};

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
