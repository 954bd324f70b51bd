// Simulated time of the board: the monotonic clock starts at a chosen value
// and runs a chosen factor faster than the host's; sleeps and descriptor
// waits are shortened by the same factor. The wall clock and the RTC are
// offsets on top of it, so the host's clock is never set. In step mode the
// monotonic clock stands still until a sleep advances it by exactly the time
// asked for; the sleeping thread still yields the host time / speed (in
// pieces of about a millisecond), so that threads waiting on host events keep
// pace with it.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

namespace board {

class BoardClock {
public:
  void Start(double speed, uint64_t startMs, int64_t wallOffsetS, int64_t rtcOffsetS, bool step = false);

  uint64_t NowUs() const;  // monotonic, microseconds
  void SleepUs(uint64_t us);
  // Host nanoseconds for `simMs` of simulated time (a poll time-out).
  int64_t HostNs(int64_t simMs) const;

  // Wall clock and RTC as seconds and microseconds since the epoch.
  void WallTime(int64_t* seconds, int64_t* micros) const;
  void SetWallTime(int64_t seconds, int64_t micros);
  time_t RtcTime() const;
  void SetRtcTime(time_t t);

  double Speed() const { return speed_; }
  bool Stepped() const { return step_; }
  // Simulated milliseconds since the start.
  uint64_t ElapsedMs() const { return (NowUs() - startUs_) / 1000; }

private:
  double speed_ = 1.0;
  bool step_ = false;
  std::atomic<uint64_t> steppedUs_{0};
  std::atomic<uint64_t> hostDebtNs_{0};
  uint64_t startUs_ = 0;
  int64_t hostStartNs_ = 0;
  int64_t wallBaseUs_ = 0;  // wall time at simulated time startUs_
  int64_t rtcBaseS_ = 0;    // RTC time at simulated time startUs_
};

}  // namespace board
