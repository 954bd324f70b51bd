// The console stitcher KestrioCore pointed at a running torvan on a
// simulated board: it downloads a capture over the file port and stitches
// it as it does a local copy of the same file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>

#include "apps/miravo/NativeServerCore.h"
#include "apps/shared/PanoFileReader.h"
#include "apps/shared/utilities/PanoFileReader.h"
#include "tests/support/BoardMaker.h"
#include "tests/support/BuildTreePaths.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LoopbackHttp.h"
#include "tests/support/RunningTorvan.h"

using miravo::NativeServerCore;

namespace {

using testsupport::kFixtureCaptureName;

struct TorvanKestrioOutcome {
  int exitCode = -1000;
  std::vector<int> lines;
  std::string errors;
};

// hdrSel 10 merges the three brackets of every lens, 0 takes the middle
// exposure alone. program: KestrioCore, or its test build that draws the
// panorama at 8,192 x 4,096.
TorvanKestrioOutcome RunKestrio(const std::string& program, const std::string& out, const std::string& oriFolder, const std::string& session,
                   const std::string& cameraAddress, const std::string& logFolder, int saveOriMode, int hdrSel,
                   const std::string& capture = kFixtureCaptureName) {
  const std::vector<std::string> arguments = {
      program, "-stitch_thread_num:2", "-stitch_mem_mode:6", "-pano_file_dir:" + out, "-jpg_file_dir:" + out,
      "-ori_file_dir:" + oriFolder, "-session:" + session, "-save_ori_mode:" + std::to_string(saveOriMode), "-ori_id:" + capture,
      "-postfix:", "-pno_quality:90", "-jpg_quality:-1", "-mode_pro:0", "-hdr_sel:" + std::to_string(hdrSel),
      "-output_type:0", "-output_jpg_type:0", "-stitch_mode:0", "-gyro_mode:0", "-template_mode:0",
      "-template_file_name:", "-color_mode:1", "-extend_mode:0", "-logo_angle:-1.000000", "-wb_mode:1", "-wb_conf_b:1.000000", "-wb_conf_g:1.000000",
      "-wb_conf_r:1.000000", "-gamma_mode:1", "-luminance:1.200000", "-contrast:1.300000", "-only_preview:0"};
  const std::string stdoutPath = logFolder + "/kestrio.out", stderrPath = logFolder + "/kestrio.err";
  TorvanKestrioOutcome outcome;
  outcome.exitCode = testsupport::RunChild(arguments, {{"KESTRIO_CAMERA_ADDRESS", cameraAddress}}, stdoutPath, stderrPath);
  std::istringstream text(testsupport::ReadWholeFile(stdoutPath));
  for (std::string line; std::getline(text, line);) outcome.lines.push_back(std::stoi(line));
  outcome.errors = testsupport::ReadWholeFile(stderrPath);
  return outcome;
}

void ExpectCompleted(const TorvanKestrioOutcome& outcome) {
  ASSERT_FALSE(outcome.lines.empty()) << outcome.errors;
  EXPECT_EQ(outcome.lines.back(), 100) << outcome.errors;
  for (size_t i = 0; i + 1 < outcome.lines.size(); i++) EXPECT_LT(outcome.lines[i], outcome.lines[i + 1]);
  EXPECT_EQ(outcome.exitCode, 0);
}

// The desktop programs open the panorama with both builds of their reader,
// and every record of a level an even distance below the top has its tile.
void ExpectDesktopReadersTakeIt(const std::string& path) {
  PanoFileReader reader;
  utilities::PanoFileReader small;
  ASSERT_EQ(reader.OpenPanoFile(path.c_str()), 0) << path;
  ASSERT_EQ(small.OpenPanoFile(path.c_str()), 0) << path;
  const TagPanoramaFileInfo info = reader.GetPanoramaFileInfo();
  int stored = 0;
  for (int level = 0; level <= info.max_zoom_level; ++level)
    for (int row = 0; row < info.level_rows[level]; ++row)
      for (int column = 0; column < info.level_columns[level]; ++column) {
        int32_t size = 0, smallSize = 0;
        std::unique_ptr<unsigned char[]> tile(reader.GetJpgDataBuf(&size, level, column, row));
        std::unique_ptr<unsigned char[]> same(small.GetJpgDataBuf(&smallSize, level, column, row));
        const bool expected = (info.max_zoom_level - level) % 2 == 0;
        EXPECT_EQ(tile != nullptr, expected) << level << " " << column << " " << row;
        EXPECT_EQ(size, smallSize);
        if (tile && same) {
          EXPECT_EQ(std::memcmp(tile.get(), same.get(), static_cast<size_t>(size)), 0);
        }
        stored += tile ? 1 : 0;
      }
  EXPECT_GT(stored, 0);
}

// Miravo's local API core lists the panorama of its output folder and
// serves its tiles.
void ExpectTheApiServesIt(const std::string& folder, const std::string& file) {
  NativeServerCore* core = NativeServerCore::CreateInstance(5, 1, 10, folder.c_str(), folder.c_str(), folder.c_str(),
                                                            (folder + "/Settings.ini").c_str(), "127.0.0.1:9",
                                                            "127.0.0.1:9", 2, 6);
  ASSERT_NE(core, nullptr);
  const auto get = [&](const std::string& name, int* status) {
    int length = 0;
    char type[256] = {};
    *status = 200;
    unsigned char* body = core->GetResponse(&length, status, type, ("/" + core->SubDir() + "/" + name).c_str());
    std::string text(reinterpret_cast<const char*>(body), static_cast<size_t>(length));
    NativeServerCore::ReleaseResponse(body);
    return text;
  };
  int status = 0;
  const std::string list = get("pano_list.txt", &status);
  ASSERT_EQ(list.size(), 14 + 1 + file.size() + 2) << list;
  EXPECT_EQ(list.substr(15), file + "\r\n");
  PanoFileReader reader;
  ASSERT_EQ(reader.OpenPanoFile((folder + "/" + file).c_str()), 0);
  int32_t size = 0;
  std::unique_ptr<unsigned char[]> tile(reader.GetJpgDataBuf(&size, 0, 0, 0));
  ASSERT_TRUE(tile);
  EXPECT_EQ(get(list.substr(0, 14) + "_0_0_0.jpg", &status), std::string(reinterpret_cast<const char*>(tile.get()), size));
  EXPECT_EQ(status, 200);
  NativeServerCore::DestroyInstance();
}

TEST(TorvanKestrio, DownloadsFromTheRunningCameraAndStitchesAsFromAFile) {
  testsupport::TempFolder folder;
  const std::string board = folder.Sub("board", true);
  testsupport::BoardOptions options;
  options.settings = {{"clock_speed", "20"}, {"http_command_port", "0"}, {"http_file_port", "0"}};
  options.dcimCaptures = {kFixtureCaptureName};
  options.dcimCaptureBytes = 5400000;  // the stitcher takes captures of 5 MiB and more
  std::string error;
  ASSERT_TRUE(testsupport::MakeBoard(board, options, &error)) << error;

  // The test stops the camera itself. Both stitches take the middle
  // exposure alone: what is compared is the download against the file, and
  // the main road below merges the brackets.
  testsupport::RunningTorvan camera(buildtree::kTorvan, board);
  ASSERT_TRUE(camera.Start()) << camera.Output();
  const std::string session = testsupport::HttpGet(camera.CommandPort(), "/get_session").body;
  ASSERT_FALSE(session.empty());

  const std::string fromCamera = folder.Sub("from-camera", true);
  const TorvanKestrioOutcome downloaded =
      RunKestrio(buildtree::kKestrioCore, fromCamera + "/", "", session, "127.0.0.1:" + std::to_string(camera.FilePort()), folder.Path(), 2, 0);
  ExpectCompleted(downloaded);
  EXPECT_EQ(camera.Stop(session), 0);

  const std::string fromFile = folder.Sub("from-file", true);
  const TorvanKestrioOutcome local =
      RunKestrio(buildtree::kKestrioCore, fromFile + "/", board + "/mnt/udisk/DCIM/", session, "127.0.0.1:9", folder.Path(), 0, 0);
  ExpectCompleted(local);
  // The capture as it came over the wire (kept with save-ori mode 2): every frame the camera's.
  const std::string kept = fromCamera + "/" + kFixtureCaptureName + ".ori";
  EXPECT_EQ(testsupport::CompareCaptureFrames(board + "/mnt/udisk/DCIM/" + kFixtureCaptureName + ".ori", kept), "");
  std::remove(kept.c_str());

  const std::vector<std::string> names = testsupport::ListFolder(fromCamera);
  EXPECT_EQ(names, testsupport::ListFolder(fromFile));
  for (const std::string& name : names) {
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pno") == 0) {
      // Each container carries ids of its own writing; the rest is the same size.
      EXPECT_EQ(testsupport::ReadWholeFile(fromCamera + "/" + name).size(),
                testsupport::ReadWholeFile(fromFile + "/" + name).size()) << name;
    }
  }
}

