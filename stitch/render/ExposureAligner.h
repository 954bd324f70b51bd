// Registers one exposure of a lens against the lens's reference exposure on
// the green planes that the preview HDR merger prepares, and warps the
// exposure's three planes onto the reference.
//
// The shift field has two parts. The band model gives, for every 30-row band
// of the frame, a horizontal shift and a vertical shift that runs linearly
// from the left to the right edge (a rolling shutter turns a small camera
// turn into such shifts); it is found by matching well-textured 8 x 8 blocks
// first on the quarter planes (wide windows) and then on the full planes
// (narrow windows around the quarter result), minimising per band over a
// cube of summed block costs, letting bands that disagree with their
// neighbours move to nearly-as-good positions, and fitting smooth curves
// over the bands. A 7 x 5 grid of residual shifts, read from the same block
// costs, then corrects what the band model misses.
//
// Shift values of the model are window positions: the final band values and
// the model blocks hold the shift plus 12 in preview pixels. The exposure
// pixel (x, y) shows what the reference shows at (x + dx, y + dy).
//
// Coordinates inside the matching start at the inner area (the frame without
// its margins); rows are in the planes' stored order. Green levels above 1023
// count as 1023 (the merger's greens stay below 256).
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "stitch/render/RowLoops.h"

// One matched block of a band.
struct AlignBlock {
  int16_t x, y;              // centre, inner plane coordinates
  int16_t windowX, windowY;  // centre of its search window
  int16_t mapColumn, mapRow; // cost-map position the fitted model predicts
  int16_t nodes[4];          // residual-grid nodes the block joins
  int16_t nodeCount;
};

// The matching state of one band.
struct AlignBand {
  static constexpr int kMaxBlocks = 40;
  int bestCost = 0;          // 0: the band is not matched
  int minimum[3] = {};       // cube minimum (m, J, Nh)
  int prediction[3] = {};    // left vertical, right vertical, horizontal
  int values[3] = {};        // final values: minimum + prediction
  int accepted = 0;          // matched blocks
  AlignBlock blocks[kMaxBlocks];

  bool Valid() const { return bestCost > 0; }
};

class ExposureAligner {
public:
  static constexpr int kMaxBands = 40;
  static constexpr int kQuarterBands = 10;
  static constexpr int kNodeColumns = 7;
  static constexpr int kNodeRows = 5;
  static constexpr int kNodes = kNodeColumns * kNodeRows;
  static constexpr int kWorkBytes = 14745600;  // the merger's work buffer
  static constexpr int kCubeBytes = 4423680;   // ten 48^3 or forty 24^3 int cubes
  static constexpr int kMaxCoefficients = 8;
  static constexpr int kNeutral = 12;          // model value of no shift

  enum class Scale { kQuarter, kFull };

  // Sizes of the frame and its margins; the merger uses (16, 12, 1632, 1224).
  ExposureAligner(int marginX, int marginY, int width, int height);
  ~ExposureAligner();
  ExposureAligner(const ExposureAligner&) = delete;
  ExposureAligner& operator=(const ExposureAligner&) = delete;

  // Frees the cube buffer and the score and pair grids (safe to repeat).
  void Release();

  // The buffers of one registration: the work planes the warp writes (three
  // planes of width x height), the reference and exposure planes (the
  // reference planes are not read), the two full greens, the two quarter
  // greens ((width / 4) x (height / 4)) and the work buffer for the block
  // cost maps (kWorkBytes).
  void SetInputs(uint16_t* workPlanes, const uint16_t* referencePlanes, const uint16_t* exposurePlanes,
                 const uint16_t* exposureGreen, const uint16_t* referenceGreen, const uint16_t* exposureQuarter,
                 const uint16_t* referenceQuarter, uint8_t* workBuffer);

  // One registration; leaves the warped exposure in the work planes.
  void Align(int lens);

  // The alignment part of a merge-parameter record: blocks 1, 2, 3 (40
  // doubles each) and the node grid (35 pairs dx, dy, row by row).
  static int AlignmentSize() { return 1520; }
  void ExportAlignment(uint8_t* destination) const;

  // Makes the block cost maps and cubes take the plain code instead of the
  // processor's vector lanes (the same results; for tests).
  void UsePortableRows(bool portable) { portableRows_ = portable; }
  // Keeps the cost maps' vector lanes at AVX2 width where the processor has
  // wider ones (the same results; for tests).
  void UseAvx2Lanes(bool avx2) { avx2Lanes_ = avx2; }
  // Where the bands, score rows and warp rows run (not owned); null: on the
  // calling thread.
  void SetRowLoops(RowLoops* loops) { loops_ = loops; }

  // Steps of Align, in order.
  void MatchBands(Scale scale);
  void BuildNodeGrid();
  // Replaces component 0 (dx) or 1 (dy) of every node by a smooth field
  // through the nodes flagged in `keep`.
  void SmoothNodeComponent(const uint8_t keep[kNodes], int component);
  static void SmoothNodes(double nodes[kNodes][2], const uint8_t keep[kNodes], int component);
  void WarpExposure();

