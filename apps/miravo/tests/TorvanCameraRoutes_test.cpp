// The local API's camera routes against the camera program torvan on a
// simulated board with two captures, one camera for the whole suite.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "apps/miravo/tests/CameraRouteFixture.h"
#include "apps/shared/PanoCatalogue.h"
#include "stitch/core/RawFileReaderFileOnly.h"
#include "tests/support/BoardMaker.h"
#include "tests/support/BuildTreePaths.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/LoopbackHttp.h"
#include "tests/support/RunningTorvan.h"

using miravo::NativeServerCore;

namespace {

using cameraroutes::Reply;

// Both names have the fixed-width, zero-padded form of the camera's captures, one second apart.
// The second test deletes only kDeleted, so this one stays listed for the whole suite.
constexpr const char* kTorvanCameraRoutesListed = "2024-05-17_10.20.30";
constexpr const char* kDeleted = "2024-05-17_10.20.31";

// Requests go straight into the core's GetResponse, with no HTTP listener between, while the core
// reaches torvan over its two loopback ports. Board, camera, core and queue are static: the suite
// builds them once, and what one test changes the next one sees.
class TorvanRoutes : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    folder_ = new testsupport::TempFolder;
    board_ = folder_->Sub("board", true);
    testsupport::BoardOptions options;
    // Port 0 lets the system pick free ports, so the real numbers are read back from camera_ once
    // it has started.
    options.settings = {{"clock_speed", "20"}, {"http_command_port", "0"}, {"http_file_port", "0"}};
    options.dcimCaptures = {kTorvanCameraRoutesListed, kDeleted};
    options.dcimCaptureBytes = 1500000;
    std::string error;
    ASSERT_TRUE(testsupport::MakeBoard(board_, options, &error)) << error;
    std::FILE* debug = std::fopen((board_ + "/mnt/udisk/debug").c_str(), "w");
    ASSERT_NE(debug, nullptr);
    std::fclose(debug);
    camera_ = new testsupport::RunningTorvan(buildtree::kTorvan, board_);
    // A failed ASSERT leaves only this function, with the later pointers still null. SetUp
    // therefore checks core_ again before each test.
    ASSERT_TRUE(camera_->Start()) << camera_->Output();
    const std::string command = "127.0.0.1:" + std::to_string(camera_->CommandPort());
    const std::string file = "127.0.0.1:" + std::to_string(camera_->FilePort());
    const std::string out = folder_->Sub("out", true);
    core_ = NativeServerCore::CreateInstance(5, 1, 10, out.c_str(), out.c_str(), out.c_str(),
                                             (out + "/Settings.ini").c_str(), command.c_str(), file.c_str(), 2, 6);
    ASSERT_NE(core_, nullptr);
    queue_ = new cameraroutes::RecordingQueue;
    // The core is handed a plain pointer, and the fixture deletes the queue itself.
    core_->SetStitchQueue(queue_);
  }
  static void TearDownTestSuite() {
    // Stop needs the session, which has to be read before the core is destroyed.
    if (camera_ && core_) {
      EXPECT_EQ(camera_->Stop(core_->Session()), 0);
    }
    // The core goes first because it was given queue_, which is deleted below. After a partial
    // setup the remaining pointers may be null, which delete accepts.
    NativeServerCore::DestroyInstance();
    core_ = nullptr;
    delete camera_;
    delete queue_;
    delete folder_;
  }
  void SetUp() override {
    ASSERT_NE(core_, nullptr);
    // The first test to run opens the session and later ones reuse it.
    if (core_->Session().empty()) {
      ASSERT_EQ(Get("session.con").body, "OK");
    }
  }

  static Reply Get(const std::string& name) {
    Reply r;
    int length = 0;
    char type[256] = {};
    unsigned char* body = core_->GetResponse(&length, &r.status, type, ("/" + core_->SubDir() + "/" + name).c_str());
    r.type = type;
    // The body is copied by length, so zero bytes in a JPEG survive, and before ReleaseResponse
    // gives the buffer back.
    r.body.assign(reinterpret_cast<const char*>(body), static_cast<size_t>(length));
    NativeServerCore::ReleaseResponse(body);
    return r;
  }
  // The list once the camera's control thread has filled it (or shows cond).
  template <typename Condition>
  static std::string ListWhen(Condition cond) {
    std::string list;
    // Running out of time is no failure here: the last list is returned as it stands, so callers
    // check the condition again on the result.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < giveUp) {
      list = Get("get_list_0_0.txt").body;
      if (cond(list)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return list;
  }
  static std::string CaptureFile(const char* name) { return board_ + "/mnt/udisk/DCIM/" + name + ".ori"; }
  static std::string Log() { return testsupport::ReadWholeFile(board_ + "/mnt/udisk/debug"); }

  static testsupport::TempFolder* folder_;
  static std::string board_;
  static testsupport::RunningTorvan* camera_;
  static NativeServerCore* core_;
  static cameraroutes::RecordingQueue* queue_;
};

testsupport::TempFolder* TorvanRoutes::folder_ = nullptr;
std::string TorvanRoutes::board_;
testsupport::RunningTorvan* TorvanRoutes::camera_ = nullptr;
NativeServerCore* TorvanRoutes::core_ = nullptr;
cameraroutes::RecordingQueue* TorvanRoutes::queue_ = nullptr;

