/*
 * Buffers serial bytes in a circle and hands them back as whole frames; Append fills behind the
 * pending bytes and NextFrame consumes from the oldest.
 */
#include "camera/TorvSerialRing.h"

int TorvSerialRing::Append(const uint8_t* data, int length) {
  int n = 0;
  for (; n < length && pending_ < kSize; ++n) {
    bytes_[(head_ + pending_) % kSize] = data[n];
    ++pending_;
  }
  return n;
}

bool TorvSerialRing::NextFrame(uint8_t frame[kFrameSize]) {
  while (pending_ >= kFrameSize) {
    if (bytes_[head_] == 'X') {
      // The copy may wrap: from head_ 1020 it takes bytes 1020 to 1023, then 0 to 11.
      for (int i = 0; i < kFrameSize; ++i) frame[i] = bytes_[(head_ + i) % kSize];
      head_ = (head_ + kFrameSize) % kSize;
      pending_ -= kFrameSize;
      return true;
    }
    head_ = (head_ + 1) % kSize;
    --pending_;
  }
  return false;
}
