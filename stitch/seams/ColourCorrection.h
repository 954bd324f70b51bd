// The colour-correction stage: makes the colour of the whole panorama
// consistent. It finds one or two dominant colour casts among the bluest
// panorama cells, has the job's tables build a chroma map from them and
// applies it to every lens cell; it estimates the panorama's white-balance
// gains (three Q14 ints) from cells of nearly uniform chroma, or takes them
// from the caller's setting; and it builds and applies the local tone curves
// of the preview panorama (LocalToneCurves). In template mode 5 the stored
// cast points, gains and tone curves are used instead, and nothing is
// estimated.
#pragma once

#include <cstdint>
#include <vector>

class LensCellGrid;
class PanoCellGrid;
class WorkerTeam;

class ColourCorrection {
public:
  // The stage over the panorama grid and the lenses' cell grids (lens index
  // order). With a team, the local tone curves run their rows on its
  // threads (the same curves).
  ColourCorrection(PanoCellGrid& grid, std::vector<LensCellGrid*> lenses, WorkerTeam* team = nullptr);

  // The whole stage.
  void Run();

  // One or two cast points (Cb/Y, Cr/Y).
  struct CastPoints {
    int count = 0;
    double cb[2] = {0, 0}, cr[2] = {0, 0};
  };
  // Step 1: the cast points of the grid's bluest cells; the chroma map is
  // built from them and they are stored in the context.
  CastPoints FindColourCasts();
  // Step 2: the white-balance gains by the context's mode (0 from neutral
  // cells, 1 refined, 2 and above from the caller's gains), stored with
  // SetColorGains.
  void EstimateWhiteBalance();

  // Blueness of a 14-bit colour (blue, green, red): -100 .. 411.
  static int Blueness(const int16_t colour[3]);
  // 25 x 25 box sum of a 512 x 512 chroma histogram (row = Cr bin, column =
  // Cb bin), in place.
  static void SmoothChromaHistogram(std::vector<int64_t>& histogram);
  // The peaks of a smoothed chroma histogram inside the window of colour
  // layout m: the largest value (first found, row by row), and a second
  // point where the largest value farther than 24 bins from it is at least a
  // third of it. An empty window gives the single point (-1, -1).
  static CastPoints ChromaPeaks(const std::vector<int64_t>& histogram, int layout);
  // Stores gains scaled so that the smallest is 16384; gains that are not
  // all finite and above 0, or that do not fit a Q14 int, give 16384 each.
  static void StoreGains(const double gains[3]);

private:
  // The grid's distinct columns.
  int FirstColumn() const;
  int EndColumn() const;
  void WhiteBalanceFromCells(int mode, double gains[3]) const;

  PanoCellGrid& grid_;
  std::vector<LensCellGrid*> lenses_;
  WorkerTeam* team_;
};
