#include "stitch/job/JobDepthStep.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <cstring>
#include <fstream>

#include "stitch/core/RawFileReader.h"
#include "stitch/core/SpotList.h"
#include "stitch/core/StitchContext.h"
#include "stitch/core/StitchStatus.h"
#include "stitch/output/DepthModule.h"
#include "stitch/output/PanoramaWriters.h"
#include "stitch/output/tests/DepthTestContainers.h"
#include "tests/support/OriWriter.h"

namespace {

// A depth capture in a reader of its own, with or without LiDAR data, and
// an output folder holding the stitched ".tno" panorama.
class JobDepthStepTest : public ::testing::Test {
protected:
  void SetUp() override {
    folder_ = ::testing::TempDir() + "depth" + std::to_string(getpid()) + "/";
    std::filesystem::create_directories(folder_);
    ASSERT_EQ(StitchStatus::Instance()->Begin("depth.DBG", &block_), 0);
    std::ofstream(folder_ + "d.tno") << "panorama";
    std::ofstream(folder_ + "d.pno") << "older";
  }
  void TearDown() override {
    StitchStatus::Free();
    std::filesystem::remove_all(folder_);
  }
  void Load(bool lidar) {
    testsupport::OriCapture cap = testsupport::OriCapture::Make(11, 2, 2);
    if (lidar) cap.lidar = testsupport::OriLidar::Make(256);
    bytes_ = testsupport::WriteOri(cap);
    reader_.SetBufferSource(bytes_.data(), static_cast<int>(bytes_.size()));
    reader_.SetValidLength(static_cast<int>(bytes_.size()));
    ASSERT_EQ(reader_.ReadRawFile(), 0);
  }
  std::string Content(const std::string& name) const {
    std::ifstream in(folder_ + name);
    std::string text;
    in >> text;
    return text;
  }

