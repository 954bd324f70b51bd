// The Pro edition's picture and its ".inf" header file through the exported
// call: when either cannot be written (a folder holds its name) the job fails
// with the writer's code and the other is not left under its final name.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <set>
#include <string>

#include "tests/integration/StitchJobHarness.h"
#include "tests/support/CaptureFixtures.h"

#if !defined(LUMISK_PRO_EDITION)
#error "the Pro tests are built against the Pro edition"
#endif

namespace {

using namespace stitchtest;
namespace fs = std::filesystem;

// A 25-lens capture of plain gray frames: every stage runs quickly.
const Bytes& GrayCapture() {
  static const Bytes bytes = [] {
    testsupport::OriCapture capture = testsupport::OriCapture::Make();
    for (int lens = 0; lens < capture.LensCount(); ++lens)
      for (int e = 0; e < capture.Exposures(); ++e) capture.Frame(1, lens, e) = testsupport::GrayPreviewFrame();
    testsupport::AddGrayFullFrames(capture);
    return testsupport::WriteOri(capture);
  }();
  return bytes;
}

struct Row {
  const char* name;
  const char* blocked;  // the file whose name a folder holds
  int result;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

class ProOutputsWritten : public ::testing::TestWithParam<Row> {
protected:
  void TearDown() override { ClearJobTestHooks(); }
};

TEST_P(ProOutputsWritten, NeitherFileOfThePairIsLeftAlone) {
  const Row& row = GetParam();
  TestFolder folder(std::string("prow") + row.name);
  const std::string capture = CaptureName("pro");
  ASSERT_EQ(mkdir((folder.path() + capture + row.blocked).c_str(), 0755), 0);
  DrawSmallPanorama();
  BufferReader source(GrayCapture());
  unsigned char block[16] = {};
  StitchArgs args;  // output type 0: the picture is a JPEG
  EXPECT_EQ(StitchBuffer(source.handle(), folder.path(), capture, block, args), row.result);
  EXPECT_EQ(block[3], -row.result);
  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder.path())) left.insert(entry.path().filename());
  EXPECT_EQ(left, std::set<std::string>{capture + row.blocked});
}

INSTANTIATE_TEST_SUITE_P(Rows, ProOutputsWritten,
                         ::testing::Values(Row{"PictureNotWritten", ".jpg", -1}, Row{"HeaderNotWritten", ".inf", -2}),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
