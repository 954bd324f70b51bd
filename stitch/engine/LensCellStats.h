// A lens resampled onto its cell window at a tenth of a cell (the lens as seen
// from far away), with per-cell corner counts. The record is bound to the
// lens's LensCellGrid when the lens poses are built; the sampling stage fills
// it.
#pragma once

#include <cstdint>
#include <memory>

class LensCellGrid;
class TrigTables;

class LensCellStats {
public:
  // Binds the tables and the window; every other field zero.
  explicit LensCellStats(LensCellGrid* window);
  LensCellStats(const LensCellStats&) = delete;
  LensCellStats& operator=(const LensCellStats&) = delete;

  // Releases the image and the corner counts.
  void Free();

  const TrigTables* trig = nullptr;
  LensCellGrid* grid = nullptr;
  std::unique_ptr<uint8_t[]> image; // blue, green, red per sample; 0 = no data
  int imageWidth = 0, imageHeight = 0;
  int imageStride = 0;
  double sampleStep = 0, samplesPerRadian = 0;
  std::unique_ptr<uint8_t[]> cornerCounts; // one per window cell
  int cornerCountsCapacity = 0;
  int cornerCountsWidth = 0, cornerCountsStep = 0, cornerCountsStride = 0;
};
