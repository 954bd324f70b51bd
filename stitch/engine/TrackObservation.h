// One feature track seen from one neighbouring image at one pyramid level:
// the 16 x 16 patch of the track's own image warped into the neighbour's view,
// the segment of the neighbour image along which the track's scene point can
// lie (between its nearest and farthest allowed distance), and a window of
// cached patch-comparison scores around that segment.
//
// Window cells are patch origins (top-left level pixels of a 16 x 16 patch)
// addressed by (a, b): a steps along the segment's major axis, b across it;
// cell (a, b) has the major coordinate O_major + a and the minor coordinate
// O_minor + round(slope * a) + b, and sits at index centreCell +
// a * minorWidth + b of the score and overlap arrays.
//
// The record is plain data taken from the matcher's scratch pool and lives
// until the pool is rewound; it has no destructor.
#pragma once

#include <cstdint>

class MatchImage;
struct ColourMetricTables;

// A run of window cells (or of patch origins when the run leaves the window)
// to compare: `count` samples one major pixel apart, each a band of `width`
// cells across the segment.
struct ObservationBand {
  bool inside = false;     // every cell lies in the window: scores are cached
  int32_t width = 1;       // 2N + 1 cells across
  int32_t count = 0;       // samples along, at most 255
  int32_t firstCell = 0;   // inside: score-array index of sample 0, first cell across
  int32_t cellStep = 0;    // inside: index step per sample, 1/65536 units
  int32_t firstOrigin[2] = {};  // outside: patch origin of sample 0, first cell across
  int32_t minorStep = 0;   // minor step per sample, 1/65536 units
  double firstInverse = 0; // inverse distance of sample 0 (range bands)
  double inverseStep = 0;  // inverse distance per sample (range bands)
};

struct TrackObservation {
  static constexpr int kPatch = 16;
  static constexpr int kMaxSamples = 255;
  static constexpr int kMaxReach = 4096;  // windows are never longer than this

  int32_t level;
  int32_t cell[2];
  MatchImage* source;
  MatchImage* target;
  const uint8_t* targetPixels;
  const uint16_t* targetLinear;  // linear light of the target level's pixels, or null
  int32_t levelSize[2];
  double levelCentre[2];
  double scale[2];  // normalised units per level pixel, and its inverse
  int32_t border[4];
  double centre[2];
  double idealPoint[2];
  double cosine;
  double farPair[2];   // farthest distance and the smallest inverse distance
  double nearPair[2];  // nearest distance and the largest inverse distance
  uint8_t majorIsX;
  int32_t majorReach;
  int32_t minorReach;
  int32_t majorLength;
  int32_t minorWidth;
  int32_t slope;  // minor change per major step, 1/65536 units
  int32_t cellCount;
  int32_t centreCell;
  uint8_t nearAhead;
  int32_t origin[2];
  int32_t bestOrigin[2];
  int32_t validCount;
  int32_t meanWeight;
  uint16_t* scores;
  uint8_t* overlaps;
  uint16_t* scoreCentre;
  uint8_t* overlapCentre;
  double bestInverseDistance;
  double distinctAlong;
  double distinctAcross;
  double pixelsPerInverse;
  uint8_t patch[kPatch][kPatch];
  uint8_t weights[kPatch][kPatch];
  const ColourMetricTables* metrics;

  // Fills the fields, zeroes the statistics and the window pointers and lays
  // out the window. False when the segment is degenerate (its ends coincide
  // in the target, the range is empty or a value is not finite) or the window
  // would be unreasonably large: such an observation is not used.
  bool Init(int level, int column, int row, MatchImage* source, MatchImage* target, const double centre[2],
            const double idealPoint[2], double cosine, const double farPair[2], const double nearPair[2]);
  // Origin, axes, reaches, slope, cell count and pixels per inverse distance
  // from the current range; false as for Init.
  bool LayoutWindow();
  // Binds the window arrays (cellCount entries each): scores 65535, overlaps 0.
  void AttachWindow(uint16_t* scoreArray, uint8_t* overlapArray);

  // Compares the patch with the target level at patch origin (x, y): score
  // (lower is better, 32767 = no valid comparison) and overlapping pixel count.
  int ComparePatch(int x, int y, int* overlap) const;
  // The same comparison on the plain loops alone (the same results).
  int ComparePatchPortable(int x, int y, int* overlap) const;
  // Cached score of a window cell at (x, y), compared on first use; positions
  // outside the window are compared every time.
  int ScoreAt(int x, int y);
  // The same for a cell given by its score-array index.
  int ScoreAtCell(int index);

  // Window addressing: cell (a, b) of a position (false outside the window),
  // position of a cell index, and the index of (a, b).
  bool CellOf(int x, int y, int* a, int* b) const;
  void CellAB(int index, int* a, int* b) const;
  void CellPosition(int index, int* x, int* y) const;
  int CellIndex(int a, int b) const { return centreCell + a * minorWidth + b; }
  // Patch origin of the scene point at `distance` along the track's ray.
  void OriginAtDistance(double distance, int32_t out[2]) const;
  // Normalised target position of the scene point at `distance`.
  void ProjectAtDistance(double distance, double normalised[2]) const;

  // Searches (see ObservationSearch.cpp).
  ObservationBand SampleRange(const double farRange[2], const double nearRange[2], int reach) const;
  ObservationBand SampleAround(const double pair[2], double halfRange, int reach) const;
  void SearchBest(const double farRange[2], const double nearRange[2], int reach);
  // The best sample of a range profile (its inverse distance) and how much
  // better it is than the best sample outside 0.16 / 2^level of inverse
  // distance around it: distinctAlong.
  void TakeProfileBest(const int32_t* profile, int n, const ObservationBand& band);
  double LocalSearch(const double pair[2], double halfRange, int reach, bool* inside);
  void BuildProfile(const double pair[2], const ObservationBand& band, int reach, int32_t* cost, int32_t* xs,
                    int32_t* ys);
  void RefineSubpixel();

private:
  int MajorOf(const int p[2]) const { return majorIsX ? p[0] : p[1]; }
  int MinorOf(const int p[2]) const { return majorIsX ? p[1] : p[0]; }
  void Position(int major, int minor, int* x, int* y) const;
  int CachedScore(int index);
  // Difference costs of whole patch rows i0 .. i1 - 1 against the target
  // rows from `target` on (patch row 0), through a byte transfer row.
  using WholeRowCosts = int (*)(const uint8_t (*patch)[kPatch], const uint8_t* target, long stride, int i0, int i1,
                                const uint8_t* brighten, const ColourMetricTables* metrics, bool brightenTarget);
  static WholeRowCosts ChosenWholeRowCosts();
  int Compare(int x, int y, int* overlap, WholeRowCosts fast) const;
};
