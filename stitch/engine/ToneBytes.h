// The 8-bit code (tone + 128) >> 8 of a linear value through a 2^20-entry
// tone table (toneEncode or toneEncodeBright of StitchTables), read by
// buckets of 64 linear values: a bucket whose values all give one byte holds
// it, the others send the lookup to the tone table. The 2 MiB table is then
// read only where the byte changes, and the 32 KiB of buckets stay in the
// cache.
#pragma once

#include <cstdint>
#include <vector>

class ToneBytes {
public:
  static constexpr int kBucketShift = 6;
  static constexpr int kLinearSize = 1 << 20;

  explicit ToneBytes(const uint16_t* tone) : tone_(tone), buckets_(kLinearSize >> kBucketShift) {
    for (size_t b = 0; b < buckets_.size(); ++b) {
      const uint16_t* bucket = tone + (b << kBucketShift);
      const int first = (bucket[0] + 128) >> 8;
      bool same = true;
      for (int k = 1; k < (1 << kBucketShift) && same; ++k) same = ((bucket[k] + 128) >> 8) == first;
      buckets_[b] = static_cast<uint16_t>(same ? first : 256);
    }
  }

  // The byte of linear value v, 0 <= v < 2^20.
  uint8_t operator()(int64_t v) const {
    const uint16_t coarse = buckets_[static_cast<size_t>(v >> kBucketShift)];
    return static_cast<uint8_t>(coarse <= 255 ? coarse : (tone_[v] + 128) >> 8);
  }

  // Per bucket of 64 linear values: the byte they all give, or 256.
  const uint16_t* Buckets() const { return buckets_.data(); }
  const uint16_t* Tone() const { return tone_; }

private:
  const uint16_t* tone_;
  std::vector<uint16_t> buckets_;
};
