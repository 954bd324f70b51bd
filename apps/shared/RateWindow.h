// The lowest transfer rate a client exchange keeps to: fewer than a floor's
// bytes, sent and received together, over its window cuts the exchange. The
// window slides: a burst at the start buys no time later on. Plain C++ (no
// Qt), for the Qt replies and for the camera's plain sockets alike.
#pragma once

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>

// The floor: at least minBytes in every windowMs. minBytes 0: no floor.
struct RateFloor {
  int64_t minBytes = 16384;
  int64_t windowMs = 30000;
};

// The floor as one program hands it to another: "minBytes/windowMs".
inline std::string RateFloorText(const RateFloor& floor) {
  return std::to_string(floor.minBytes) + "/" + std::to_string(floor.windowMs);
}

// The longest window a floor may have: 24 days, longer than any transfer
// lasts (a peer keeping just to the default floor takes about 22 days over
// a capture of the 1,000 MiB cap). A longer one is a bad value. RateWindow's
// own sums of times hold for windows up to a quarter of 64 bits.
constexpr int64_t kMaxRateWindowMs = int64_t{24} * 24 * 3600 * 1000;

// Reads RateFloorText's form; false (floor unchanged) for anything else: a
// negative number, one that does not fit in 64 bits, a window longer than
// kMaxRateWindowMs.
inline bool ParseRateFloor(const char* text, RateFloor* floor) {
  // A run of digits, read whole; false when there is none or it passes 64 bits.
  const auto number = [](const char*& at, int64_t* value) {
    if (*at < '0' || *at > '9') return false;
    for (*value = 0; *at >= '0' && *at <= '9'; ++at) {
      const int digit = *at - '0';
      if (*value > (std::numeric_limits<int64_t>::max() - digit) / 10) return false;
      *value = *value * 10 + digit;
    }
    return true;
  };
  int64_t bytes = 0, ms = 0;
  const char* at = text;
  if (!at || !number(at, &bytes) || *at++ != '/' || !number(at, &ms) || *at != '\0' || ms > kMaxRateWindowMs)
    return false;
  *floor = RateFloor{bytes, ms};
  return true;
}

// The bytes of an exchange over the last window, in kSlots slices of it.
// Times are milliseconds of one steady clock, the caller's. What is counted
// always spans at least the whole window (and at most one slice more), so a
// peer that keeps to the floor is never cut.
class RateWindow {
public:
  static constexpr int kSlots = 16;
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();

  RateWindow(const RateFloor& floor, int64_t nowMs)
      : floor_(floor),
        startMs_(nowMs),
        slotMs_(std::max<int64_t>(1, (floor.windowMs + kSlots - 1) / kSlots)) {}

  // Bytes sent or received at nowMs (not before the last call's time).
  void Add(int64_t bytes, int64_t nowMs) {
    Advance(nowMs);
    slots_[newest_ % kRing] += std::max<int64_t>(0, bytes);
  }

  // When the exchange falls below the floor unless more bytes come: never
  // before a whole window from the start; kNever without a floor.
  int64_t CutAtMs() const {
    if (floor_.minBytes <= 0 || floor_.windowMs <= 0) return kNever;
    // As time goes on the oldest slices leave the window one by one; after
    // kRing steps none of them is left, and neither is the floor's count.
    int64_t slot = newest_;
    for (; slot < newest_ + kRing; ++slot) {
      int64_t inWindow = 0;
      for (int64_t j = std::max<int64_t>(0, slot - kSlots); j <= newest_; ++j) inWindow += slots_[j % kRing];
      if (inWindow < floor_.minBytes) break;
    }
    return std::max(startMs_ + floor_.windowMs, startMs_ + slot * slotMs_);
  }

  bool TooSlow(int64_t nowMs) const { return nowMs >= CutAtMs(); }

private:
  static constexpr int kRing = kSlots + 1;

  void Advance(int64_t nowMs) {
    const int64_t slot = std::max<int64_t>(0, nowMs - startMs_) / slotMs_;
    if (slot <= newest_) return;
    for (int64_t j = std::max(newest_ + 1, slot - kRing + 1); j <= slot; ++j) slots_[j % kRing] = 0;
    newest_ = slot;
  }

  RateFloor floor_;
  int64_t startMs_;
  int64_t slotMs_;
  int64_t slots_[kRing] = {};
  int64_t newest_ = 0;  // the slice of the last Add
};
