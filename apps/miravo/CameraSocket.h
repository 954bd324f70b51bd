// One TCP connection to the camera: IPv4 only, no name lookup, every wait
// bounded by the link's time-outs (with an exchange limit, the whole
// exchange from the connect on). Closed by Close or the destructor.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "apps/miravo/CameraLinkSettings.h"
#include "apps/shared/RateWindow.h"

// Splits "host:port" at its first colon (port read as with atoi); the host
// alone means port 80.
void SplitCameraAddress(const std::string& address, std::string* host, int* port);

class CameraSocket {
public:
  enum ConnectResult {
    kConnected,
    kNoSocket,        // the socket could not be created
    kConnectFailed,   // the connect failed at once
    kConnectTimeout,  // not established within the connect time-out
    kConnectError     // the pending connect ended with an error
  };

  using Clock = std::chrono::steady_clock;

  explicit CameraSocket(const CameraLinkTimeouts& timeouts) : timeouts_(timeouts) {}
  ~CameraSocket() { Close(); }
  CameraSocket(const CameraSocket&) = delete;
  CameraSocket& operator=(const CameraSocket&) = delete;

  ConnectResult Connect(const std::string& address);
  // Takes over a connected stream socket (closed by Close or the destructor).
  void Adopt(int fd) {
    Close();
    fd_ = fd;
  }
  // Sends the whole text; false when any of it could not be sent.
  bool SendAll(const std::string& text);
  // Receives up to count bytes: the count received, 0 when the peer closed,
  // -1 on a failure (an error, a peer silent for longer than the idle
  // time-out, or a limit passed). Interrupted and timed-out receives are
  // repeated until then.
  int Receive(char* buffer, int count);
  // Reads one header line byte by byte: CR LF and a lone CR become LF; the
  // line ends after its LF or at size - 1 bytes. Zero-terminated; returns
  // the number of bytes stored, 0 when the connection ended first.
  int GetLine(char* buffer, int size);
  // Waits up to ms for bytes (or the end of the connection): 1 when a receive
  // will not wait, 0 when the time passed, -1 on a failure.
  int WaitReadable(int ms) const;
  // Receives fail once this time has passed, however recently bytes came.
  void SetDeadline(Clock::time_point deadline) {
    deadline_ = deadline;
    hasDeadline_ = true;
  }
  void ClearDeadline() { hasDeadline_ = false; }
  // From now on receives also fail once fewer bytes than the link's rate
  // floor were sent and received over its window.
  void WatchRate() { rate_.emplace(timeouts_.rate, NowMs()); }
  // Whether the deadline, the exchange limit or the rate floor has passed.
  bool PastLimits() const { return Clock::now() >= LimitsEnd(); }
  void Close();
  int Handle() const { return fd_; }

private:
  // poll for events until the given time: 1 ready, 0 time passed, -1 failure.
  int WaitFor(short events, Clock::time_point until) const;
  // Receive with recv flags (MSG_PEEK leaves the bytes in the stream).
  int ReceiveWith(char* buffer, int count, int flags);
  // The earliest of the deadline, the exchange limit and the rate floor's
  // cut (Clock::time_point::max() when none is set).
  Clock::time_point LimitsEnd() const;
  static int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  }

  CameraLinkTimeouts timeouts_;
  int fd_ = -1;
  Clock::time_point deadline_;
  bool hasDeadline_ = false;
  Clock::time_point exchangeEnd_ = Clock::time_point::max();
  std::optional<RateWindow> rate_;
};
