#include "stitch/render/TileBlockAdd.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <vector>

namespace {

using tilerender::BlockAddFunction;

// A block inside an image with room around it: rows of `stride` bytes, the
// block's rows from row 1, its first byte 8 bytes into the row.
struct BlockImage {
  int stride;
  std::vector<uint8_t> bytes;
  explicit BlockImage(int s, uint8_t fill = 0) : stride(s), bytes(static_cast<size_t>(6 * s), fill) {}
  uint8_t* First() { return bytes.data() + stride + 8; }
  // Channel c of block pixel (k, j).
  uint8_t& At(int k, int j, int c) { return First()[j * stride + 3 * (3 - k) + c]; }
};

struct AddCase {
  int pixel, colour, weight, expected;
};

TEST(TileBlockAdd, AddsTheRoundedColourCappedAt255AtTheMirroredPixel) {
  const AddCase cases[] = {
      {10, 127, 16384, 10},    // below half a step: nothing
      {10, 128, 16384, 11},    // half a step rounds up
      {10, 383, 1, 11},        // any weight of at least 1 adds
      {0, 65535, 16384, 255},  // 256 steps, capped
      {200, 13952, 16384, 255},
      {200, 13951, 16384, 254},
      {77, 65535, 0, 77},      // no weight: left as it was
      {77, 65535, -3, 77},
  };
  const BlockAddFunction forms[] = {tilerender::PortableBlockAdd(), tilerender::VectorBlockAdd(),
                                    tilerender::AddBlock};
  for (const AddCase& t : cases)
    for (const BlockAddFunction add : forms) {
      if (!add) continue;
      BlockImage image(40, 9);
      image.At(1, 2, 2) = static_cast<uint8_t>(t.pixel);
      int weight[16] = {}, colour[16][3] = {};
      weight[4 * 2 + 1] = t.weight;
      colour[4 * 2 + 1][2] = t.colour;
      const BlockImage before = image;
      add(image.First(), image.stride, weight, colour);
      EXPECT_EQ(image.At(1, 2, 2), t.expected) << t.pixel << " + " << t.colour;
      image.At(1, 2, 2) = static_cast<uint8_t>(t.pixel);
      EXPECT_EQ(image.bytes, before.bytes) << "bytes besides red of pixel (1, 2) changed";
    }
}

// The vector form against the portable one, byte for byte over the whole
// image (so also the bytes around the block), on random blocks with the
// edge values of every input; colours of pixels without weight hold
// anything.
TEST(TileBlockAdd, VectorFormAddsAsThePortableForm) {
  const BlockAddFunction vector = tilerender::VectorBlockAdd();
  if (!vector) GTEST_SKIP() << "no vector form on this processor";
  std::mt19937 random(11);
  const int pixels[] = {0, 1, 127, 128, 254, 255};
  const int colours[] = {0, 127, 128, 255, 256, 32767, 32768, 65279, 65407, 65408, 65535};
  const int weights[] = {INT_MIN, -1, 0, 1, 2, 8192, 16383, 16384};
  const int garbage[] = {INT_MIN, -1, -129, INT_MAX, 65536, 1 << 20};
  for (int trial = 0; trial < 4000; ++trial) {
    BlockImage a(12 + 4 * static_cast<int>(random() % 8));
    for (uint8_t& b : a.bytes)
      b = static_cast<uint8_t>(random() % 2 ? pixels[random() % 6] : random() % 256);
    int weight[16], colour[16][3];
    for (int i = 0; i < 16; ++i) {
      weight[i] = random() % 2 ? weights[random() % 8] : static_cast<int>(random() % 16384);
      for (int c = 0; c < 3; ++c) {
        colour[i][c] = random() % 2 ? colours[random() % 11] : static_cast<int>(random() % 65536);
        if (weight[i] < 1 && random() % 2) colour[i][c] = garbage[random() % 6];
      }
    }
    BlockImage b = a;
    tilerender::PortableBlockAdd()(a.First(), a.stride, weight, colour);
    vector(b.First(), b.stride, weight, colour);
    ASSERT_EQ(b.bytes, a.bytes) << "trial " << trial;
  }
}

}  // namespace
