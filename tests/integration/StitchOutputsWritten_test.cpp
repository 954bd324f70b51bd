// What a stitch reports written is written: each way a job can fail to write
// an output it was asked for, through the exported call, ends with a negative
// code and leaves nothing under a final name (a depth job's panorama, which
// is kept, aside); a job run again replaces its older outputs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "stitch/core/JobTestHooks.h"
#include "stitch/output/DepthModule.h"
#include "tests/integration/StitchJobHarness.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/StitchableCapture.h"
#include "tests/support/Unprivileged.h"

namespace {

using namespace stitchtest;
namespace fs = std::filesystem;

constexpr int kPreviewsWithPanorama = 10;
constexpr int kPreviewsOnly = 20;

std::set<std::string> Entries(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// A depth capture of the column camera (device 11) with plain gray frames
// that a stitch decodes, and a LiDAR chunk whose stored pose is not a number.
Bytes DepthCaptureWithUnusablePose() {
  testsupport::OriCapture capture = testsupport::OriCapture::Make(11, 2, 2);
  for (int position = 0; position < capture.Positions(); ++position)
    for (int e = 0; e < capture.Exposures(); ++e)
      if (!capture.Frame(1, position, e).empty()) capture.Frame(1, position, e) = testsupport::GrayPreviewFrame();
  testsupport::AddGrayFullFrames(capture);
  capture.lidar = testsupport::OriLidar::Make(256);
  capture.lidar->header[3] = std::nan("");
  return testsupport::WriteOri(capture);
}

struct Row {
  const char* name;
  int outputType;
  // Puts what makes the row fail into the output folder.
  std::function<void(const std::string& folder, const std::string& capture)> prepare;
  int result;
  // What the folder holds afterwards besides what prepare put there.
  std::function<std::set<std::string>(const std::string& capture)> left;
  bool depthCapture = false;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

void BlockPreviewFolder(const std::string& folder, const std::string& capture) {
  std::ofstream(folder + capture + "_tmp") << "not a folder";
}

// A folder holds the name of lens 5's preview inside the temporary folder.
void BlockOnePreview(const std::string& folder, const std::string& capture) {
  fs::create_directories(folder + capture + "_tmp/IMG_05.jph");
}

std::set<std::string> Nothing(const std::string&) { return {}; }

const Row kRows[] = {
    {"PreviewsWithThePanoramaWithoutTheirFolder", kPreviewsWithPanorama, BlockPreviewFolder,
     LUMISK_PREVIEWS_NOT_WRITTEN, [](const std::string& c) { return std::set<std::string>{c + "_tmp"}; }},
    {"PreviewsOnlyOneFileNotWritten", kPreviewsOnly, BlockOnePreview, LUMISK_PREVIEWS_NOT_WRITTEN, Nothing},
    {"PreviewsWithThePanoramaOneFileNotWritten", kPreviewsWithPanorama, BlockOnePreview, LUMISK_PREVIEWS_NOT_WRITTEN,
     Nothing},
    // The standard edition appends the point cloud to every depth job's
    // container: without it the job fails; the panorama keeps its plain name.
    {"DepthJobWithoutItsPointCloud", 0, [](const std::string&, const std::string&) {}, kDepthOutputFailed,
     [](const std::string& c) { return std::set<std::string>{c + ".pno"}; }, true},
};

class StitchOutputsWritten : public ::testing::TestWithParam<Row> {
protected:
  void TearDown() override { ClearJobTestHooks(); }
};

TEST_P(StitchOutputsWritten, FailsAndLeavesNothingUnderAFinalName) {
  const Row& row = GetParam();
  TestFolder folder(std::string("sow") + row.name);
  const std::string capture = CaptureName("sow");
  row.prepare(folder.path(), capture);
  const std::set<std::string> prepared = Entries(folder.path());
  DrawSmallPanorama();
  BufferReader source(row.depthCapture ? DepthCaptureWithUnusablePose() : testsupport::StitchableCaptureBytes());
  unsigned char block[16] = {};
  StitchArgs args;
  args.outputType = row.outputType;
  EXPECT_EQ(StitchBuffer(source.handle(), folder.path(), capture, block, args), row.result);
  EXPECT_EQ(block[3], -row.result);
  std::set<std::string> expected = row.left(capture);
  for (const std::string& entry : prepared)
    if (entry != capture + "_tmp") expected.insert(entry);
  EXPECT_EQ(Entries(folder.path()), expected);
}

INSTANTIATE_TEST_SUITE_P(Rows, StitchOutputsWritten, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// The same previews-only job twice into one folder: both succeed, and only
// the newer set is left, under the final name.
TEST(StitchOutputsWritten, PreviewsOnlyJobTwiceReplacesTheOlderSet) {
  TestFolder folder("sowtwice");
  const std::string capture = CaptureName("twice");
  const std::string previews = folder.path() + capture + "_preview/";
  BufferReader source(testsupport::StitchableCaptureBytes());
  StitchArgs args;
  args.outputType = kPreviewsOnly;
  unsigned char block[16] = {};
  ASSERT_EQ(StitchBuffer(source.handle(), folder.path(), capture, block, args), 0);
  const std::string lens0 = testsupport::ReadWholeFile(previews + "IMG_00.jph");
  ASSERT_FALSE(lens0.empty());
  // The older set, told apart from the newer one.
  std::ofstream(previews + "IMG_00.jph") << "older";
  std::ofstream(previews + "older.txt") << "older";

  EXPECT_EQ(StitchBuffer(source.handle(), folder.path(), capture, block, args), 0);
  EXPECT_EQ(block[3], 0);
  EXPECT_EQ(Entries(folder.path()), std::set<std::string>{capture + "_preview"});
  std::set<std::string> lenses;
  for (int lens = 0; lens < 25; ++lens) lenses.insert("IMG_" + std::string(lens < 10 ? "0" : "") + std::to_string(lens) + ".jph");
  EXPECT_EQ(Entries(previews), lenses);
  EXPECT_EQ(testsupport::ReadWholeFile(previews + "IMG_00.jph"), lens0);
}

// An output folder that cannot take the job's files ends the call at once,
// before the job reads anything of the capture: a missing folder, a file,
// and a folder without write permission (for an unprivileged user: a root
// process drops to "nobody" in a child for that case).
enum class Unusable { kMissing, kFile, kReadOnly };

struct FolderRow {
  const char* name;
  Unusable kind;
};

void PrintTo(const FolderRow& row, std::ostream* os) { *os << row.name; }

class UnusableOutputFolder : public ::testing::TestWithParam<FolderRow> {
protected:
  void TearDown() override { ClearJobTestHooks(); }
};

using testsupport::kCouldNotDrop;

TEST_P(UnusableOutputFolder, EndsTheCallWithinASecondBeforeAnyDecoding) {
  const FolderRow& row = GetParam();
  TestFolder folder(std::string("sowfolder") + row.name);
  std::string output = folder.path() + "out/";
  if (row.kind == Unusable::kFile) {
    std::ofstream(folder.path() + "out") << "not a folder";
  } else if (row.kind == Unusable::kReadOnly) {
    ASSERT_EQ(mkdir(output.c_str(), 0755), 0);
    ASSERT_EQ(chmod(output.c_str(), 0555), 0);
  }
  const std::string capture = CaptureName("uf");
  BufferReader source(testsupport::StitchableCaptureBytes());
  std::atomic<int> decoded{0};
  TestHooks().beforePreviewDecode = [&decoded](int) { ++decoded; };
  unsigned char block[16] = {};

  const bool dropToNobody = row.kind == Unusable::kReadOnly && geteuid() == 0;
  const auto start = std::chrono::steady_clock::now();
  int result = 0;
  if (dropToNobody) {
    const int status = testsupport::RunAsNobody([&] {
      // The folder can be reached and read: only writing is refused.
      if (access(output.c_str(), R_OK | X_OK) != 0) return kCouldNotDrop - 1;
      const int code = StitchBuffer(source.handle(), output, capture, block);
      return code < 0 && code > -250 && block[3] == -code && decoded == 0 ? -code : 0;
    });
    ASSERT_GE(status, 0);
    if (status == kCouldNotDrop) GTEST_SKIP() << "this process cannot become an unprivileged user";
    ASSERT_NE(status, kCouldNotDrop - 1) << "nobody cannot reach the folder";
    result = -status;
  } else {
    result = StitchBuffer(source.handle(), output, capture, block);
    EXPECT_EQ(block[2], 1);
    EXPECT_EQ(block[3], -LUMISK_OUTPUT_FOLDER_UNUSABLE);
    EXPECT_EQ(block[4], 0);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: returned after %.3f s\n", row.name, seconds);
  EXPECT_EQ(result, LUMISK_OUTPUT_FOLDER_UNUSABLE);
  EXPECT_LT(seconds, 1.0);
  EXPECT_EQ(decoded.load(), 0);
  if (row.kind == Unusable::kReadOnly) {
    EXPECT_EQ(Entries(output), std::set<std::string>());
    chmod(output.c_str(), 0755);
  }
  // Nothing was made: neither the missing folder nor anything beside it.
  EXPECT_EQ(Entries(folder.path()),
            row.kind == Unusable::kMissing ? std::set<std::string>() : std::set<std::string>{"out"});
}

INSTANTIATE_TEST_SUITE_P(Folders, UnusableOutputFolder,
                         ::testing::Values(FolderRow{"Missing", Unusable::kMissing}, FolderRow{"AFile", Unusable::kFile},
                                           FolderRow{"ReadOnly", Unusable::kReadOnly}),
                         [](const ::testing::TestParamInfo<FolderRow>& info) { return info.param.name; });

}  // namespace
