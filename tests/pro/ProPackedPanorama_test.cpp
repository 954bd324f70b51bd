// The Pro edition's own outputs for the packer: a whole Pro stitch of the
// synthetic sphere capture with JPEG output writes the full-size picture
// and its ".inf" header, which the packer's engine (pack_pno, another
// process: it reads with the standard edition) packs into a ".pno" that
// both builds of the desktop reader open.
#include <gtest/gtest.h>

#include <string>

#include "stitch/core/JobTestHooks.h"
#include "stitch/job/LumiskApi.h"
#include "tests/integration/StitchJobHarness.h"
#include "tests/support/BuildTreePaths.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/StitchableCapture.h"

#if !defined(LUMISK_PRO_EDITION)
#error "the Pro tests are built against the Pro edition"
#endif

namespace {

using namespace stitchtest;

TEST(ProPackedPanorama, JpegAndHeaderOfAProStitchPackIntoAContainer) {
  testsupport::Bytes bytes;
  testsupport::SyntheticTruth truth;
  ASSERT_TRUE(testsupport::RenderedCapture(testsupport::SyntheticSceneKind::kSphere, &bytes, &truth));
  TestFolder folder("propacked");
  const std::string name = CaptureName("pano");
  ASSERT_TRUE(testsupport::WriteWholeFile(folder.path() + name + ".ori", bytes));
  unsigned char block[16] = {};
  // Output type 0: the full-size JPEG at quality 90 beside the header file.
  const int result = MakePanorama(4, 0, folder.path().c_str(), folder.path().c_str(), name.c_str(), 0, -1.0, 0.0,
                                  1.25, 1.0, 1.0, 1.0, 1.0, 0, 1, 0, 90, 0, 0, 0, "", 1, 0, block);
  ASSERT_EQ(result, 0) << "stage " << int(block[2]) << " error " << int(block[3]);
  std::string jpg;
  for (const std::string& entry : folder.Entries())
    if (entry.size() > 4 && entry.compare(entry.size() - 4, 4, ".jpg") == 0) jpg = folder.path() + entry;
  ASSERT_FALSE(jpg.empty());
  const std::string base = jpg.substr(0, jpg.size() - 4);
  const std::string out = folder.path() + "packed.out", err = folder.path() + "packed.err";
  const int code = testsupport::RunChild({buildtree::kPackPno, jpg, base + ".inf", base + ".pno"}, {}, out, err);
  EXPECT_EQ(testsupport::ReadWholeFile(out), "packed: \nopened: 0 0\n") << testsupport::ReadWholeFile(err);
  EXPECT_EQ(code, 0);
}

}  // namespace
