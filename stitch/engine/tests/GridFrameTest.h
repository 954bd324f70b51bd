// Fixture of the cell-grid tests: the job's grid frame over the whole sphere
// with a cell size of pi / K, and a grid built on it.
#pragma once

#include <gtest/gtest.h>

#include <cmath>

#include "stitch/core/StitchStatus.h"
#include "stitch/engine/PanoCellGrid.h"

// Sets the frame with a lens width that gives exactly K cells per pi.
inline void SetGridFrameOfK(int K) {
  const double frame[4] = {-M_PI, 0, M_PI, M_PI};
  StitchStatus::Instance()->SetGridFrame(frame, 40.0 * M_PI / (K + 0.5));
}

// 5-degree cells: 72 real columns, 40 rows (row r at polar angle
// (r - 1) * 5 degrees).
class GridFrameTest : public ::testing::Test {
protected:
  static constexpr int K = 36;
  void SetUp() override {
    SetGridFrameOfK(K);
    grid.Build();
  }
  void TearDown() override { StitchStatus::Free(); }

  PanoCellGrid grid;
};
