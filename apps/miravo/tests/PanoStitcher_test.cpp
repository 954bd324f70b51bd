/*
 * Checks which files beside a capture are left after a stitch that fails. Each table row gets a
 * fresh folder with an old panorama and a template file, a reader filled with bytes that are no
 * capture, and a PanoStitcher that runs on its own thread. Once the thread has ended, the test
 * looks whether each file is still there. The stitcher sits in an inner block, so it is destroyed
 * before its reader is cleaned.
 */
#include "apps/miravo/PanoStitcher.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

#include "apps/miravo/LumiskEdition.h"
#include "tests/support/CaptureFixtures.h"

namespace {

using testsupport::kFixtureCaptureName;

bool PanoStitcherExists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

struct StitcherCase {
  const char* name;
  bool pro;
  int hdrSel;
  int templateMode;
  const char* templateCapture;  // capture named in the template file name
  bool oldPanoramaKept;
  bool templateKept;
};

// Runs one stitch over a reader whose bytes are all there (and are no
// capture: the library refuses it at once) and looks at the files around it.
TEST(PanoStitcher, OldPanoramaAndTemplateFileAroundTheStitch) {
  // The template file goes only in the rows with template mode -5; modes 0, 4 and 5 leave it. With
  // mode 5 the old panorama stays if the template is named after the same capture and a single
  // exposure is asked for, and goes if either differs.
  const StitcherCase cases[] = {
      {"merged result", false, 10, 0, "", false, true},
      {"single exposure from own template", false, 0, 5, kFixtureCaptureName, true, true},
      {"single exposure from another template", false, 0, 5, "2024-05-16_09.00.00", false, true},
      {"merged result from own template", false, 10, 5, kFixtureCaptureName, false, true},
      {"template being made", false, 0, 4, kFixtureCaptureName, false, true},
      {"pro edition", true, 10, 0, "", true, true},
      {"template used once", false, 0, -5, kFixtureCaptureName, true, false},
      {"pro, template used once", true, 0, -5, kFixtureCaptureName, true, false},
  };
  for (const StitcherCase& c : cases) {
    testsupport::TempFolder folder;
    const std::string pano = folder.Path() + kFixtureCaptureName + ".pno";
    const std::string templateFile = folder.Path() + c.templateCapture + ".tpl";
    std::ofstream(pano) << "old";
    std::ofstream(templateFile) << "template";

    TagStitchTask task;
    task.ori_id = kFixtureCaptureName;
    task.mode_pro = c.pro ? 1 : 0;
    task.hdr_sel = c.hdrSel;
    task.template_mode = c.templateMode;
    task.template_file_name = templateFile;
    std::vector<unsigned char> bytes(100, 0);
    unsigned char status[256] = {};
    const LumiskEdition library(c.pro);
    LumiskReader reader = library.InitReader(bytes.data(), static_cast<int>(bytes.size()));
    ASSERT_NE(reader, nullptr);
    library.UpdateReader(reader, static_cast<int>(bytes.size()));
    {
      PanoStitcher stitcher(reader, 1, 6, folder.Path().c_str(), task, status);
      // The result already reads as running before the thread exists, so only the value read after
      // the wait tells the outcome.
      EXPECT_EQ(stitcher.Result(), PanoStitcher::kRunning) << c.name;
      ASSERT_TRUE(stitcher.CreateThread());
      while (stitcher.IsRunning()) std::this_thread::yield();
      EXPECT_LT(stitcher.Result(), 0) << c.name;
    }
    library.CleanReader(reader);
    EXPECT_EQ(PanoStitcherExists(pano), c.oldPanoramaKept) << c.name;
    EXPECT_EQ(PanoStitcherExists(templateFile), c.templateKept) << c.name;
  }
}

}  // namespace
