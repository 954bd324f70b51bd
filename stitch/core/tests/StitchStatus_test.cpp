/*
 * Checks how StitchStatus derives its grid step from a lens width, and how status bytes reach
 * their destination. Begin picks that destination: a block passed by the caller is written in
 * place, while a null block makes it create a 16-byte file at the given path. WriteStatusByte then
 * changes single bytes there, so the tests call Begin first.
 */
#include "stitch/core/StitchStatus.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

std::string TempFolder() { return std::string(::testing::TempDir()); }

// A file that cannot be opened gives an empty vector, so callers cannot tell it from an empty
// file.
std::vector<unsigned char> ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(StitchStatus, StartsWithTheFixedInitialValues) {
  StitchStatus s;
  EXPECT_EQ(s.costWeightA, 1.0f);
  EXPECT_EQ(s.meanPreviewLevel, 60.0);
  EXPECT_EQ(s.cellsAcrossLens, 40.0);
  EXPECT_EQ(s.samplesPerCell, 10);
  EXPECT_EQ(s.depthMargin, 0.05);
  EXPECT_EQ(s.block, nullptr);
}

TEST(StitchStatus, GridFrameStepFollowsTheLensWidth) {
  StitchStatus s;
  const double frame[4] = {-M_PI, 0, M_PI, M_PI};
  EXPECT_TRUE(s.SetGridFrame(frame, 0.2));
  // A cell is first 0.2 / 40 = 0.005 wide; pi / 0.005 is about 628.3, so 628 whole cells span pi
  // and the step is stretched to fit.
  EXPECT_DOUBLE_EQ(s.cellStep, M_PI / 628);
  EXPECT_EQ(s.panoFrame[2], M_PI);
  EXPECT_TRUE(s.SetGridFrame(frame, 40 * M_PI));  // one cell across pi
  EXPECT_DOUBLE_EQ(s.cellStep, M_PI);
}

TEST(StitchStatus, GridFrameRefusesLensWidthsThatGiveNoGrid) {
  StitchStatus s;
  const double frame[4] = {-M_PI, 0, M_PI, M_PI};
  ASSERT_TRUE(s.SetGridFrame(frame, 0.2));
  const double other[4] = {0, 0, 1, 1};
  // The last two widths fail at opposite ends: one leaves slightly less than one cell across pi,
  // the other asks for about 1e302 cells. A refused call must keep both the earlier step and the
  // earlier frame.
  for (const double width : {std::nan(""), HUGE_VAL, -HUGE_VAL, 0.0, -0.2, 40 * M_PI * 1.001, 1e-300}) {
    EXPECT_FALSE(s.SetGridFrame(other, width)) << width;
    EXPECT_DOUBLE_EQ(s.cellStep, M_PI / 628) << width;
    EXPECT_EQ(s.panoFrame[2], M_PI) << width;
  }
}

TEST(StitchStatus, CallerBlockIsStartedAndWrittenInPlace) {
  StatusBlock block;
  // The filler guarantees that the zeros found below were written by Begin.
  std::memset(&block, 0xEE, sizeof block);
  StitchStatus s;
  std::string path;
  // The folder does not exist, yet Begin succeeds, because with a caller's block no file is
  // needed.
  ASSERT_TRUE(MakeStatusFilePath(path, "/nonexistent-folder/", "2024-01-02_03.04.05"));
  EXPECT_EQ(path, "/nonexistent-folder/2024-01-02_03.04.05.DBG");
  ASSERT_EQ(s.Begin(path, &block), 0);
  EXPECT_EQ(block.magic[0], 0x73);
  EXPECT_EQ(block.magic[1], 0xC1);
  for (int i = 2; i < 16; ++i) EXPECT_EQ(reinterpret_cast<uint8_t*>(&block)[i], 0) << i;
  EXPECT_EQ(s.WriteStatusByte(kStatusStage, 0x105), 0);  // low 8 bits
  EXPECT_EQ(block.stage, 5);
}

TEST(StitchStatus, WithoutABlockTheStatusFileHoldsTheSameSixteenBytes) {
  const std::string folder = TempFolder();
  const std::string name = "sf" + std::to_string(getpid()) + "2024-01-02_03.04.05";
  std::string path;
  ASSERT_TRUE(MakeStatusFilePath(path, folder.c_str(), name.c_str()));
  {
    // The old content is longer than 16 bytes, so any remainder would show in the comparison. The
    // enclosing braces close the stream before Begin opens the path.
    std::ofstream stale(path, std::ios::binary);
    stale << std::string(100, 'x');  // an old file of that name is replaced
  }
  StitchStatus s;
  ASSERT_EQ(s.Begin(path, nullptr), 0);
  EXPECT_EQ(s.WriteStatusByte(kStatusStage, 2), 0);
  EXPECT_EQ(s.WriteStatusByte(kStatusError, 3), 0);
  const std::vector<unsigned char> bytes = ReadFileBytes(path);
  std::vector<unsigned char> expected(16, 0);
  expected[0] = 0x73;
  expected[1] = 0xC1;
  expected[2] = 2;
  expected[3] = 3;
  EXPECT_EQ(bytes, expected);

  // A status file that has gone is not created again; the writer reports it.
  std::remove(path.c_str());
  EXPECT_EQ(s.WriteStatusByte(kStatusStage, 4), -1);
  EXPECT_TRUE(ReadFileBytes(path).empty());
}

TEST(StitchStatus, StatusFileThatCannotBeCreatedOrPathTooLongFails) {
  StitchStatus s;
  EXPECT_EQ(s.Begin("/nonexistent-folder/x.DBG", nullptr), -1);
  std::string path;
  const std::string longFolder(1020, 'a');
  // 1020 + 19 + 4 for the extension makes 1043 characters; a refused path is left empty.
  EXPECT_FALSE(MakeStatusFilePath(path, longFolder.c_str(), "2024-01-02_03.04.05"));
  EXPECT_TRUE(path.empty());
  EXPECT_EQ(s.Begin(std::string(1024, 'b'), nullptr), -1);
}

}  // namespace
