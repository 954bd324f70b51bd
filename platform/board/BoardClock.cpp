#include "platform/board/BoardClock.h"

#include <cmath>

namespace board {
namespace {

int64_t HostClockNs(clockid_t id) {
  struct timespec ts;
  clock_gettime(id, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace

void BoardClock::Start(double speed, uint64_t startMs, int64_t wallOffsetS, int64_t rtcOffsetS, bool step) {
  speed_ = speed > 0 ? speed : 1.0;
  step_ = step;
  steppedUs_ = 0;
  hostDebtNs_ = 0;
  startUs_ = startMs * 1000;
  hostStartNs_ = HostClockNs(CLOCK_MONOTONIC);
  const int64_t hostWallUs = HostClockNs(CLOCK_REALTIME) / 1000;
  wallBaseUs_ = hostWallUs + wallOffsetS * 1000000;
  rtcBaseS_ = hostWallUs / 1000000 + rtcOffsetS;
}

uint64_t BoardClock::NowUs() const {
  if (step_) return startUs_ + steppedUs_.load();
  const double elapsedNs = static_cast<double>(HostClockNs(CLOCK_MONOTONIC) - hostStartNs_);
  return startUs_ + static_cast<uint64_t>(elapsedNs * speed_ / 1000.0);
}

int64_t BoardClock::HostNs(int64_t simMs) const {
  return static_cast<int64_t>(std::ceil(static_cast<double>(simMs) * 1e6 / speed_));
}

void BoardClock::SleepUs(uint64_t us) {
  if (step_) {
    steppedUs_ += us;
    const auto owed = static_cast<uint64_t>(static_cast<double>(us) * 1000.0 / speed_);
    if (hostDebtNs_.fetch_add(owed) + owed < 1000000) return;
    // The sleeper that finds a millisecond owed pays all of it; others that
    // crossed the mark at the same time pay what is left, which may be
    // nothing (taking back only what one saw would let the sum wrap below
    // zero while another thread takes it too).
    const uint64_t debt = hostDebtNs_.exchange(0);
    if (debt == 0) return;
    struct timespec ts;
    ts.tv_sec = static_cast<time_t>(debt / 1000000000);
    ts.tv_nsec = static_cast<long>(debt % 1000000000);
    while (nanosleep(&ts, &ts) != 0) {
    }
    return;
  }
  const double ns = std::ceil(static_cast<double>(us) * 1000.0 / speed_);
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(ns / 1e9);
  ts.tv_nsec = static_cast<long>(ns - static_cast<double>(ts.tv_sec) * 1e9);
  while (nanosleep(&ts, &ts) != 0) {
  }
}

void BoardClock::WallTime(int64_t* seconds, int64_t* micros) const {
  const int64_t us = wallBaseUs_ + static_cast<int64_t>(NowUs() - startUs_);
  *seconds = us / 1000000;
  *micros = us % 1000000;
}

void BoardClock::SetWallTime(int64_t seconds, int64_t micros) {
  wallBaseUs_ = seconds * 1000000 + micros - static_cast<int64_t>(NowUs() - startUs_);
}

time_t BoardClock::RtcTime() const {
  return static_cast<time_t>(rtcBaseS_ + static_cast<int64_t>((NowUs() - startUs_) / 1000000));
}

void BoardClock::SetRtcTime(time_t t) {
  rtcBaseS_ = static_cast<int64_t>(t) - static_cast<int64_t>((NowUs() - startUs_) / 1000000);
}

}  // namespace board