  // Robust cost of a level difference: 16|d| up to 10, then slopes 8, 4, 2
  // and 1 from 11, 31, 71 and 151 on (|d| clamped to 1023); the smallest of
  // the five lines.
  static int DifferenceCost(int d) {
    const int a = std::min(d < 0 ? -d : d, 1023);
    return std::min(std::min(std::min(16 * a, 8 * a + 80), std::min(4 * a + 200, 2 * a + 340)), a + 490);
  }
  // Base spacing of the accepted blocks for a band with `candidates` cells.
  static int BaseSpacing(int candidates, Scale scale);
  // Polynomial orders FitBandCurve tries for `points` points: 1 .. result.
  static int MaxCoefficients(int points);
  // Weighted polynomial fit of y over x for the band model (bandCount bands):
  // the number of coefficients chosen (0 when not even a constant can be
  // fitted) and the coefficients, lowest power first.
  static int FitBandCurve(const double* x, const double* y, const double* w, int count, int bandCount,
                          double coefficients[kMaxCoefficients]);
  static double EvaluateCurve(const double* coefficients, int count, double x);
  // Agreement between the valid bands of one pass (cubes of n^3 ints, one
  // per band, in band order): bands move to nearby cube positions that bring
  // them in line with the others.
  static void AgreeBands(AlignBand* bands, int count, const int32_t* cubes, int n);
  // The full-band predictions from the quarter bands' final values.
  static void PredictFullBands(const AlignBand* quarter, int quarterCount, AlignBand* full, int fullCount);
  // Blocks 1 to 3 from the valid full bands; all neutral when none is valid.
  static void FitBlocks(const AlignBand* bands, int count, const int32_t* cubes, int n,
                        double blocks[3][kMaxBands]);
  // The best offset (a, b) of a 9 x 9 node cost surface (index (b + 4) * 9 + a + 4).
  static void NodeMinimum(const int64_t surface[81], int* a, int* b);
  // Flags the nodes whose dx and dy lie within 3.5 of their neighbourhood's
  // trimmed means.
  static void CheckNodes(const double nodes[kNodes][2], uint8_t keep[kNodes]);
  // Fills plane 0's zero runs at the ends of rows, then of columns, from the
  // nearest pixel with data within 128 pixels (all three planes).
  static void EdgeFill(uint16_t* planes, int width, int height, RowLoops* loops = nullptr);

  // State of the last registration.
  const AlignBand& Band(int i) const { return bands_[i]; }
  const AlignBand& QuarterBand(int i) const { return quarterBands_[i]; }
  int BandCount() const { return bandCount_; }
  int QuarterBandCount() const { return quarterBandCount_; }
  double Block(int block, int band) const { return blocks_[block][band]; }
  double Node(int node, int component) const { return nodes_[node][component]; }
  const double* BlockShift(int blockRow, int blockColumn) const {
    return blockShifts_.data() + 2 * (static_cast<size_t>(blockRow) * shiftColumns_ + blockColumn);
  }
  // The cost map of block k of a band of the last pass.
  const int32_t* CostMap(int band, int k, Scale scale) const;

private:
  friend class ExposureAlignerTestPeer;  // tests set the model directly

  // Sizes and planes of one matching scale.
  struct Pass {
    Scale scale;
    int n, c;                      // window positions per axis, its middle
    int planeWidth, planeHeight;   // the planes matched
    int originX, originY;          // inner area's first pixel in the planes
    int bandWidth;                 // inner width in plane pixels
    int columns, rows;             // score and pair grid
    int bandCount;
    int mapStride;                 // ints between cost maps
    const uint16_t* exposure;
    const uint16_t* reference;
    AlignBand* bands;
  };

  Pass MakePass(Scale scale);
  void TextureScores(const Pass& pass);
  void TextureScoreRows(const Pass& pass, int begin, int end);
  // Warps the groups of rows m0 = 4 begin .. 4 end - 4.
  void WarpGroupRows(int begin, int end);
  void PairSums(const Pass& pass);
  void MatchBand(const Pass& pass, AlignBand* bands, int band);
  void BlockCostMap(const Pass& pass, const AlignBlock& block, int ph, int pv, int32_t* map) const;
  void BuildCube(const Pass& pass, AlignBand& band, const int32_t* maps, int32_t* cube) const;
  // Model values (L, R, Hz) at band position b.
  void ModelAt(double b, double* left, double* right, double* horizontal) const;
  double BandPosition(double innerRow) const;

  int marginX_, marginY_, width_, height_;
  bool portableRows_ = false;
  bool avx2Lanes_ = false;
  RowLoops* loops_ = nullptr;
  int innerWidth_, innerHeight_;
  int nodeSpacing_;
  int shiftColumns_, shiftRows_;

  uint16_t* workPlanes_ = nullptr;
  const uint16_t* exposurePlanes_ = nullptr;
  const uint16_t* exposureGreen_ = nullptr;
  const uint16_t* referenceGreen_ = nullptr;
  const uint16_t* exposureQuarter_ = nullptr;
  const uint16_t* referenceQuarter_ = nullptr;
  int32_t* maps_ = nullptr;  // in the caller's work buffer

  std::vector<int> scores_, pairs_;  // texture scores and pair sums, grown to 1.5 x when too small

  AlignBand quarterBands_[kQuarterBands];
  AlignBand bands_[kMaxBands];
  int quarterBandCount_ = 0, bandCount_ = 0;
  double blocks_[3][kMaxBands];
  double nodes_[kNodes][2];
  std::vector<double> blockShifts_;
  std::unique_ptr<int32_t[]> cubes_;
};
