// One stitch task of the streaming manager against the fake camera and local
// capture files: every failure code, the progress lines, the kept capture and
// the JPEG conversion. Only the stitching library's return code and status
// block are relied on, never what its later stages write.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "apps/miravo/CameraManager.h"
#include "apps/miravo/PanoStitcher.h"
#include "stitch/core/StdFile.h"
#include "tests/fakecamera/FakeCamera.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/SmallPanorama.h"

namespace {

using Fault = FakeCameraConfig::Fault;
using testsupport::kFixtureCaptureName;

// Short waits; the idle limit still leaves room for a loaded machine, and
// the header deadline ends a header that never ends however fast it comes.
const CameraLinkTimeouts kCameraStitchTaskQuick{300, 100, 1000, 3000};
// Where the camera holds the capture's tail until the library has read its
// head: setting up the job's tables may take longer than the quick idle limit
// on a loaded machine.
const CameraLinkTimeouts kHeldTail{300, 100, 60000};
constexpr int64_t kCaptureBytes = 5400000;

// A task of the fixture capture; the settings only handed on to the library
// keep the values of an empty record, hdr_sel 0 among them: the middle
// exposure alone, since these tests are about the task, not the bracket
// merge (which adds about a third to a stitch under the sanitizers).
TagStitchTask Task(bool pro = false) {
  TagStitchTask task;
  task.ori_id = kFixtureCaptureName;
  task.jpg_quality = -1;
  task.mode_pro = pro ? 1 : 0;
  return task;
}

int StatusByte(const CameraManager* manager, int index) {
  return __atomic_load_n(manager->StatusBlock() + index, __ATOMIC_RELAXED);
}

bool Exists(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0;
}

// Progress lines must grow strictly, stay below 100 and end with one 100.
void ExpectCompletedProgress(const std::vector<int>& lines, const char* name) {
  ASSERT_FALSE(lines.empty()) << name;
  EXPECT_EQ(lines.back(), 100) << name;
  for (size_t i = 0; i + 1 < lines.size(); i++) {
    EXPECT_GE(lines[i], 1) << name;
    EXPECT_LE(lines[i], 99) << name;
    EXPECT_LT(lines[i], lines[i + 1]) << name;
  }
}

struct DownloadCase {
  const char* name;
  Fault fault;
  std::string lengthText;
  int code;
};

class StitchTask : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    shared_ = new testsupport::TempFolder();
    ASSERT_TRUE(testsupport::WriteCaptureOfSize(CapturePath(), kCaptureBytes));
    ASSERT_TRUE(testsupport::WriteCaptureOfSize(shared_->Sub("broken", true) + "/" + kFixtureCaptureName + ".ori",
                                                kCaptureBytes, testsupport::OriFault::WrongMagic));
  }
  static void TearDownTestSuite() {
    delete shared_;
    shared_ = nullptr;
  }
  // The standard edition is the static library here: a test whose checks
  // end before the panorama's pixels draws it at 2,048 x 1,024.
  void TearDown() override { ClearJobTestHooks(); }
  static std::string CaptureFolder() { return shared_->Sub("ori", true) + "/"; }
  static std::string CapturePath() { return CaptureFolder() + kFixtureCaptureName + ".ori"; }
  static std::string BrokenFolder() { return shared_->Sub("broken") + "/"; }

  std::string Out() const { return work.Sub("out", true) + "/"; }
  std::string Jpg() const { return work.Sub("jpg", true) + "/"; }

  // A streaming manager that collects what it prints.
  std::unique_ptr<CameraManager> Manager(const std::string& address) {
    auto manager = std::make_unique<CameraManager>(Out().c_str(), Jpg().c_str(), address.c_str(), true, 2, 6);
    manager->SetTimeouts(kCameraStitchTaskQuick);
    manager->SetProgressSink([this](int value) { lines.push_back(value); });
    return manager;
  }
  FakeCameraConfig CameraConfig(Fault fault, const std::string& folder = CaptureFolder()) const {
    FakeCameraConfig config;
    config.captureFolder = folder;
    config.fault = fault;
    config.faultAfterBytes = 1 << 20;
    config.lifetimeMs = 120000;
    return config;
  }

  // Runs the task against a fake camera with each fault; each prints its code alone.
  void ExpectFailures(const std::vector<DownloadCase>& cases);

  static testsupport::TempFolder* shared_;
  testsupport::TempFolder work;
  std::vector<int> lines;
};

testsupport::TempFolder* StitchTask::shared_ = nullptr;


