// A lens resampled onto its cell window at a tenth of a cell (the lens as seen
// from far away, its radial colour shading corrected), with per-cell corner
// counts; the lens cells take their mean colours from it. The image is also
// the lens's seam preview: x linear in longitude from the window origin, y
// linear in polar angle, 3 bytes a sample (blue, green, red), blue 0 where
// the lens has no data. The record is bound to the lens's LensCellGrid when
// the lens poses are built; the sampling stage fills it.
//
// Sample (x, y) lies at window position (x / n, y / n) in cells (n samples per
// cell): sample (0, 0) is the centre of window cell (0, 0).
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

  // Resamples the lens preview: `data` points at the first pixel inside the
  // margins of the blue plane, rows of `rowLength` bytes counted from the
  // bottom of the picture, the green and red planes `planeSize` bytes after
  // each other. Replaces the previous image.
  void Sample(const uint8_t* data, int rowLength, int planeSize);
  // Mean colour and luma range of every valid lens cell around its sample
  // position; cells without data lose their inside flag (and the nadir
  // image's cells their valid flag too).
  void ComputeCellStats();

  // Re-tones the image with the lens's Q14 gains (blue, green, red) and the
  // correction field of its lens cells, each byte rounded to the nearest
  // step; samples without data stay as they are, and samples with data keep
  // a blue byte of at least 1.
  void CorrectPreview(const int32_t gains[3]);

  // Releases the image (the seam preview), keeping the corner counts.
  void FreeImage();
  // Releases the image and the corner counts.
  void Free();

  // The seam preview.
  const uint8_t* Pixels() const { return image.get(); }
  uint8_t* Pixels() { return image.get(); }
  int Width() const { return imageWidth; }
  int Height() const { return imageHeight; }
  int Stride() const { return imageStride; }
  // The three bytes of sample (x, y), which must lie inside the image.
  const uint8_t* At(int x, int y) const { return image.get() + static_cast<size_t>(y) * imageStride + 3 * x; }
  // Whether (x, y) lies inside the image and holds data.
  bool HasData(int x, int y) const {
    return image && x >= 0 && y >= 0 && x < imageWidth && y < imageHeight && At(x, y)[0] != 0;
  }
  // Angular frame: the longitude and polar angle of sample (0, 0), the
  // angular width of the image and its samples per radian.
  double OriginLongitude() const;
  double OriginPolar() const;
  double AngularWidth() const { return imageWidth * sampleStep; }
  double PixelsPerRadian() const { return samplesPerRadian; }

  const TrigTables* trig = nullptr;
  LensCellGrid* grid = nullptr;
  std::unique_ptr<uint8_t[]> image; // blue, green, red per sample; 0 = no data
  int imageWidth = 0, imageHeight = 0;
  int imageStride = 0;
  double sampleStep = 0, samplesPerRadian = 0;
  std::unique_ptr<uint8_t[]> cornerCounts; // corners inside the image, one per window cell
  int cornerCountsCapacity = 0;
  int cornerCountsWidth = 0, cornerCountsStep = 0, cornerCountsStride = 0;
};
