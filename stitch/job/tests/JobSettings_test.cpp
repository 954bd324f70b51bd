/*
 * Checks the rules that turn a job's numeric settings into a merge mode, an exposure and tone
 * choice, output digits and file names. The merge mode from the header value and the selection
 * leads to the exposure choice, so the first two tests follow that order. The calls need no
 * capture and no file, so inputs are literals and results are compared directly.
 */
#include "stitch/job/JobSettings.h"

#include <gtest/gtest.h>

namespace {

// The six rows reach modes 0 to 5: selections from 10 up give the odd modes here, 0 and 9 the even
// ones.
TEST(JobSettings, MergeModeFromHeaderAndSelection) {
  EXPECT_EQ(JobMergeMode(2, 0), 0);
  EXPECT_EQ(JobMergeMode(3, 10), 1);
  EXPECT_EQ(JobMergeMode(4, 9), 2);
  EXPECT_EQ(JobMergeMode(5, 11), 3);
  EXPECT_EQ(JobMergeMode(6, 0), 4);
  EXPECT_EQ(JobMergeMode(7, 12), 5);
  EXPECT_TRUE(MergesBracket(JobMergeMode(2, 10)));
  EXPECT_FALSE(MergesBracket(JobMergeMode(6, -5)));
}

// The first three fields go into SelectExposure; exposure and tone are the indices expected back.
struct SelectionCase {
  int mergeMode, hdrSel, gammaMode, exposure, tone;
};

// Selections are clamped at the ends. With three exposures, -1, 0 and 1 all stay on index 1, while
// 9 stops at 2. In mode 2, selection 0 is index 3, so 5 would be 8 and stops at 5. For a merge
// with selection 10, gamma 0 rises to 1 and 9 drops to 6.
TEST(JobSettings, ExposureAndToneIndexTable) {
  const SelectionCase cases[] = {
      // Three exposures.
      {0, 0, 1, 1, 1}, {0, -2, 1, 0, 1}, {0, -7, 1, 0, 1}, {0, -1, 1, 1, 1}, {0, 1, 1, 1, 1}, {0, 2, 1, 2, 1},
      {0, 9, 1, 2, 1},
      // Six exposures, merge modes 2 and 3.
      {2, -3, 1, 0, 1}, {2, -4, 1, 0, 1}, {2, 2, 1, 5, 1}, {2, 5, 1, 5, 1}, {2, 0, 1, 3, 1},
      // Six exposures, merge modes 4 and up.
      {4, 3, 1, 5, 1}, {4, 2, 1, 5, 1}, {4, -1, 1, 2, 1}, {4, -2, 1, 1, 1}, {4, -3, 1, 1, 1}, {4, -4, 1, 0, 1},
      // Merges: tone index from gamma_mode only for hdr_sel 10.
      {1, 10, 0, kMergeExposureIndex, 1}, {1, 10, 9, kMergeExposureIndex, 6}, {1, 10, 4, kMergeExposureIndex, 4},
      {3, 11, 5, kMergeExposureIndex, 1},
  };
  for (const SelectionCase& c : cases) {
    const ExposureSelection s = SelectExposure(c.mergeMode, c.hdrSel, c.gammaMode);
    EXPECT_EQ(s.exposureIndex, c.exposure) << "mode " << c.mergeMode << " hdr_sel " << c.hdrSel;
    EXPECT_EQ(s.toneIndex, c.tone) << "mode " << c.mergeMode << " hdr_sel " << c.hdrSel;
  }
  // Exposure index 1 is reported as 2, and a merge as 0.
  EXPECT_EQ(SelectExposure(0, 0, 1).HeaderSelection(), 2);
  EXPECT_EQ(SelectExposure(1, 10, 1).HeaderSelection(), 0);
}

// The decimal digits are separate settings: 613 is variant 6, previews 1, format 3. Digits too
// large are capped, so 29 gives format 3 and 905 gives variant 6; a negative number gives zero
// digits.
TEST(JobSettings, OutputTypeDigits) {
  const OutputTypeDigits plain(0);
  EXPECT_EQ(plain.variant, 0);
  EXPECT_FALSE(plain.WritesPreviews());
  EXPECT_TRUE(plain.FeedsEngine());
  const OutputTypeDigits both(613);
  EXPECT_EQ(both.variant, 6);
  EXPECT_TRUE(both.WritesPreviews());
  EXPECT_FALSE(both.PreviewsOnly());
  EXPECT_EQ(both.format, 3);
  const OutputTypeDigits only(29);
  EXPECT_TRUE(only.PreviewsOnly());
  EXPECT_FALSE(only.FeedsEngine());
  EXPECT_EQ(only.format, 3);
  EXPECT_EQ(OutputTypeDigits(905).variant, 6);
  EXPECT_EQ(OutputTypeDigits(-25).previews, 0);
  EXPECT_EQ(OutputTypeDigits(-25).format, 0);
}

TEST(JobSettings, OutputFileNames) {
  // An index of -1 adds no suffix, while 3 adds "_3" before the extension.
  EXPECT_EQ(MakeOutputFileName("/out/", "2024-05-17_10.20.30", 2024, 5, 17, 10, 20, 30, -1),
            "/out/2024-05-17_10.20.30.pno");
  // The prefix stays in front of the header's date and time.
  EXPECT_EQ(MakeOutputFileName("/out/", "abcdef2023-01-01_00.00.00", 2024, 5, 17, 9, 8, 7, -1),
            "/out/abcdef2024-05-17_09.08.07.pno");
  EXPECT_EQ(MakeOutputFileName("", "x2024-05-17_10.20.30", 2024, 5, 17, 10, 20, 30, 3), "x2024-05-17_10.20.30_3.pno");
  const std::string longFolder(1100, 'f');
  // The result is cut to 1023 characters, fewer than the folder's 1100 alone.
  EXPECT_EQ(MakeOutputFileName(longFolder.c_str(), "2024-05-17_10.20.30", 2024, 5, 17, 10, 20, 30, -1).size(), 1023u);
}

TEST(JobSettings, TemplateOutputNameKeepsTheIndexOnlyForTheTemplatesDate) {
  const std::string withIndex = "/o/2024-05-17_10.20.30_1.pno", without = "/o/2024-05-17_10.20.30.pno";
  EXPECT_EQ(ChooseTemplateOutputName(withIndex, without, "/t/2024-05-17_10.20.30.tpl"), withIndex);
  EXPECT_EQ(ChooseTemplateOutputName(withIndex, without, "/t/2023-01-01_00.00.00.tpl"), without);
  // Nine characters cannot hold the 19-character date and time, so this falls back to the name
  // without an index.
  EXPECT_EQ(ChooseTemplateOutputName(withIndex, without, "short.tpl"), without);
}

}  // namespace