// This test expects an empty stitch queue, so it must run before the one that takes a capture.
TEST_F(TorvanRoutes, ConnectsListsAndShowsACapture) {
  // The camera took the local time of the connection, the autostitch mark.
  int f[6] = {};
  const std::string mark = core_->StitchMark().Get();
  ASSERT_EQ(std::sscanf(mark.c_str(), "%d-%d-%d_%d.%d.%d", &f[0], &f[1], &f[2], &f[3], &f[4], &f[5]), 6) << mark;
  char setTime[64];
  // Reading the fields as numbers drops their leading zeros: a mark of 2025-03-04_05.06.07 is
  // looked for as "SetTime 2025-3-4_5:6:7".
  std::snprintf(setTime, sizeof setTime, "SetTime %d-%d-%d_%d:%d:%d\n", f[0], f[1], f[2], f[3], f[4], f[5]);
  EXPECT_NE(Log().find(setTime), std::string::npos) << setTime << Log();

  // The -1 stands for a capture that is not in the stitch queue.
  const std::string line = std::string(kTorvanCameraRoutesListed) + " N -1\r\n";
  const std::string list = ListWhen([&](const std::string& l) { return l.find(line) != std::string::npos; });
  EXPECT_NE(list.find(line), std::string::npos) << list;
  EXPECT_EQ(list.rfind("0,0,0,", 0), 0u) << list;
  EXPECT_TRUE(queue_->queued.empty());  // older than the connection

  // The expected thumbnail and summary come from the .ori file on the board, read without the
  // camera.
  RawFileReaderFileOnly original(CaptureFile(kTorvanCameraRoutesListed).c_str());
  ASSERT_EQ(original.ReadRawFile(), 0);
  std::string thumbnail(static_cast<size_t>(original.thumbSize), '\0');
  ASSERT_TRUE(original.GetThumbFile(reinterpret_cast<unsigned char*>(&thumbnail[0])));
  const Reply fromCamera = Get(std::string(kTorvanCameraRoutesListed) + ".jpg");
  EXPECT_EQ(fromCamera.type, "image/jpeg");
  EXPECT_EQ(fromCamera.body, thumbnail);
  const std::string summary = PanoCatalogue::ExifFromRawImageInfo(&original.rawImageInfo, false,
                                                                  PanoCatalogue::ModelNames::kCameraApp);
  EXPECT_EQ(Get(std::string(kTorvanCameraRoutesListed) + ".exf").body, summary);
  const Reply information = Get("x.inf");
  EXPECT_EQ(information.body.rfind("disk_total=", 0), 0u) << information.body;
  EXPECT_NE(information.body.find("\r\nfirmware_version=20251113\r\n"), std::string::npos) << information.body;

  // The same capture read from a local copy of the camera's folder.
  ASSERT_EQ(Get("1.src").body, "OK");
  core_->SetCaptureFolder(board_ + "/mnt/udisk/DCIM");
  EXPECT_EQ(Get(std::string(kTorvanCameraRoutesListed) + ".jpg").body, thumbnail);
  EXPECT_EQ(Get(std::string(kTorvanCameraRoutesListed) + ".exf").body, summary);
  // The core is shared, so the source goes back to the camera for the next test. The comparisons
  // above are EXPECTs, so a mismatch does not skip this step.
  ASSERT_EQ(Get("0.src").body, "OK");
}

TEST_F(TorvanRoutes, DeletesACaptureAndTakesACaptureCommand) {
  // Without this wait, a list not yet filled would pass the check for absence below.
  ListWhen([](const std::string& l) { return l.find(kDeleted) != std::string::npos; });
  EXPECT_EQ(Get(std::string(kDeleted) + ".del").body, "OK");
  EXPECT_NE(access(CaptureFile(kDeleted).c_str(), F_OK), 0);
  const std::string list = ListWhen([](const std::string& l) { return l.find(kDeleted) == std::string::npos; });
  EXPECT_EQ(list.find(kDeleted), std::string::npos) << list;

  // Among the values sent, 1 is logged as CapMode, 128 as EvComp, 20000 as Exposure and 200 as
  // Iso.
  const Reply capture = Get("1_0_0_0_128_20000_200_0_0_0_0_0_0_0.cap");
  EXPECT_EQ(capture.body, "OK");
  EXPECT_NE(Log().find("RemoteCap StrobeMode:0 TimeLapse:0 DelayMode:0 CapMode:1 IsoMode:0 EvComp:128 Exposure:20000 "
                       "Iso:200 Raw:0"),
            std::string::npos)
      << Log();
  EXPECT_EQ(Get("x.stp").body, "OK");

  // The capture is named by the camera's clock, set at the connection: it
  // is newer than the mark and queued once for automatic stitching.
  const std::string mark = core_->StitchMark().Get();
  // The mark's year picks out the new capture's line, as the board's own captures are dated 2024.
  const std::string year = mark.substr(0, 4) + "-";
  std::string name;
  ListWhen([&](const std::string& l) {
    // The match starts at the CR LF, so the 19-character name begins two further on. With several
    // matches the last one is kept.
    for (size_t at = l.find("\r\n" + year); at != std::string::npos; at = l.find("\r\n" + year, at + 2))
      name = l.substr(at + 2, 19);
    // A name alone is not enough: the status line must also start with 0,0, which it does once the
    // capture is saved.
    return !name.empty() && l.rfind("0,0,", 0) == 0;
  });
  ASSERT_EQ(name.size(), 19u);
  // Fixed-width names with the largest unit first sort as text in order of time.
  EXPECT_GT(name, mark);
  // One more list request must not queue the same capture again, hence the exact count below.
  Get("get_list_0_0.txt");
  ASSERT_EQ(queue_->queued.size(), 1u);
  EXPECT_EQ(queue_->queued[0].first, std::vector<std::string>{name});
}

}  // namespace
