// The exported calls when memory runs out: every allocation of the calling
// thread fails in turn, and no exception may leave the library.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include "stitch/core/RawFileReader.h"
#include "stitch/core/StitchStatus.h"
#include "stitch/core/TrigTables.h"
#include "stitch/job/JobDepthStep.h"
#include "stitch/job/LumiskApi.h"
#include "tests/support/FailingAllocator.h"
#include "tests/support/LidarStream.h"
#include "tests/support/OriWriter.h"

namespace {

using testsupport::tFailAfter;
using testsupport::tFailed;

// Template mode 2 ends the job with the exposure-histogram export, after the
// capture has been read and the job's settings made.
int StitchFile(const std::string& folder, const std::string& name, unsigned char* block) {
  return MakePanorama(1, 0, folder.c_str(), folder.c_str(), name.c_str(), 0, -1.0, 0.0, 1.25, 1.0, 1.0, 1.0, 1.0, 0,
                      0, 0, 80, 0, 0, 2, "", 1, 0, block);
}

TEST(AllocationFailure, EveryFailingAllocationOfAStitchCallGivesANegativeResult) {
  const std::string folder = ::testing::TempDir();
  const std::string name = "oom" + std::to_string(getpid()) + "2024-05-17_10.20.30";
  const std::string path = folder + name + ".ori";
  testsupport::OriCapture cap = testsupport::OriCapture::Make();
  cap.logo = testsupport::MakeTestJpeg(64, 64, 1, 80, "logo");
  ASSERT_TRUE(testsupport::WriteOriFile(path, cap));

  unsigned char block[16] = {};
  ASSERT_EQ(StitchFile(folder, name, block), 0);
  for (long n = 0;; ++n) {
    tFailed = false;
    tFailAfter = n;
    const int result = StitchFile(folder, name, block);
    tFailAfter = -1;
    if (!tFailed) {
      EXPECT_EQ(result, 0);
      EXPECT_GT(n, 3) << "the call allocates";
      break;
    }
    EXPECT_LT(result, 0) << "allocation " << n;
  }

  for (long n = 0; n < 3; ++n) {
    unsigned char buffer[300] = {};
    tFailed = false;
    tFailAfter = n;
    LumiskReader reader = InitRawFileReader(buffer, sizeof buffer);
    tFailAfter = -1;
    if (!tFailed) {
      EXPECT_NE(reader, nullptr);
      CleanRawFileReader(reader);
      break;
    }
    EXPECT_EQ(reader, nullptr);
  }
  std::remove(path.c_str());
  std::remove((folder + name + ".DBG").c_str());
}

// The depth step of a capture with LiDAR data when memory runs out: no
// exception leaves it, and the panorama keeps a name (".tno" when the depth
// step went through, ".pno" when it ended).
TEST(AllocationFailure, TheDepthStepEndsWithoutAnException) {
  testsupport::OriCapture cap = testsupport::OriCapture::Make();
  testsupport::LidarSceneOptions options;
  options.revolutions = 2;
  cap.lidar = testsupport::MakeLidarStream(options).Chunk();
  testsupport::Bytes bytes = testsupport::WriteOri(cap);
  RawFileReader reader;
  reader.SetBufferSource(bytes.data(), static_cast<int>(bytes.size()));
  reader.SetValidLength(static_cast<int>(bytes.size()));
  ASSERT_EQ(reader.ReadRawFile(), 0);
  TrigTables::Instance();
  StatusBlock block{};
  ASSERT_EQ(StitchStatus::Instance()->Begin("oomdepth.DBG", &block), 0);
  const std::string base = ::testing::TempDir() + "oomdepth" + std::to_string(getpid());
  const std::string tnoName = base + ".tno", folder = ::testing::TempDir();
  for (long n = 0;; ++n) {
    std::remove((base + ".pno").c_str());
    std::ofstream(base + ".tno") << "panorama";
    tFailed = false;
    tFailAfter = n;
    RunDepthStep(100, folder.c_str(), &reader, tnoName);
    tFailAfter = -1;
    const bool tno = std::ifstream(base + ".tno").good(), pno = std::ifstream(base + ".pno").good();
    EXPECT_NE(tno, pno) << "allocation " << n;
    if (!tFailed) {
      EXPECT_TRUE(tno);
      EXPECT_GT(n, 3) << "the depth step allocates";
      break;
    }
  }
  StitchStatus::Free();
  std::remove((base + ".tno").c_str());
  std::remove((base + ".pno").c_str());
}

}  // namespace
