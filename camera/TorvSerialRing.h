// The serial remote's receive ring: bytes as they arrive, cut into 16-byte
// request frames. A frame starts with "X"; a byte before it that is not "X"
// is dropped alone, an "X" takes the 16 bytes from it whatever they hold.
#pragma once

#include <cstddef>
#include <cstdint>

class TorvSerialRing {
public:
  static constexpr int kSize = 1024;
  static constexpr int kFrameSize = 16;

  int Pending() const { return pending_; }
  // Room left; a receive asks for no more, so pending bytes are never overwritten.
  int Free() const { return kSize - pending_; }
  // Appends at most Free() bytes of `data`; the number appended.
  int Append(const uint8_t* data, int length);
  // The next frame while at least 16 bytes are pending: stray bytes before an
  // "X" are dropped, then the 16 bytes from the "X" are copied and dropped.
  // False when fewer than 16 bytes remain.
  bool NextFrame(uint8_t frame[kFrameSize]);

private:
  uint8_t bytes_[kSize] = {};
  int head_ = 0;  // oldest pending byte
  int pending_ = 0;
};