// The main road: the camera takes a capture on request, and KestrioCore
// downloads it from the running camera while the library stitches it (the
// test build: what is checked is the download and the panorama's container).
TEST(TorvanKestrio, TakesACaptureThatKestrioDownloadsAndStitches) {
  testsupport::TempFolder folder;
  const std::string board = folder.Sub("board", true);
  testsupport::BoardOptions options;
  options.settings = {{"clock_speed", "20"}, {"http_command_port", "0"}, {"http_file_port", "0"}};
  options.lensPictures = true;
  std::string error;
  ASSERT_TRUE(testsupport::MakeBoard(board, options, &error)) << error;

  testsupport::RunningTorvan camera(buildtree::kTorvan, board);
  ASSERT_TRUE(camera.Start()) << camera.Output();
  const int cmd = camera.CommandPort();
  const std::string session = testsupport::HttpGet(cmd, "/get_session").body;
  ASSERT_FALSE(session.empty());
  const std::string s = "?session=" + session;
  EXPECT_EQ(testsupport::HttpGet(cmd, "/set_time" + s + "&time=2026-03-04_05.06.07").body, "OK");
  EXPECT_EQ(testsupport::HttpGet(cmd, "/do_capture" + s + "&capmode=0&evmode=128&delay=0").body, "OK");

  // The list names the capture once it is saved; the status line then reads
  // 0,0. The name is the camera's clock when the capture was taken, some time
  // after the one set (the clock runs 20 times as fast as the host's, so a
  // slow host sees later minutes): the only capture of that day. A loaded
  // host may take minutes to save it.
  std::string name, list;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(600);
  while (name.empty() && std::chrono::steady_clock::now() < giveUp) {
    list = testsupport::HttpGet(cmd, "/get_list" + s).body;
    const size_t at = list.find("\r\n2026-03-04_");
    const bool idle = list.rfind("0,0,", 0) == 0 || list.rfind("0,0\r\n", 0) == 0;
    if (at != std::string::npos && idle)
      name = list.substr(at + 2, 19);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(name.size(), 19u) << list;
  EXPECT_GE(name, "2026-03-04_05.06.07") << list;
  const std::string cameraFile = board + "/mnt/udisk/DCIM/" + name + ".ori";

  const std::string out = folder.Sub("panoramas", true);
  const TorvanKestrioOutcome stitched = RunKestrio(buildtree::kKestrioSmallPanorama, out + "/", "", session, "127.0.0.1:" + std::to_string(camera.FilePort()),
                                      folder.Path(), 2, 10, name);
  ExpectCompleted(stitched);
  EXPECT_GT(stitched.lines.size(), 3u);
  EXPECT_EQ(camera.Stop(session), 0);
  // The downloaded bytes give the camera's frames through the reader.
  EXPECT_EQ(testsupport::CompareCaptureFrames(cameraFile, out + "/" + name + ".ori"), "");
  bool panorama = false;
  for (const std::string& file : testsupport::ListFolder(out)) {
    if (file.size() <= 4 || file.compare(file.size() - 4, 4, ".pno") != 0) continue;
    panorama = true;
    ExpectDesktopReadersTakeIt(out + "/" + file);
    ExpectTheApiServesIt(out, file);
  }
  EXPECT_TRUE(panorama);
}

}  // namespace