void StitchTask::ExpectFailures(const std::vector<DownloadCase>& cases) {
  for (const DownloadCase& c : cases) {
    lines.clear();
    FakeCameraConfig config = CameraConfig(c.fault);
    config.lengthText = c.lengthText;
    FakeCamera camera(config);
    ASSERT_TRUE(camera.Start()) << c.name;
    auto manager = Manager(camera.Address());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(manager->DoStitchTask(Task()), c.code) << c.name;
    // Well before the camera's 120 s lifetime would end a reply without end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60000)) << c.name;
    EXPECT_EQ(lines, std::vector<int>{c.code}) << c.name;
  }
}

TEST_F(StitchTask, FailuresBeforeTheBodyPrintTheirCodeAndNothingAfter) {
  ExpectFailures({
      {"never accepted", Fault::kNeverAccept, "", kConnectTimedOut},
      {"size below 5 MiB", Fault::kWrongLength, "4000000", kAnnouncedSizeBad},
      {"size above 1000 MiB", Fault::kWrongLength, "1048576001", kAnnouncedSizeBad},
      {"negative size", Fault::kWrongLength, "-6000000", kAnnouncedSizeBad},
      {"garbage size", Fault::kWrongLength, "6000000 bytes", kAnnouncedSizeBad},
      {"no size", Fault::kMissingLength, "", kAnnouncedSizeBad},
      {"error reply", Fault::kErrorReply, "", kAnnouncedSizeBad},
      {"header cut", Fault::kCutHeader, "", kHeaderCut},
      {"silent before the header", Fault::kSilent, "", kHeaderCut},
      {"status line without code", Fault::kNoStatusCode, "", kHeaderCut},
      {"header without end", Fault::kEndlessHeader, "", kHeaderCut},
  });
}

TEST_F(StitchTask, FailuresInTheBodyCancelTheStitchAndPrintOnlyTheirCode) {
  ExpectFailures({
      {"closed half-way", Fault::kCloseMidBody, "", kCameraClosed},
      {"reset half-way", Fault::kResetMidBody, "", kReceiveFailed},
      {"silent half-way", Fault::kSilentMidBody, "", kReceiveFailed},
  });
}

// However steadily bytes come, a capture below the rate floor ends the
// task; the window slides, so a burst at the start buys no time.
TEST_F(StitchTask, ACaptureBelowTheRateFloorEndsTheTask) {
  struct Case {
    const char* name;
    Fault fault;
    int dripBytes, dripDelayMs;  // bytes every few ms never let the idle limit pass
  };
  const Case cases[] = {
      {"steady drip", Fault::kSlowDrip, 256, 2},
      {"a burst, then a trickle", Fault::kTrickleMidBody, 1, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    FakeCameraConfig config = CameraConfig(c.fault);
    config.faultAfterBytes = 2 << 20;
    config.dripBytes = c.dripBytes;
    config.dripDelayMs = c.dripDelayMs;
    FakeCamera camera(config);
    ASSERT_TRUE(camera.Start());
    auto manager = Manager(camera.Address());
    CameraLinkTimeouts timeouts = kCameraStitchTaskQuick;
    timeouts.rate = {256 << 10, 500};
    manager->SetTimeouts(timeouts);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(manager->DoStitchTask(Task()), kReceiveFailed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2 * 500 + 5000));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), kReceiveFailed);
  }
}

// The silence limit counts from the last bytes, not from the download's
// start: a capture that comes in pieces with pauses shorter than the limit
// is taken whole, however much longer than the limit it takes.
TEST_F(StitchTask, ADownloadLongerThanTheSilenceLimitWithShorterPausesSucceeds) {
  testsupport::DrawSmallPanorama();
  constexpr int kSilenceMs = 1000;
  FakeCameraConfig config = CameraConfig(Fault::kSlowDrip);
  // 11 pieces 200 ms apart: over two seconds, no pause near the limit.
  config.dripBytes = 512 << 10;
  config.dripDelayMs = 200;
  FakeCamera camera(config);
  ASSERT_TRUE(camera.Start());
  auto manager = Manager(camera.Address());
  CameraLinkTimeouts timeouts = kCameraStitchTaskQuick;
  timeouts.idleMs = kSilenceMs;
  manager->SetTimeouts(timeouts);
  // The previews alone: the stitch ends early, the download goes on.
  TagStitchTask task = Task();
  task.output_type = 20;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(manager->DoStitchTask(task), kTaskDone) << manager->FailureDetail();
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kSilenceMs + kSilenceMs / 2));
  ExpectCompletedProgress(lines, "dripped");
}

