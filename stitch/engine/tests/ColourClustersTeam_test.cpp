// The colour clusters sampled with a team, or without: the colour table of
// the stage's steps run one after the other.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "stitch/core/LensImageStore.h"
#include "stitch/core/WorkerTeam.h"
#include "stitch/engine/ColourClusters.h"
#include "stitch/engine/JobSingletons.h"
#include "stitch/engine/StitchTables.h"

namespace {

class ColourClustersTeamTest : public ::testing::Test {
protected:
  void SetUp() override {
    SetupJobSingletons();
    tables_ = StitchTables::Instance();
    tables_->BuildColourCurves(25, 1, 1, nullptr, 10, 1.0);
  }
  void TearDown() override { FreeJobSingletons(); }
  StitchTables* tables_ = nullptr;
};

// A bluish colour in every lens but the last, which alone shows a warm one;
// the chroma of both drifts towards the corners as lens shading makes it.
void FillLens(unsigned char* planes, int lens) {
  constexpr int W = ColourClusters::kRowLength, H = ColourClusters::kHeight + 2 * ColourClusters::kMarginY;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const double r = std::hypot(x - W / 2.0, y - H / 2.0) / std::hypot(W / 2.0, H / 2.0);
      const bool left = lens < 24;
      const int tint = lens % 5;
      const int b = left ? 150 - static_cast<int>(40 * r) + tint : 90 + static_cast<int>(20 * r);
      const int g = 120 - tint;
      const int red = left ? 100 + static_cast<int>(30 * r) : 160 - static_cast<int>(40 * r) + tint;
      const size_t i = static_cast<size_t>(y) * W + x;
      planes[i] = static_cast<unsigned char>(b);
      planes[ColourClusters::kPlaneSize + i] = static_cast<unsigned char>(g);
      planes[2 * ColourClusters::kPlaneSize + i] = static_cast<unsigned char>(red);
    }
}

TEST_F(ColourClustersTeamTest, ATeamOrNoneGivesTheTableOfTheSteps) {
  LensImageStore& store = *LensImageStore::Instance();
  store.Reset(25);
  for (int i = 0; i < 25; ++i) FillLens(store.GetImageBuffer(i), i);
  // The stage's steps one after the other on this thread: the samples of
  // every lens in lens order.
  ColourClusters steps(*tables_);
  std::vector<ColourSample> samples;
  for (int i = 0; i < 25; ++i) steps.AppendLensSamples(store.GetImageBuffer(i), samples);
  steps.SpreadClusters(steps.FindClusters(samples));
  std::vector<int32_t> one(&tables_->colourTable[0][0], &tables_->colourTable[0][0] + sizeof tables_->colourTable / 4);
  int shaded = 0;
  for (int32_t v : one) shaded += v != 16384;
  EXPECT_GT(shaded, 0);

  WorkerTeam team(4);
  for (WorkerTeam* lenses : {static_cast<WorkerTeam*>(nullptr), &team}) {
    std::memset(tables_->colourTable, 0, sizeof tables_->colourTable);
    ColourClusters(*tables_).SampleColourClusters(25, lenses);
    const std::vector<int32_t> table(&tables_->colourTable[0][0],
                                     &tables_->colourTable[0][0] + sizeof tables_->colourTable / 4);
    EXPECT_EQ(table, one) << (lenses ? "team" : "one thread");
  }
}

}  // namespace
