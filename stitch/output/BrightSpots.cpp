/*
 * Finds small bright spots in a luma plane and appends them to a file as 8-byte records. One pass
 * over the frame fixes a threshold; a second visits the pixels in row order and offers each one
 * that reaches it to SpotIndex, which folds it into the nearby records or leaves the caller to
 * open a new one. Positions are in 1/8 pixel, so the running means keep a fraction. The file is
 * not opened until the whole frame has been searched.
 */
#include "stitch/output/BrightSpots.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "stitch/core/SpotEntry.h"

namespace {

constexpr int kRegions = 8;
constexpr int kJoinDistance = 40;  // 1/8 pixel
constexpr int kCell = 64;          // index cell, 1/8 pixel (wider than the join distance)

// The threshold of a frame: 60, or 15 above the highest 63/64 quantile of
// its 8 x 8 regions once that lies above bin 45.
int BrightThreshold(int width, int height, const uint8_t* luma) {
  // Up to seven columns or rows are left over and fall to the last region, but the quantile uses
  // the plain size rw x rh: for 800 x 400 that is 100 x 50 x 63 / 64 = 4921 pixels.
  const int rw = width / kRegions, rh = height / kRegions;
  if (rw <= 0 || rh <= 0) return 60;
  std::vector<uint32_t> histograms(kRegions * kRegions * 256, 0);
  for (int y = 0; y < height; ++y) {
    const int ry = std::min(y / rh, kRegions - 1);
    const uint8_t* row = luma + static_cast<size_t>(y) * width;
    for (int x = 0; x < width; ++x) ++histograms[(ry * kRegions + std::min(x / rw, kRegions - 1)) * 256 + row[x]];
  }
  const uint64_t quantile = static_cast<uint64_t>(rw) * rh * 63 / 64;
  int highest = 0;
  for (int region = 0; region < kRegions * kRegions; ++region) {
    uint64_t sum = 0;
    for (int bin = 0; bin < 256; ++bin) {
      sum += histograms[region * 256 + bin];
      if (sum >= quantile) {
        highest = std::max(highest, bin);
        break;
      }
    }
  }
  // The two cases meet without a jump: bin 45 gives 60 and bin 46 gives 61. From bin 241 on the
  // threshold passes 255, so a frame with such a bright region yields no spots.
  return highest < 46 ? 60 : highest + 15;
}

// Spot records with an index of their centres by cell, so a bright pixel
// looks only at the records that can lie within the join distance.
class SpotIndex {
public:
  SpotIndex(int width, int height)
      : columns_((8 * width) / kCell + 2), rows_((8 * height) / kCell + 2),
        cells_(static_cast<size_t>(columns_) * rows_) {}

  void Add(int lens, int exposure, int x8, int y8) {
    records_.push_back(SpotEntry{static_cast<uint8_t>(lens), static_cast<uint8_t>(exposure), 0, 1,
                                 static_cast<uint16_t>(x8), static_cast<uint16_t>(y8)});
    joinedAt_.push_back(0);
    CellOf(x8, y8).push_back(records_.size() - 1);
  }

  // Merges the pixel at (x8, y8) into every record within the join
  // distance; false when it joined none.
  bool Join(int x8, int y8) {
    bool joined = false;
    // Counting starts at 1, so the 0 that Add stores means the record has not merged a pixel yet.
    ++pixel_;
    const int cx = x8 / kCell, cy = y8 / kCell;
    for (int gy = std::max(0, cy - 1); gy <= std::min(rows_ - 1, cy + 1); ++gy)
      for (int gx = std::max(0, cx - 1); gx <= std::min(columns_ - 1, cx + 1); ++gx) {
        std::vector<size_t>& cell = cells_[static_cast<size_t>(gy) * columns_ + gx];
        for (size_t k = 0; k < cell.size();) {
          SpotEntry& s = records_[cell[k]];
          // A record that moved into a cell still ahead was already merged.
          if (joinedAt_[cell[k]] == pixel_ || std::abs(s.x - x8) > kJoinDistance ||
              std::abs(s.y - y8) > kJoinDistance) {
            ++k;
            continue;
          }
          joined = true;
          joinedAt_[cell[k]] = pixel_;
          const int n = s.count;
          // Running mean, rounded to nearest: a record at 80 with count 1 that takes a pixel at 88
          // moves to (88 + 80 + 1) / 2 = 84, and its spread becomes at least 4. The count stops at
          // 255, after which a new pixel weighs 1/256.
          const int nx = (x8 + s.x * n + (n + 1) / 2) / (n + 1);
          const int ny = (y8 + s.y * n + (n + 1) / 2) / (n + 1);
          const int moved = std::min(255, std::max(std::abs(x8 - nx), std::abs(y8 - ny)));
          s.x = static_cast<uint16_t>(nx);
          s.y = static_cast<uint16_t>(ny);
          s.count = static_cast<uint8_t>(std::min(n + 1, 255));
          s.spread = static_cast<uint8_t>(std::max<int>(s.spread, moved));
          std::vector<size_t>& now = CellOf(nx, ny);
          // The index must follow the mean. Erasing pulls the next entry into slot k, so k stays
          // put; the push goes to another cell's vector and leaves the reference to this one
          // valid.
          if (&now != &cell) {
            now.push_back(cell[k]);
            cell.erase(cell.begin() + static_cast<std::ptrdiff_t>(k));
          } else {
            ++k;
          }
        }
      }
    return joined;
  }

  const std::vector<SpotEntry>& Records() const { return records_; }

private:
  std::vector<size_t>& CellOf(int x8, int y8) {
    return cells_[static_cast<size_t>(std::min(y8 / kCell, rows_ - 1)) * columns_ + std::min(x8 / kCell, columns_ - 1)];
  }

  int columns_, rows_;
  std::vector<std::vector<size_t>> cells_;
  std::vector<SpotEntry> records_;
  std::vector<uint64_t> joinedAt_;  // the last pixel each record merged
  uint64_t pixel_ = 0;
};

}  // namespace

int AppendBrightSpots(int lens, int exposure, int width, int height, const uint8_t* luma, const char* path) {
  if (width <= 0 || height <= 0 || !luma) return 0;
  const int threshold = BrightThreshold(width, height, luma);
  SpotIndex spots(width, height);
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = luma + static_cast<size_t>(y) * width;
    for (int x = 0; x < width; ++x)
      if (row[x] >= threshold && !spots.Join(8 * x, 8 * y)) spots.Add(lens, exposure, 8 * x, 8 * y);
  }
  const std::vector<SpotEntry>& records = spots.Records();
  if (records.empty()) return 0;

  std::vector<uint8_t> bytes;
  bytes.reserve(8 * records.size());
  for (const SpotEntry& s : records) {
    // Coordinates go out low byte first, whatever the machine's byte order.
    const uint8_t entry[8] = {s.lens, s.exposure, s.spread, s.count, static_cast<uint8_t>(s.x),
                              static_cast<uint8_t>(s.x >> 8), static_cast<uint8_t>(s.y), static_cast<uint8_t>(s.y >> 8)};
    bytes.insert(bytes.end(), entry, entry + 8);
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path, "ab"), &std::fclose);
  if (!file) return -1;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file.get()) == bytes.size();
  // Closed by hand because buffered bytes may fail only at this point; release keeps the deleter
  // from closing the file twice.
  const bool closed = std::fclose(file.release()) == 0;
  return written && closed ? static_cast<int>(records.size()) : -1;
}