TEST_F(StitchTask, ConnectionRefusedAndRequestNotTaken) {
  {
    FakeCamera camera(CameraConfig(Fault::kNone));
    ASSERT_TRUE(camera.Start());
    const std::string address = camera.Address();
    camera.Stop();
    EXPECT_EQ(Manager(address)->DoStitchTask(Task()), kConnectFailed);
  }
  {
    // A request the camera does not read while it resets the connection.
    FakeCamera camera(CameraConfig(Fault::kResetUnread));
    ASSERT_TRUE(camera.Start());
    auto manager = Manager(camera.Address());
    manager->SetSession(std::string(16 << 20, '1'));
    EXPECT_EQ(manager->DoStitchTask(Task()), kSendFailed);
  }
  EXPECT_EQ(lines, (std::vector<int>{kConnectFailed, kSendFailed}));
}

TEST_F(StitchTask, DownloadStitchesWhileTheCaptureArrives) {
  testsupport::DrawSmallPanorama();
  for (const bool pro : {false, true}) {
    lines.clear();
    FakeCameraConfig config = CameraConfig(Fault::kNone);
    config.session = "12345";
    CameraManager* seen = nullptr;
    int stageBeforeTail = 0;
    // The last megabyte waits until the library has parsed the capture's head.
    config.holdTailBytes = 1 << 20;
    config.beforeTail = [&] {
      for (int i = 0; i < 50000 && StatusByte(seen, 2) < 2; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      stageBeforeTail = StatusByte(seen, 2);
    };
    FakeCamera camera(config);
    ASSERT_TRUE(camera.Start());
    auto manager = Manager(camera.Address());
    manager->SetTimeouts(kHeldTail);
    seen = manager.get();
    manager->SetSession("12345");
    EXPECT_EQ(manager->DoStitchTask(Task(pro)), kTaskDone) << pro << " library " << manager->StitchResult();
    EXPECT_GE(stageBeforeTail, 2) << "the stitch had not started before the download ended";
    ExpectCompletedProgress(lines, pro ? "pro" : "standard");
    ASSERT_EQ(camera.Requests().size(), 1u);
    EXPECT_EQ(camera.Requests()[0],
              std::string("GET /get_file?session=12345&filename=") + kFixtureCaptureName + "&onlypreview=0 HTTP/1.1");
  }
}

TEST_F(StitchTask, StitchThatEndsBeforeTheDownloadPrintsMinus18) {
  // The camera holds the capture's tail until the task has returned: the
  // task can only end through the failed stitch, while the bytes are held.
  FakeCameraConfig config = CameraConfig(Fault::kNone, BrokenFolder());
  std::atomic<bool> taskEnded{false};
  config.holdTailBytes = 1 << 20;
  config.beforeTail = [&] {
    for (int i = 0; i < 60000 && !taskEnded; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  FakeCamera camera(config);
  ASSERT_TRUE(camera.Start());
  auto manager = Manager(camera.Address());
  manager->SetTimeouts(kHeldTail);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(manager->DoStitchTask(Task()), kStitchEndedEarly);
  taskEnded = true;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30)) << "waited for the held bytes";
  EXPECT_EQ(lines, std::vector<int>{kStitchEndedEarly});
  EXPECT_LT(manager->StitchResult(), 0);
  struct stat served {};
  ASSERT_EQ(stat((BrokenFolder() + kFixtureCaptureName + ".ori").c_str(), &served), 0);
  EXPECT_LT(camera.BodyBytesSent(), static_cast<int64_t>(served.st_size) - (1 << 20) + 1);
}

class ShortFile : public StdFile {
public:
  int64_t GetFileSize() override { return CameraManager::kMinCaptureBytes + 10; }
  int Read(unsigned char*, int count) override { return count - 1; }
};

TEST_F(StitchTask, LocalCaptureFailures) {
  const std::string folder = work.Sub("local", true) + "/";
  const std::string path = folder + kFixtureCaptureName + ".ori";
  auto manager = Manager("127.0.0.1:9");
  manager->SetCameraSource(false);
  manager->SetCaptureFolder(folder);

  EXPECT_EQ(manager->DoStitchTask(Task()), kLocalOpenFailed);
  for (const int64_t size : {CameraManager::kMinCaptureBytes - 1, CameraManager::kMaxCaptureBytes + 1}) {
    { std::ofstream create(path); }
    ASSERT_EQ(truncate(path.c_str(), size), 0);
    EXPECT_EQ(manager->DoStitchTask(Task()), kLocalSizeOutOfRange) << size;
  }
  EXPECT_EQ(lines, (std::vector<int>{kLocalOpenFailed, kLocalSizeOutOfRange, kLocalSizeOutOfRange}));

  ShortFile shortFile;
  int64_t size = 0;
  EXPECT_EQ(manager->ReadLocalCapture(shortFile, &size), kLocalReadShort);

  // A broken capture is read whole, and the library's failure is reported.
  lines.clear();
  manager->SetCaptureFolder(BrokenFolder());
  EXPECT_EQ(manager->DoStitchTask(Task()), kStitchFailed);
  EXPECT_EQ(lines, std::vector<int>{kStitchFailed});
  EXPECT_LT(manager->StitchResult(), 0);
}

TEST_F(StitchTask, LocalCaptureOfExactlyTheLowerLimitIsStitched) {
  testsupport::DrawSmallPanorama();
  const std::string folder = work.Sub("exact", true) + "/";
  ASSERT_TRUE(testsupport::WriteCaptureOfSize(folder + kFixtureCaptureName + ".ori", CameraManager::kMinCaptureBytes));
  auto manager = Manager("127.0.0.1:9");
  manager->SetCameraSource(false);
  manager->SetCaptureFolder(folder);
  EXPECT_EQ(manager->DoStitchTask(Task()), kTaskDone);
  ExpectCompletedProgress(lines, "exact");
}

TEST_F(StitchTask, LocalFileAndCameraGiveTheSameResult) {
  FakeCamera camera(CameraConfig(Fault::kNone));
  ASSERT_TRUE(camera.Start());
  auto fromCamera = Manager(camera.Address());
  const int cameraCode = fromCamera->DoStitchTask(Task());
  const std::vector<std::string> cameraOutputs = testsupport::ListFolder(Out());
  const std::vector<int> cameraLines = lines;

  testsupport::TempFolder other;
  lines.clear();
  CameraManager fromFile(other.Sub("out", true).c_str(), other.Sub("jpg", true).c_str(), "127.0.0.1:9", true, 2, 6);
  fromFile.SetProgressSink([this](int value) { lines.push_back(value); });
  fromFile.SetCameraSource(false);
  fromFile.SetCaptureFolder(CaptureFolder());
  EXPECT_EQ(fromFile.DoStitchTask(Task()), cameraCode);
  EXPECT_EQ(fromFile.StitchResult(), fromCamera->StitchResult());
  EXPECT_EQ(testsupport::ListFolder(other.Sub("out")), cameraOutputs);
  EXPECT_EQ(lines.back(), cameraLines.back());
}

struct KeepCase {
  const char* name;
  bool fromCamera;
  int saveOriMode;
  bool onlyPreview;
  bool kept;
};

TEST_F(StitchTask, SaveOriModesKeepTheCaptureWhole) {
  testsupport::DrawSmallPanorama();
  const KeepCase cases[] = {
      {"camera, mode 0", true, 0, false, false},   {"camera, mode 1", true, 1, false, true},
      {"camera, mode 2", true, 2, false, true},    {"camera, preview only", true, 2, true, false},
      {"local, mode 1", false, 1, false, false},   {"local, mode 2", false, 2, false, true},
  };
  std::string served, error;
  ASSERT_TRUE(FakeCamera::BuildFileReply(CapturePath(), false, &served, &error));
  for (const KeepCase& c : cases) {
    testsupport::TempFolder out;
    lines.clear();
    FakeCamera camera(CameraConfig(Fault::kNone));
    ASSERT_TRUE(camera.Start());
    CameraManager manager(out.Path().c_str(), out.Path().c_str(), camera.Address().c_str(), true, 2, 6);
    manager.SetTimeouts(kCameraStitchTaskQuick);
    manager.SetProgressSink([this](int value) { lines.push_back(value); });
    manager.SetCameraSource(c.fromCamera);
    manager.SetCaptureFolder(c.fromCamera ? "" : CaptureFolder());
    manager.SetSaveOriMode(c.saveOriMode);
    TagStitchTask task = Task();
    task.only_preview = c.onlyPreview;
    // The library writes the previews only (a preview download carries no
    // full-size images): what is kept does not depend on the panorama. From
    // the camera the stitch then ends before the download (the capture's
    // thumbnail chunk comes last), which must not cut the kept capture.
    task.output_type = 20;
    EXPECT_EQ(manager.DoStitchTask(task), kTaskDone) << c.name;
    ExpectCompletedProgress(lines, c.name);
    const std::string kept = out.Path() + kFixtureCaptureName + ".ori";
    EXPECT_EQ(Exists(kept), c.kept) << c.name;
    EXPECT_FALSE(Exists(kept + ".tmp")) << c.name;
    if (c.kept) {
      const bool same = testsupport::ReadWholeFile(kept) == (c.fromCamera ? served : testsupport::ReadWholeFile(CapturePath()));
      EXPECT_TRUE(same) << c.name;
    }
  }
}

TEST_F(StitchTask, KeepingACaptureNeverCutsItsOwnSource) {
  testsupport::DrawSmallPanorama();
  // The output folder is the capture folder: the source stays as it was.
  // The library writes the previews only; the kept capture does not depend
  // on the panorama.
  TagStitchTask task = Task();
  task.output_type = 20;
  const std::string folder = work.Sub("same", true) + "/";
  const std::string path = folder + kFixtureCaptureName + ".ori";
  ASSERT_TRUE(testsupport::WriteCaptureOfSize(path, kCaptureBytes));
  const std::string before = testsupport::ReadWholeFile(path);
  CameraManager manager(folder.c_str(), folder.c_str(), "127.0.0.1:9", true, 2, 6);
  manager.SetProgressSink([this](int value) { lines.push_back(value); });
  manager.SetCameraSource(false);
  manager.SetCaptureFolder(folder);
  manager.SetSaveOriMode(2);
  EXPECT_EQ(manager.DoStitchTask(task), kTaskDone);
  EXPECT_TRUE(testsupport::ReadWholeFile(path) == before);

  // A capture that cannot be kept is a failure, not a success: a folder
  // stands where the kept capture would go.
  lines.clear();
  const std::string blocked = work.Sub("blocked", true) + "/";
  ASSERT_EQ(mkdir((blocked + kFixtureCaptureName + ".ori").c_str(), 0755), 0);
  CameraManager nowhere(blocked.c_str(), folder.c_str(), "127.0.0.1:9", true, 2, 6);
  nowhere.SetProgressSink([this](int value) { lines.push_back(value); });
  nowhere.SetCameraSource(false);
  nowhere.SetCaptureFolder(folder);
  nowhere.SetSaveOriMode(2);
  EXPECT_EQ(nowhere.DoStitchTask(task), kKeepCaptureFailed);
  EXPECT_EQ(nowhere.FailureDetail(), blocked + kFixtureCaptureName + ".ori: Is a directory");
  // The stitch ran (its progress may show) but the task does not end with 100.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), kKeepCaptureFailed);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), 100), 0);
}

TEST_F(StitchTask, JpegConversionOnlyForStandardTasksWithAQuality) {
  struct ConvertCase {
    const char* name;
    bool pro;
    int jpgQuality;
    bool converts;
  };
  const ConvertCase cases[] = {
      {"standard, no quality", false, -1, false}, {"standard, 29", false, 29, false},
      {"standard, 30", false, 30, true},          {"pro, 90", true, 90, false},
  };
  for (const ConvertCase& c : cases) {
    testsupport::TempFolder out;
    lines.clear();
    CameraManager manager(out.Path().c_str(), out.Path().c_str(), "127.0.0.1:9", true, 2, 6);
    manager.SetProgressSink([this](int value) { lines.push_back(value); });
    manager.SetCameraSource(false);
    manager.SetCaptureFolder(CaptureFolder());
    TagStitchTask task = Task(c.pro);
    task.jpg_quality = c.jpgQuality;
    task.postfix = "_1";
    const int code = manager.DoStitchTask(task);
    const bool jpeg = Exists(out.Path() + kFixtureCaptureName + "_1.jpg");
    if (!c.converts) {
      EXPECT_EQ(code, kTaskDone) << c.name;
      EXPECT_FALSE(jpeg) << c.name;
      ExpectCompletedProgress(lines, c.name);
    } else if (code == kTaskDone) {
      // The conversion wrote the JPEG before the final 100.
      EXPECT_TRUE(jpeg) << c.name;
      ExpectCompletedProgress(lines, c.name);
    } else {
      // No panorama to convert (yet): a failure, never 100.
      EXPECT_EQ(code, kConvertFailed) << c.name;
      EXPECT_EQ(lines.back(), kConvertFailed) << c.name;
      EXPECT_EQ(std::count(lines.begin(), lines.end(), 100), 0) << c.name;
    }
  }
}

}  // namespace
