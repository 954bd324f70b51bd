// Straight scene lines in the panorama: a reduced grey equirectangular image
// of the cell grid's colour image, a smoothed Sobel gradient, non-maximum
// suppression with hysteresis, and line tracing into horizontal edge chains
// (with the scene's inverse distance sampled along them) and near-vertical
// great circles (which all point at the true zenith). The levelling and the
// depth-along-lines fit read the two lists.
//
// Nine byte planes of width x height: 0 grey, 1 smoothed grey, 2-3
// horizontal gradient (int16; the line-id map, uint16 with 0xFFFF for none,
// once tracing starts), 4-5 vertical gradient (int16), 6-7 magnitude code
// (uint16), 8 edge marks (1 candidate, 3 edge; tracing adds 4 visited, 8 no
// seed). Columns imageWidth .. imageWidth + 7 repeat columns 0 .. 7.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "stitch/seams/LineGeometry.h"

class PanoCellGrid;
class StitchContext;
class TrigTables;
struct TrigTableRef;

// 3 x 3 smoothing (centre 52, sides 32, corners 19; border pixels divide by
// the weights they use). The source is only read. Interior pixels go sixteen
// at a time in 16-bit lanes (the sums stay below 2^16); the plain form takes
// one pixel at a time, with the same results.
void SmoothByteImage3x3(uint8_t* destination, const uint8_t* source, int width, int height);
void SmoothByteImage3x3Plain(uint8_t* destination, const uint8_t* source, int width, int height);

// The gradient pass over rows ey + 1 .. rowsUsed - ey - 2 and columns
// ex + 1 .. width - ex - 2 (pixels outside stay as they are): Sobel gx, gy
// (gy positive downwards) and the magnitude code (q = gx^2 + gy^2 below
// 32769, else (int)(16 sqrt(2 q) + 28672)). The vector form handles eight
// pixels at a time with the same results as the scalar one.
void ComputeGradientsScalar(const uint8_t* source, int16_t* gx, int16_t* gy, uint16_t* magnitude, int width,
                            int rowsUsed, int ex, int ey);
void ComputeGradients(const uint8_t* source, int16_t* gx, int16_t* gy, uint16_t* magnitude, int width,
                      int rowsUsed, int ex, int ey);
// Magnitude code of a squared gradient length.
inline uint16_t GradientCode(int32_t q);

// A pixel of the line being traced with its direction vector.
struct LinePoint {
  int16_t x = 0;
  int16_t y = 0;
  double direction[3] = {0, 0, 0};
};

struct PixelPosition {
  int16_t x = 0;
  int16_t y = 0;
};

// A straight line a x + b y + c = 0 through pixels, normalised (a^2 + b^2 = 1).
struct PixelLineFit {
  double a = 0, b = 0, c = 0;
  double deviation = 0;  // largest |a x + b y + c|, when asked
  bool xMajor = false;   // columns span more than rows
};

// Least-squares line through pixels; columns are unwrapped relative to the
// first point's column on a turn of W columns.
PixelLineFit FitPixelLine(const std::vector<::PixelPosition>& points, int W, bool wantDeviation);
// The vector component (0, 1, 2) with the smallest extent over `samples`
// evenly spaced points of first .. last.
int ChooseFitAxis(const std::vector<LinePoint>& points, int first, int last, int samples);
// Unit normal of the plane through the origin fitted to `samples` evenly
// spaced points of first .. last (axis > 2: chosen by ChooseFitAxis); its
// largest component is positive.
void FitGreatCirclePlane(const std::vector<LinePoint>& points, int first, int last, int samples, int axis,
                         double normal[3]);

// A line as the zenith scores see it: its plane normal and the arc excess
// it is weighed by.
struct ScoredLine {
  double normal[3] = {0, 0, 0};
  double excess = 0;
};

// Scores k points on a circle of `radius` around the direction (courses
// (i - 1) 2 pi / k) and the direction itself, each by the sum over the lines
// of excess (n . v)^2; moves the direction to the lowest circle point when
// that scores below it. Returns the lowest circle score minus the centre's.
double ScoreZenith(const TrigTables& tables, const TrigTableRef* ref, SphereDirection* zenith,
                   const std::vector<ScoredLine>& lines, int k, double radius);

class LineDetector {
public:
  static constexpr int kPlaneCount = 9;
  static constexpr uint16_t kNoLine = 0xFFFF;

  // Binds the grid (not owned; may be null) and the process-wide tables.
  LineDetector(PanoCellGrid* grid, bool noVerticalLines);
  ~LineDetector();
  LineDetector(const LineDetector&) = delete;
  LineDetector& operator=(const LineDetector&) = delete;

  // Clear, then sizes and zeroed planes. A negative or oversized size throws
  // std::bad_alloc.
  void Allocate(int planeWidth, int planeHeight, int period, int usedRows);
  // Frees the planes and the records; sizes 0.
  void Clear();
  // Clear and release the lists' storage.
  void Free();

  // Sizes the planes for the grid's colour image (width W, W / 2 rows) and
  // fills plane 0 with its green channel's high byte; `resample`: through
  // the context's current levelling (bilinear). Plane 0 stays zero without
  // a colour image or when W < 2.
  void BuildGridImage(const StitchContext& context, bool resample);
  // Smoothing, gradients, edge marks and line tracing, in that order.
  void DetectLines();
  void TraceEdges(int ex, int ey, int high, int low);
  void FitLines(int seedWindow, int fitSamples, int columnMargin, int rowMargin);

  // Horizontal lines: a weighted line (parabola from 40 samples) through
  // each chain's inverse distances, written into the grid's cells.
  void FitDepthAlongLines();
  // Zenith from the near-vertical lines; angles[0] about y, angles[1] about
  // x, written only when found. Returns found; *sharpness the refinement's
  // last improvement.
  bool EstimateLevel(double angles[2], double* sharpness = nullptr);
  // Moves the zenith to the best of k ring points at `radius` when it scores
  // lower; returns the lowest ring score minus the zenith's score.
  double ScoreZenith(SphereDirection* zenith, const std::vector<int>& selection, int k, double radius) const;
  // The selected lines as (normal, length excess).
  std::vector<ScoredLine> Scored(const std::vector<int>& selection) const;

  uint8_t* Plane(int index) { return planes.get() + static_cast<size_t>(index) * static_cast<size_t>(planeSize); }
  int16_t* Plane16(int index) { return reinterpret_cast<int16_t*>(Plane(index)); }
  uint16_t* PlaneU16(int index) { return reinterpret_cast<uint16_t*>(Plane(index)); }

  PanoCellGrid* grid = nullptr;
  const TrigTables* tables = nullptr;
  TrigTableRef* tableRef = nullptr;
  bool noVerticalLines = false;
  std::unique_ptr<uint8_t[]> planes;
  int width = 0;
  int height = 0;
  int planeCount = kPlaneCount;
  int planeSize = 0;
  int imageWidth = 0;
  int rowsUsed = 0;
  std::vector<LinePoint> linePoints;
  std::vector<::PixelPosition> seedPoints;
  std::vector<::PixelPosition> fillStack;
  std::vector<std::unique_ptr<EdgeChain>> edgeChains;
  std::vector<std::unique_ptr<GreatCircleLine>> lines;

private:
  class Tracer;
};

inline uint16_t GradientCode(int32_t q) {
  if (q < 32769) return static_cast<uint16_t>(q);
  return static_cast<uint16_t>(static_cast<int>(16.0 * std::sqrt(2.0 * q) + 28672.0));
}
