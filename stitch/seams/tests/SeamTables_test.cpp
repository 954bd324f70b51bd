/*
 * Checks the lookup tables behind the seam search: a cost curve centred on entry 256, and distance
 * tables where T turns a cell offset into a row and C turns that row and a level difference into a
 * class from 0 to 31. The builders are compared with hand-worked numbers. One test goes through
 * SeamSearch instead, whose first construction makes shared tables that stay until they are freed,
 * so the preview level has to be set before it. The last compares SeamPointClasses with the
 * two-step lookup through T and C.
 */
#include "stitch/seams/SeamTables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "stitch/core/StitchStatus.h"
#include "stitch/engine/LensPoseRecord.h"
#include "stitch/engine/PanoCellGrid.h"
#include "stitch/seams/SeamSearch.h"

namespace {

TEST(SeamCostCurve, SymmetricAroundZeroAndStraddlesTheBranchPoint) {
  SeamCostCurve curve;
  BuildSeamCostCurve(&curve, 60.0, 1.0f);
  EXPECT_EQ(curve.value[256], 0.0f);
  // Entry 0 has no mirror image, since 256 + 256 lies past the last index, 511.
  for (int i = 1; i < 256; ++i) ASSERT_EQ(curve.value[256 + i], curve.value[256 - i]) << i;
  // d = 5.33 (fifth-power branch) and 6.67 (linear branch).
  const float d4 = 4 * static_cast<float>(80.0 / 60.0), d5 = 5 * static_cast<float>(80.0 / 60.0);
  EXPECT_FLOAT_EQ(curve.value[260], (d4 * d4) * (d4 * d4) * (d4 * 0.0015f));
  EXPECT_FLOAT_EQ(curve.value[261], 1.944f * d5);
  // The branches meet at d = 6, where 6^5 x 0.0015 and 1.944 x 6 both give 11.664; entry 260 costs
  // about 6.47 and entry 261 about 12.96.
  EXPECT_LT(curve.value[260], 11.664f);
  EXPECT_GT(curve.value[261], 11.664f);
  for (int i = 1; i < 255; ++i) ASSERT_LT(curve.value[256 + i], curve.value[257 + i]);
}

TEST(SeamCostCurve, BlackCaptureLevelFallsBackToSixty) {
  SeamCostCurve reference, curve;
  BuildSeamCostCurve(&reference, 60.0, 1.0f);
  for (double level : {0.0, 0.5, -3.0, std::nan(""), HUGE_VAL}) {
    BuildSeamCostCurve(&curve, level, 1.0f);
    for (int i = 1; i < 512; ++i) ASSERT_EQ(curve.value[i], reference.value[i]) << level << " " << i;
  }
  BuildSeamCostCurve(&curve, 120.0, 2.0f); // half the step, twice the weight
  EXPECT_FLOAT_EQ(curve.value[256 + 10], 2.0f * 1.944f * 10 * static_cast<float>(80.0 / 120.0));
}

TEST(SeamDistanceTable, SubTableValues) {
  auto table = std::make_unique<SeamDistanceTable>();
  BuildSeamDistanceTable(table.get(), 1.0f);
  EXPECT_EQ(table->T(0, 0, 0), 0);
  EXPECT_EQ(table->T(0, 3, 4), 14); // 5 x 2.817 + 0.5
  EXPECT_EQ(table->T(1, 0, 0), 0);
  EXPECT_EQ(table->T(1, 1, 1), 0);
  // Offset (2, 1) counts as (1, 0) here: 1 x 2.817 + 0.5 truncates to 3.
  EXPECT_EQ(table->T(1, 2, 1), 3);
  // Even a zero offset has a distance in this table: sqrt(2) x 2.817 + 0.5 = 4.48, cut to 4.
  EXPECT_EQ(table->T(2, 0, 0), 4);
  for (int i = 0; i <= 4; ++i)
    for (int j = 0; j <= 4; ++j) ASSERT_EQ(table->T(3, i, j), 0);
  EXPECT_EQ(table->T(3, 5, 4), 3);
  EXPECT_EQ(table->T(4, 0, 0), static_cast<int>(std::sqrt(32.0) * 2.81737858 + 0.5));
  // Row 0 of the byte tables divides by 0.001.
  for (int j = 0; j < 256; ++j) {
    ASSERT_EQ(table->C(0, 0, j), j == 0 ? 0 : 31) << j;
    // This table forgives two levels of difference, while the next adds two, so its row 0 is at
    // the cap even for j = 0.
    ASSERT_EQ(table->C(1, 0, j), j <= 2 ? 0 : 31) << j;
    ASSERT_EQ(table->C(2, 0, j), 31) << j;
  }
  EXPECT_EQ(table->C(0, 100, 10), static_cast<int>(10 * 2.8173785f * (1.0f / 100.001f) * 4 + 0.5f));
  // Classes are truncated first and capped at 31: 30.36 and 30.48 are 30.
  EXPECT_EQ(table->C(0, 20, 53), 30);
  // 55 - 2 and 51 + 2 both come to 53, hence the same class as above.
  EXPECT_EQ(table->C(1, 20, 55), 30);
  EXPECT_EQ(table->C(2, 20, 51), 30);
  EXPECT_EQ(table->C(0, 50, 133), 30);
  EXPECT_EQ(table->C(0, 50, 138), 31);
  EXPECT_EQ(table->F(10, 0), 0.0f);
  const float t = 2.5f * 2.8173785f * (1.0f / 10.001f);
  // A difference of 3 enters as 2.5, so t is about 0.704 and the cubic cost about 0.0175.
  EXPECT_FLOAT_EQ(table->F(10, 3), (t * t) * 0.05f * t);
}

TEST(SeamTables, TwoSearchesBuildTheTablesOnceAndReturnTheArena) {
  // The tables are shared by the whole process, so any left by an earlier test would hide the
  // level set below.
  seam_tables::Free();
  StitchStatus::Instance()->meanPreviewLevel = 30.0;
  PanoCellGrid grid;
  std::vector<std::unique_ptr<LensPoseRecord>> lenses;
  const int order[1] = {0};
  const SeamDistanceTable* table = nullptr;
  const SeamCostCurve* curve = nullptr;
  {
    SeamSearch first(&grid, &lenses, order);
    // The grid borrows the arena of the living search, and the pointer must be null again once
    // that search is gone.
    EXPECT_EQ(grid.arena, &first.nodeArena);
    table = seam_tables::ExistingDistanceTable();
    curve = seam_tables::ExistingCostCurve();
    ASSERT_NE(table, nullptr);
    ASSERT_NE(curve, nullptr);
  }
  EXPECT_EQ(grid.arena, nullptr);
  StitchStatus::Instance()->meanPreviewLevel = 90.0; // a later search reuses the job's curve
  {
    SeamSearch second(&grid, &lenses, order);
    EXPECT_EQ(seam_tables::ExistingDistanceTable(), table);
    EXPECT_EQ(seam_tables::ExistingCostCurve(), curve);
  }
  EXPECT_EQ(grid.arena, nullptr);
  // The job's level: step 80 / 30.
  EXPECT_FLOAT_EQ(curve->value[256 + 3], 1.944f * 3 * static_cast<float>(80.0 / 30.0));
  FreeSeamTables();
  EXPECT_EQ(seam_tables::ExistingDistanceTable(), nullptr);
  EXPECT_EQ(seam_tables::ExistingCostCurve(), nullptr);
  // The status object is shared too, so later tests get a level of 60.
  StitchStatus::Instance()->meanPreviewLevel = 60.0;
}

} // namespace

TEST(SeamPointClasses, ReadTheDistanceTablesValues) {
  auto table = std::make_unique<SeamDistanceTable>();
  BuildSeamDistanceTable(table.get(), 1.0f);
  auto classes = std::make_unique<SeamPointClasses>();
  BuildSeamPointClasses(*table, classes.get());
  // Every cell offset and level difference, including distance rows past the
  // last one (the corner offsets of T2) and the ends of the level range.
  for (int dy = 0; dy < SeamDistanceTable::kShortSide; ++dy)
    for (int dx = 0; dx < SeamDistanceTable::kShortSide; ++dx)
      for (int dl = 0; dl < SeamDistanceTable::kLongColumns; ++dl) {
        // Upper pairs the shortened distance with the raised difference, Lower the reverse, which
        // brackets the class: at offset (1, 1) and dl = 0, T gives row 0 and Upper is 31.
        ASSERT_EQ(classes->Upper(dy, dx, dl), table->C(2, table->T(1, dy, dx), dl)) << dy << " " << dx << " " << dl;
        ASSERT_EQ(classes->Lower(dy, dx, dl), table->C(1, table->T(2, dy, dx), dl)) << dy << " " << dx << " " << dl;
      }
}
