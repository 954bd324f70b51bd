// The spot file of template mode 3 on any bytes: it reads as its whole
// 8-byte records, unchanged and in order; patching them into a frame of
// non-zero pixels changes only the squares they name, and leaves no zero
// behind in a square that does not cover its whole plane.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "stitch/core/SpotList.h"
#include "stitch/render/FullResMergeEngine.h"
#include "stitch/render/PreprocessThread.h"
#include "tests/fuzz/FuzzScratch.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

// A small frame, so that the spots' squares reach every edge.
constexpr int kWidth = 96, kHeight = 64;

struct Square {
  int r0, r1, c0, c1;
  bool Holds(int row, int col) const { return row >= r0 && row <= r1 && col >= c0 && col <= c1; }
  bool Whole(int width, int height) const { return r0 == 0 && c0 == 0 && r1 == height - 1 && c1 == width - 1; }
};

// The squares a spot clears in the luma and in the chroma planes.
void SquaresOf(const SpotEntry& s, Square* luma, Square* chroma) {
  const int r = (s.spread + 7) >> 3;
  const int cx = (s.x + 4) >> 3, cy = (s.y + 4) >> 3;
  *luma = {std::max(cy - r - 2, 0), std::min(cy + r + 2, kHeight - 1), std::max(cx - r - 2, 0),
           std::min(cx + r + 2, kWidth - 1)};
  const int cx2 = (s.x + 4) >> 4, cy2 = (s.y + 4) >> 4, r2 = (r + 3) >> 1;
  *chroma = {std::max(cy2 - r2, 0), std::min(cy2 + r2, kHeight / 2 - 1), std::max(cx2 - r2, 0),
             std::min(cx2 + r2, kWidth / 2 - 1)};
}

// Checks one plane against its state before the spot: pixels outside the
// square unchanged, no zero left inside it unless it is the whole plane.
void RequirePlane(const unsigned char* before, const unsigned char* after, int width, int height, const Square& q,
                  bool testZeros) {
  for (int row = 0; row < height; ++row)
    for (int col = 0; col < width; ++col) {
      const size_t at = static_cast<size_t>(row) * width + col;
      if (!q.Holds(row, col)) Require(after[at] == before[at]);
      else if (testZeros && !q.Whole(width, height)) Require(after[at] != 0);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzzsupport::WriteScratchFile("spots.bin", data, size);
  const std::vector<SpotEntry> spots = ReadSpotList(path.c_str());
  Require(spots.size() == size / sizeof(SpotEntry));
  if (!spots.empty()) Require(std::memcmp(spots.data(), data, spots.size() * sizeof(SpotEntry)) == 0);

  // A frame of non-zero pixels drawn from the input; the spots patched one
  // at a time, each checked against the frame before it.
  const size_t lumaBytes = static_cast<size_t>(kWidth) * kHeight, chromaBytes = lumaBytes / 4;
  std::vector<unsigned char> frame(lumaBytes + 2 * chromaBytes);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<unsigned char>((size ? data[i % size] : 0) | 1);
  PreprocessThread thread(nullptr, nullptr, &spots, 1, 1);
  const size_t checked = std::min<size_t>(spots.size(), 64);
  for (size_t i = 0; i < checked; ++i) {
    const std::vector<unsigned char> before = frame;
    thread.PatchSpots(frame.data(), {static_cast<int>(i)}, kWidth, kHeight);
    Square luma, chroma;
    SquaresOf(spots[i], &luma, &chroma);
    RequirePlane(before.data(), frame.data(), kWidth, kHeight, luma, true);
    RequirePlane(before.data() + lumaBytes, frame.data() + lumaBytes, kWidth / 2, kHeight / 2, chroma, true);
    RequirePlane(before.data() + lumaBytes + chromaBytes, frame.data() + lumaBytes + chromaBytes, kWidth / 2,
                 kHeight / 2, chroma, false);
    // A plane cleared whole stays black: give the next spot non-zero pixels.
    for (unsigned char& p : frame) p |= 1;
  }
  // The rest in one call, as the thread patches a frame.
  std::vector<int> rest;
  for (size_t i = checked; i < spots.size(); ++i) rest.push_back(static_cast<int>(i));
  thread.PatchSpots(frame.data(), rest, kWidth, kHeight);
  return 0;
}