  std::string folder_;
  StatusBlock block_{};
  testsupport::Bytes bytes_;
  RawFileReader reader_;
};

TEST_F(JobDepthStepTest, WithoutLidarDataTheDepthOutputTakesThePanoramaName) {
  Load(false);
  EXPECT_EQ(RunDepthStep(100, folder_.c_str(), &reader_, folder_ + "d.tno"), 0);
  EXPECT_FALSE(std::filesystem::exists(folder_ + "d_depth.png"));
  EXPECT_FALSE(std::filesystem::exists(folder_ + "d.tno"));
  EXPECT_EQ(Content("d.pno"), "panorama");
  EXPECT_EQ(block_.stage, 0);
}

// The provisional output takes the ".pno" name in one rename: the same file
// (inode) under the new name, and an older file of that name replaced, never
// removed first. When the rename fails the step fails with the code of a
// panorama not written, and the provisional file stays.
TEST_F(JobDepthStepTest, ThePanoramaTakesItsNameInOneRenameOrTheStepFails) {
  Load(false);
  enum class Target { kOlderFile, kFolder, kNoProvisionalFile };
  const struct {
    const char* name;
    Target target;
    int result;
  } cases[] = {{"over an older file", Target::kOlderFile, 0},
               {"over a folder", Target::kFolder, kPanoWrittenShort},
               {"nothing to rename", Target::kNoProvisionalFile, 0}};
  const std::string tno = folder_ + "d.tno", pno = folder_ + "d.pno";
  for (const auto& c : cases) {
    std::filesystem::remove_all(pno);
    std::ofstream(tno) << "panorama";
    if (c.target == Target::kFolder) {
      std::filesystem::create_directories(pno);
      std::ofstream(pno + "/kept") << "kept";
    } else {
      std::ofstream(pno) << "older";
    }
    if (c.target == Target::kNoProvisionalFile) std::filesystem::remove(tno);
    const auto inode = [](const std::string& path) {
      struct stat info {};
      return stat(path.c_str(), &info) == 0 ? info.st_ino : 0;
    };
    const ino_t provisional = inode(tno);
    EXPECT_EQ(RunDepthStep(100, folder_.c_str(), &reader_, tno), c.result) << c.name;
    switch (c.target) {
      case Target::kOlderFile:
        EXPECT_EQ(Content("d.pno"), "panorama");
        EXPECT_EQ(inode(pno), provisional);
        EXPECT_FALSE(std::filesystem::exists(tno));
        break;
      case Target::kFolder:
        EXPECT_EQ(Content("d.tno"), "panorama");
        EXPECT_EQ(Content("d.pno/kept"), "kept");
        break;
      case Target::kNoProvisionalFile:
        EXPECT_EQ(Content("d.pno"), "older");
        break;
    }
  }
  std::filesystem::remove_all(pno);
}

TEST_F(JobDepthStepTest, PerViewOutputsKeepTheirName) {
  Load(false);
  RunDepthStep(500, folder_.c_str(), &reader_, folder_ + "d.pno");
  EXPECT_EQ(Content("d.tno"), "panorama");
  EXPECT_EQ(Content("d.pno"), "older");
}

TEST_F(JobDepthStepTest, WithLidarDataTheDepthOutputsRun) {
  Load(true);
  StitchContext& context = *StitchContext::Instance();
  context.SetDefaults();
  context.SetOutputPath((folder_ + "d.tno").c_str());
  context.SetLevelExponent(20);
  // A depth image is written even from a file that is not a container; the
  // calibration needs the container's targets and fails without them.
  const struct {
    int type, result, stage;
  } cases[] = {{100, 0, 28}, {600, kCalibrationFailed, 23}};
  for (const auto& c : cases) {
    block_.stage = 22;
    EXPECT_EQ(RunDepthStep(c.type, folder_.c_str(), &reader_, folder_ + "d.tno"), c.result) << c.type;
    EXPECT_EQ(block_.stage, c.stage) << c.type;
    EXPECT_EQ(reader_.lidarSize, 256);
  }
  EXPECT_TRUE(std::filesystem::exists(folder_ + "d_depth.png"));
  EXPECT_FALSE(std::filesystem::exists(folder_ + "LidarConf_800"));
  EXPECT_EQ(Content("d.tno"), "panorama");
  StitchContext::Free();
}

// LiDAR data whose stored pose cannot be used gives none of the depth
// outputs: the step fails and the panorama takes its plain name, also for
// the standard edition's output type 0, whose container misses the point
// cloud every depth job appends.
TEST_F(JobDepthStepTest, LidarDataWithAnUnusablePoseFailsTheAskedOutputs) {
  testsupport::OriCapture cap = testsupport::OriCapture::Make(11, 2, 2);
  cap.lidar = testsupport::OriLidar::Make(256);
  cap.lidar->header[3] = std::nan("");
  bytes_ = testsupport::WriteOri(cap);
  reader_.SetBufferSource(bytes_.data(), static_cast<int>(bytes_.size()));
  reader_.SetValidLength(static_cast<int>(bytes_.size()));
  ASSERT_EQ(reader_.ReadRawFile(), 0);
  EXPECT_EQ(RunDepthStep(100, folder_.c_str(), &reader_, folder_ + "d.tno"), kDepthOutputFailed);
  EXPECT_FALSE(std::filesystem::exists(folder_ + "d_depth.png"));
  EXPECT_FALSE(std::filesystem::exists(folder_ + "d.tno"));
  EXPECT_EQ(Content("d.pno"), "panorama");
  std::ofstream(folder_ + "e.tno") << "panorama";
  EXPECT_EQ(RunDepthStep(0, folder_.c_str(), &reader_, folder_ + "e.tno"), kDepthOutputFailed);
  EXPECT_FALSE(std::filesystem::exists(folder_ + "e.tno"));
  EXPECT_EQ(Content("e.pno"), "panorama");
}

TEST(SpotList, RecordsInFileOrderUntilAShortRead) {
  const std::string path = ::testing::TempDir() + "spots" + std::to_string(getpid()) + ".bin";
  const unsigned char bytes[20] = {3, 1, 9, 4, 0x10, 0x02, 0x20, 0x01, 5, 2, 7, 8, 0xFF, 0xFF, 0, 0, 1, 2, 3, 4};
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes), sizeof bytes);
  const std::vector<SpotEntry> spots = ReadSpotList(path.c_str());
  ASSERT_EQ(spots.size(), 2u);
  EXPECT_EQ(spots[0].lens, 3);
  EXPECT_EQ(spots[0].exposure, 1);
  EXPECT_EQ(spots[0].x, 0x0210);
  EXPECT_EQ(spots[0].y, 0x0120);
  EXPECT_EQ(spots[1].lens, 5);
  EXPECT_EQ(spots[1].x, 0xFFFF);
  std::remove(path.c_str());
  EXPECT_TRUE(ReadSpotList(path.c_str()).empty());
}

}  // namespace

