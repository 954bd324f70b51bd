// What the stitcher thread and the stitch task hand to the stitching library,
// seen by a stand-in library that records its calls: each task field reaches
// its own parameter, the conversion reads the output folder and writes the
// JPEG folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>
#include <thread>

#include "apps/miravo/CameraManager.h"
#include "apps/miravo/PanoStitcher.h"
#include "apps/miravo/tests/standin/StandInLumisk.h"
#include "stitch/core/OriRecords.h"

namespace {

TEST(PanoStitcherArguments, EachTaskFieldReachesItsOwnParameter) {
  for (const bool pro : {false, true}) {
    TagStitchTask t;
    t.ori_id = "2024-05-17_10.20.30";
    t.pno_quality = 81;
    t.jpg_quality = 92;
    t.mode_pro = pro ? 1 : 0;
    t.hdr_sel = 10;
    t.output_type = 103;
    t.output_jpg_type = 4;
    t.stitch_mode = 12;
    t.gyro_mode = 5;
    t.template_mode = 6;
    t.template_file_name = "no-such-folder/t.tpl";
    t.color_mode = 7;
    t.extend_mode = 8;
    t.logo_angle = 0.25;
    t.wb_mode = 9;
    t.wb_conf_b = 1.1;
    t.wb_conf_g = 0.9;
    t.wb_conf_r = 1.3;
    t.gamma_mode = 11;
    t.luminance = 1.5;
    t.contrast = 1.7;
    unsigned char status[256] = {};
    int readerObject = 0;
    StandInLumisk& library = StandInLumisk::Get();
    library.Reset();
    library.stitchResult = -42;
    {
      PanoStitcher stitcher(&readerObject, 3, 6, "no-such-folder/", t, status);
      ASSERT_TRUE(stitcher.CreateThread());
      while (stitcher.IsRunning()) std::this_thread::yield();
      EXPECT_EQ(stitcher.Result(), -42);
    }
    ASSERT_EQ(library.stitches.size(), 1u);
    const StandInStitchCall& s = library.stitches[0];
    EXPECT_EQ(s.pro, pro);
    EXPECT_EQ(s.threads, 3);
    EXPECT_EQ(s.memoryMode, 6);
    EXPECT_EQ(s.reader, &readerObject);
    EXPECT_EQ(s.folder, "no-such-folder/");
    EXPECT_EQ(s.oriId, t.ori_id);
    EXPECT_EQ(s.hdrSel, 10);
    EXPECT_EQ(s.logoAngle, 0.25);
    EXPECT_EQ(s.luminance, 1.5);
    EXPECT_EQ(s.contrast, 1.7);
    EXPECT_EQ(s.wbB, 1.1);
    EXPECT_EQ(s.wbG, 0.9);
    EXPECT_EQ(s.wbR, 1.3);
    EXPECT_EQ(s.reserved, 1.0);
    EXPECT_EQ(s.outputType, 103);
    EXPECT_EQ(s.colorMode, 7);
    EXPECT_EQ(s.extendMode, pro ? 8 : -1);
    EXPECT_EQ(s.outputJpgType, 4);
    EXPECT_EQ(s.quality, pro ? 92 : 81);  // the Pro edition encodes with the JPEG quality
    EXPECT_EQ(s.stitchMode, 12);
    EXPECT_EQ(s.gyroMode, 5);
    EXPECT_EQ(s.templateMode, 6);
    EXPECT_EQ(s.templateFile, "no-such-folder/t.tpl");
    EXPECT_EQ(s.gammaMode, 11);
    EXPECT_EQ(s.wbMode, 9);
    EXPECT_EQ(s.status, status);
  }
}

TEST(StitchTaskConversion, ReadsThePanoramaOfTheOutputFolderAndWritesTheJpegFolder) {
  // Folders of their own; the stand-in reads nothing of the capture.
  const std::string work = ::testing::TempDir() + "/conversion/";
  const std::string captures = work + "captures/", out = work + "out/", jpg = work + "jpg/";
  for (const std::string& folder : {work, captures, out, jpg}) mkdir(folder.c_str(), 0755);
  const std::string id = "2024-05-17_10.20.30";
  // The capture's shot header (at byte 8) carries the date and time after
  // which the library names the panorama; here the same as the name's.
  const auto writeCapture = [&](const std::string& name) {
    TagRawImageInfo header{};
    header.shootDateYear = 2024, header.shootDateMon = 5, header.shootDateDay = 17;
    header.shootTimeHour = 10, header.shootTimeMin = 20, header.shootTimeSec = 30;
    {
      std::ofstream create(captures + name + ".ori", std::ios::binary);
      create.seekp(8);
      create.write(reinterpret_cast<const char*>(&header), sizeof header);
    }
    return truncate((captures + name + ".ori").c_str(), CameraManager::kMinCaptureBytes) == 0;
  };
  ASSERT_TRUE(writeCapture(id));
  StandInLumisk& library = StandInLumisk::Get();
  library.Reset();
  CameraManager manager(out.c_str(), jpg.c_str(), "127.0.0.1:9", true, 2, 6);
  std::vector<int> lines;
  manager.SetProgressSink([&](int value) { lines.push_back(value); });
  manager.SetCameraSource(false);
  manager.SetCaptureFolder(captures);
  TagStitchTask task;
  task.ori_id = id;
  task.postfix = "_2";
  task.jpg_quality = 77;
  task.output_jpg_type = 3;
  EXPECT_EQ(manager.DoStitchTask(task), kTaskDone);
  ASSERT_EQ(library.conversions.size(), 1u);
  const StandInConvertCall& c = library.conversions[0];
  EXPECT_EQ(c.pnoPath, out + id + "_2.pno");
  EXPECT_EQ(c.jpgPath, jpg + id + "_2.jpg");
  EXPECT_EQ(c.outputJpgType, 3);
  EXPECT_EQ(c.quality, 77);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), 100);
  EXPECT_EQ(library.readersMade, library.readersCleaned);

  // A renamed capture: the panorama the library wrote carries the header's
  // date, the JPEG the capture's name.
  const std::string renamed = "2024-05-18_11.00.00";
  ASSERT_TRUE(writeCapture(renamed));
  library.Reset();
  task.ori_id = renamed;
  EXPECT_EQ(manager.DoStitchTask(task), kTaskDone);
  ASSERT_EQ(library.conversions.size(), 1u);
  EXPECT_EQ(library.conversions[0].pnoPath, out + id + "_2.pno");
  EXPECT_EQ(library.conversions[0].jpgPath, jpg + renamed + "_2.jpg");
  task.ori_id = id;

  // A conversion that fails is the task's failure, with no 100.
  library.Reset();
  library.convertResult = -1;
  lines.clear();
  EXPECT_EQ(manager.DoStitchTask(task), kConvertFailed);
  EXPECT_EQ(lines, std::vector<int>{kConvertFailed});
  EXPECT_EQ(manager.FailureDetail(),
            out + id + "_2.pno to " + jpg + id + "_2.jpg: library code -1: the panorama does not read");

  // The failure messages say what failed: a library code only when the
  // library gave one, with the stage and error its status block holds and,
  // where they tell it, what the code means and which capture it is about.
  struct LibraryFailure {
    int result, stage, error;
    std::string detail;
  };
  const std::string code = "library code ", capture = ": capture " + captures + id + ".ori";
  const LibraryFailure failures[] = {
      {-6, 3, 250, code + "-6 at stage 3, status error 250" + capture + " is damaged: a lens preview does not decode"},
      {-8, 20, 8,
       code + "-8 at stage 20, status error 8" + capture + " is damaged: a lens's full-size frame does not decode"},
      {-4, 1, 4, code + "-4 at stage 1, status error 4" + capture +
                     " is damaged: a chunk of the container is bad (cut short, or running past the end)"},
      {-4, 20, 4, code + "-4 at stage 20, status error 4: the render left no picture to write"},
      {-38, 1, 38, code + "-38 at stage 1, status error 38: the panorama folder cannot be used"},
      {-31, 18, 31, code + "-31 at stage 18, status error 31: there is no memory for the panorama"},
      {-77, 20, 77, code + "-77 at stage 20, status error 77"},
  };
  for (const LibraryFailure& f : failures) {
    library.Reset();
    library.stitchResult = f.result;
    library.statusStage = f.stage;
    library.statusError = f.error;
    EXPECT_EQ(manager.DoStitchTask(task), kStitchFailed);
    EXPECT_EQ(manager.FailureDetail(), f.detail);
  }
  library.Reset();
  library.refuseReader = true;
  EXPECT_EQ(manager.DoStitchTask(task), kStitchFailed);
  EXPECT_EQ(manager.FailureDetail(), "the stitching library could not make a reader for the capture");
  EXPECT_TRUE(library.stitches.empty());
}

}  // namespace
