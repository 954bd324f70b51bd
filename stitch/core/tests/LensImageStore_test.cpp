/*
 * Exercises the two places where the store keeps images: buffers in memory with state bytes beside
 * them, and blocks in a temporary file. The file's path is derived from the output path in the
 * process-wide StitchContext, so the fixture sets that path before each test and frees the context
 * afterwards.
 */
#include "stitch/core/LensImageStore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "stitch/core/StitchContext.h"

namespace {

// A store over a job context whose output path names a temporary folder.
class LensImageStoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id separates parallel runs. The name has dots of its own, so a temp path cut at
    // the first dot instead of the last would not match.
    base_ = ::testing::TempDir() + "store" + std::to_string(getpid()) + "_2024-05-17_10.20.30";
    StitchContext::Instance()->SetOutputPath((base_ + ".pno").c_str());
  }
  void TearDown() override {
    // Uses base_ because a test may have changed the output path; remove just fails if there is no
    // file.
    std::remove((base_ + ".tmp").c_str());
    StitchContext::Free();
  }
  bool TempExists() const {
    FILE* f = std::fopen((base_ + ".tmp").c_str(), "rb");
    if (f) std::fclose(f);
    return f != nullptr;
  }
  std::string base_;
  LensImageStore store_;
};

TEST_F(LensImageStoreTest, ImageSlotsAndStateBytes) {
  store_.Reset(31);
  unsigned char* a = store_.GetImageBuffer(4);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(store_.GetImageBuffer(4), a);
  EXPECT_EQ(store_.GetImageBuffer(31), nullptr);
  EXPECT_EQ(store_.GetImageBuffer(-1), nullptr);
  a[LensImageStore::kPreviewImageSize - 1] = 7;  // the whole image is there

  EXPECT_EQ(store_.PreviewState(31), 0);
  EXPECT_FALSE(store_.GoMarkSet());
  store_.SetGoMark();
  // The go mark is the value 63 in state byte 31, one past the last image index 30, and Clear
  // resets it with the others.
  EXPECT_EQ(store_.PreviewState(31), 63);
  EXPECT_TRUE(store_.GoMarkSet());

  store_.SetPreviewState(2, LensImageStore::kPreviewFailed);
  store_.SetFullResState(2, LensImageStore::kFullResReady);
  store_.Clear();
  EXPECT_EQ(store_.PreviewState(2), 0);
  EXPECT_EQ(store_.FullResState(2), 0);
  EXPECT_EQ(store_.PreviewState(31), 0);
  EXPECT_NE(store_.GetImageBuffer(4), nullptr);  // a fresh image after Clear
}

TEST_F(LensImageStoreTest, TempFileBlocksAppendReadAndRemove) {
  EXPECT_EQ(LensImageStore::TempFilePath(), base_ + ".tmp");
  StitchContext::Instance()->SetOutputPath((base_ + ".tno").c_str());
  EXPECT_EQ(LensImageStore::TempFilePath(), base_ + ".tmp");

  const int n = 64;
  std::vector<unsigned char> first(n, 1), second(n, 2), read(n, 9);
  store_.ReadFromTempFile(0, read.data(), n);  // no file: buffer unchanged
  EXPECT_EQ(read, std::vector<unsigned char>(n, 9));

  store_.AppendToTempFile(first.data(), n);
  store_.AppendToTempFile(second.data(), n);
  // Blocks are addressed by index times size, so block 1 covers bytes 64 to 127 whatever was read
  // before.
  store_.ReadFromTempFile(1, read.data(), n);
  EXPECT_EQ(read, second);
  store_.ReadFromTempFile(0, read.data(), n);
  EXPECT_EQ(read, first);
  // Block 2 would start at byte 128, the end of the file. Unlike a missing file, this overwrites
  // the buffer.
  store_.ReadFromTempFile(2, read.data(), n);  // beyond the end: zeros
  EXPECT_EQ(read, std::vector<unsigned char>(n, 0));

  store_.RemoveTempFile();
  EXPECT_FALSE(TempExists());
}

TEST_F(LensImageStoreTest, NoTempFileWithoutAnOutputPath) {
  StitchContext::Instance()->SetOutputPath("");
  EXPECT_EQ(LensImageStore::TempFilePath(), "");
  unsigned char byte = 1;
  store_.AppendToTempFile(&byte, 1);  // nothing is created, not even "tmp"
  // The relative name points to the working directory, so a file called tmp already there fails
  // the check too.
  FILE* f = std::fopen("tmp", "rb");
  EXPECT_EQ(f, nullptr);
  if (f) std::fclose(f);
}

}  // namespace