namespace {

// The job's depth step on the room beside a real container: the mesh
// variant's files, the container under its final name, the last stage.
TEST_F(JobDepthStepTest, TheRoomsMeshBesideTheContainer) {
  depthtest::LidarCapture capture(testsupport::MakeLidarStream(depthtest::SparseRoom()).Chunk());
  ASSERT_TRUE(capture.parsed);
  const std::string tno = folder_ + "room.tno";
  panotest::WriteFile(tno, depthtest::SphereContainer(26));
  StitchContext& context = *StitchContext::Instance();
  context.SetDefaults();
  context.SetOutputPath(tno.c_str());
  context.SetLevelExponent(26);
  EXPECT_EQ(RunDepthStep(350, folder_.c_str(), &capture.reader, tno), 0);
  EXPECT_EQ(block_.stage, 28);
  EXPECT_FALSE(std::filesystem::exists(tno));
  for (const char* name : {"room.pno", "room_u1_v1.jpg", "room.obj", "room.mtl"})
    EXPECT_TRUE(std::filesystem::exists(folder_ + name)) << name;
  EXPECT_FALSE(std::filesystem::exists(folder_ + "room_depth.png"));
  StitchContext::Free();
}

// Variants 600..699 calibrate from the built-in set 2: the fit finds a pose
// turned from it.
TEST_F(JobDepthStepTest, CalibrationFromTheSecondSet) {
  using Scene = depthtest::CalibrationScene;
  LidarExtrinsics truth = BuiltInLidarExtrinsics(2);
  truth.yaw -= 0.012;
  truth.roll += 0.006;
  truth.sweepOffset -= 0.01;
  truth.beamAngle -= 0.008;
  depthtest::LidarCapture capture(testsupport::MakeLidarStream(Scene::Lidar(truth)).Chunk());
  ASSERT_TRUE(capture.parsed);
  const std::string pno = folder_ + "calib.pno";
  panotest::WriteFile(pno, Scene::Container());
  StitchContext& context = *StitchContext::Instance();
  context.SetDefaults();
  context.SetOutputPath(pno.c_str());
  context.SetLevelExponent(26);
  EXPECT_EQ(RunDepthStep(650, folder_.c_str(), &capture.reader, pno), 0);
  EXPECT_EQ(block_.stage, 28);
  const testsupport::Bytes conf = panotest::ReadFile(folder_ + "LidarConf_800");
  ASSERT_EQ(conf.size(), 320u);
  LidarExtrinsics fitted;
  std::memcpy(&fitted, conf.data() + 264, sizeof fitted);
  std::printf("set 2 through the depth step: fitted minus true yaw %.4f roll %.4f sweep %.4f beam %.4f rad\n",
              fitted.yaw - truth.yaw, fitted.roll - truth.roll, fitted.sweepOffset - truth.sweepOffset,
              fitted.beamAngle - truth.beamAngle);
  EXPECT_NEAR(fitted.yaw, truth.yaw, 0.002);
  EXPECT_NEAR(fitted.roll, truth.roll, 0.002);
  EXPECT_NEAR(fitted.sweepOffset, truth.sweepOffset, 0.002);
  EXPECT_NEAR(fitted.beamAngle, truth.beamAngle, 0.002);
  EXPECT_EQ(fitted.offsetZ, truth.offsetZ);
  StitchContext::Free();
}

}  // namespace
