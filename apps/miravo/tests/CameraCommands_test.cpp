#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <thread>

#include "apps/miravo/tests/CameraRouteFixture.h"

using miravo::NativeServerCore;

namespace {

using cameraroutes::CameraRouteTest;
using Strings = std::vector<std::string>;

std::string TimeText(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d_%H.%M.%S", &local);
  return text;
}

TEST_F(CameraRouteTest, ConnectingTakesTheSessionAndSetsTheClockAndTheMark) {
  Start({{"/get_session", Ok("41")}, {"/set_time", Ok()}});
  const std::time_t before = std::time(nullptr);
  const auto r = Get("session.con");
  const std::time_t after = std::time(nullptr);
  EXPECT_EQ(r.body, "OK");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(core_->Session(), "41");
  const Strings requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0], "/get_session");
  const std::string mark = core_->StitchMark().Get();
  EXPECT_EQ(requests[1], "/set_time?session=41&time=" + mark);
  EXPECT_TRUE(mark == TimeText(before) || mark == TimeText(after)) << mark;

  // A refused clock still leaves the session; a camera without a session
  // answer gives "Can not get session" and keeps the old one.
  camera_->SetCommand("/set_time", {400, "BAD REQUEST", "Invalid time string"});
  EXPECT_EQ(Get("session.con").body, "OK");
  camera_->SetCommand("/get_session", {404, "NOT FOUND", "Invalid request"});
  const auto refused = Get("session.con");
  EXPECT_EQ(refused.body, "Can not get session");
  EXPECT_EQ(refused.status, 404);
  // A session text that would add query keys is no session, and neither is
  // an empty one: each keeps the old session.
  for (const char* bad : {"1&x=2", ""}) {
    camera_->SetCommand("/get_session", Ok(bad));
    EXPECT_EQ(Get("session.con").body, "Can not get session") << '"' << bad << '"';
    EXPECT_EQ(core_->Session(), "41") << '"' << bad << '"';
  }

  // The local folder as the source: "OK" without asking the camera.
  Requests();
  EXPECT_EQ(Get("1.src").body, "OK");
  EXPECT_EQ(Get("session.con").body, "OK");
  EXPECT_TRUE(Requests().empty());
}

TEST_F(CameraRouteTest, CaptureSendsTheFourteenFieldsChecked) {
  Start({{"/get_session", Ok("7")}, {"/set_time", Ok()}, {"/do_capture", Ok()}});
  ASSERT_EQ(Get("session.con").body, "OK");
  Requests();
  const auto r = Get("1_2_3_0_128_20000_400_0_1_0_0_2_+11.5_-3_4_x.cap");
  EXPECT_EQ(r.body, "OK");
  EXPECT_EQ(Requests(), Strings{"/do_capture?session=7&capmode=1&strobemode=2&timelapse=3&isomode=0&evmode=128"
                                "&exposure=20000&iso=400&delay=0&saveraw=1&bottommode=0&velt3dmode=0&gyrocorrect=2"
                                "&longitude=+11.5&latitude=-3_4_x"});
  const struct {
    std::string name, answer;
  } refused[] = {
      {"1_2_3_4_5_6_7_8_9_10_11_12_13", "ERROR request"},      // 13 fields
      {"1__3_4_5_6_7_8_9_10_11_12_13_14", "ERROR request"},    // a field "_"
      {"1_2_3_4_5_6_7_8_9_10_11_12_1&2_14", "ERROR request"},  // a key added
      {"1_2_3_4_5_6_7_8_9_10_11_12_1=2_14", "ERROR request"},
      {"1_2_3_4_5_6_7_8_9_10_11_12_13_1 4", "ERROR request"},  // a blank in the request line
  };
  for (const auto& c : refused) {
    const auto answer = Get(c.name + ".cap");
    EXPECT_EQ(answer.body, c.answer) << c.name;
    EXPECT_EQ(answer.status, 404) << c.name;
  }
  EXPECT_TRUE(Requests().empty());
  camera_->SetCommand("/do_capture", {404, "NOT FOUND", "Invalid session"});
  const auto failed = Get("1_2_3_4_5_6_7_8_9_10_11_12_13_14.cap");
  EXPECT_EQ(failed.body, "Invalid session");
  EXPECT_EQ(failed.status, 404);

  Get("1.src");
  Requests();
  const auto local = Get("1_2_3_4_5_6_7_8_9_10_11_12_13_14.cap");
  EXPECT_EQ(local.body, "Camera No Response");
  EXPECT_EQ(local.status, 404);
  EXPECT_TRUE(Requests().empty());
}

TEST_F(CameraRouteTest, PlainCommandsAndTheInformationText) {
  const std::string info = std::string("disk_total=100\r\ndisk_free=5\r\nfirmware_version=20251113\r\n\0x", 59);
  Start({{"/get_session", Ok("9")}, {"/set_time", Ok()}, {"/shutdown", Ok()}, {"/exit_timelapse", Ok()},
         {"/format_udisk", Ok()}, {"/get_information", Ok(info)}});
  ASSERT_EQ(Get("session.con").body, "OK");
  Requests();
  for (const char* ext : {"sht", "stp", "fmt"}) EXPECT_EQ(Get(std::string("x.") + ext).body, "OK") << ext;
  const auto r = Get("x.inf");
  EXPECT_EQ(r.body, info);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Requests(), (Strings{"/shutdown?session=9", "/exit_timelapse?session=9", "/format_udisk?session=9",
                                 "/get_information?session=9"}));
  for (const char* path : {"/shutdown", "/exit_timelapse", "/format_udisk", "/get_information"})
    camera_->SetCommand(path, {400, "BAD REQUEST", std::string("no ") + path});
  const struct {
    const char* ext;
    const char* answer;
  } failures[] = {{"sht", "no /shutdown"}, {"stp", "no /exit_timelapse"}, {"fmt", "no /format_udisk"},
                  {"inf", "no /get_information"}};
  for (const auto& f : failures) {
    const auto answer = Get(std::string("x.") + f.ext);
    EXPECT_EQ(answer.body, f.answer);
    EXPECT_EQ(answer.status, 404);
  }
}

// The command link carries answers, never a capture: a longer body is
// refused by its header, before any of it is kept.
TEST_F(CameraRouteTest, ACommandAnswerLongerThanTheCommandLinkCarriesIsRefused) {
  Start({{"/get_session", Ok("9")}, {"/set_time", Ok()},
         {"/get_information", Ok(std::string(CameraManager::kMaxCommandReplyBytes + 1, 'i'))}});
  ASSERT_EQ(Get("session.con").body, "OK");
  const auto answer = Get("x.inf");
  EXPECT_EQ(answer.body, "ERROR recv Header");
  EXPECT_EQ(answer.status, 404);
}

// Each command ends within its own bound, however slowly its answer comes,
// and the camera lock with it: a command sent meanwhile is answered within
// its bound too.
TEST_F(CameraRouteTest, ATricklingAnswerEndsWithinTheCommandBoundAndFreesTheLink) {
  FakeCameraConfig::Command trickle = Ok(std::string(100, '7'));
  trickle.announced = CameraManager::kMaxCommandReplyBytes;
  trickle.trickleMs = 1000;  // a byte a second never lets the silence limit pass
  Start({{"/get_session", Ok("5")}, {"/set_time", Ok()}, {"/get_list", Ok("0,0\r\n")}});
  ASSERT_EQ(Get("session.con").body, "OK");
  camera_->SetCommand("/get_session", trickle);
  constexpr int kBoundMs = 1500;
  CameraLinkTimeouts timeouts;
  timeouts.exchangeMs = kBoundMs;
  core_->SetLinkTimeouts(timeouts);
  using Clock = std::chrono::steady_clock;
  const auto msSince = [](Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  };
  cameraroutes::Reply list;
  int64_t listMs = 0;
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto sent = Clock::now();
    list = Get("get_list_0_0.txt");
    listMs = msSince(sent);
  });
  const auto start = Clock::now();
  const cameraroutes::Reply session = Get("session.con");
  const int64_t sessionMs = msSince(start);
  other.join();
  EXPECT_EQ(session.body, "Can not get session");
  EXPECT_LT(sessionMs, kBoundMs + 3000);
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_LT(listMs, kBoundMs + 3000);
  RecordProperty("session_ms", static_cast<int>(sessionMs));
  RecordProperty("list_ms", static_cast<int>(listMs));
}

// The bound holds within a receive too: an answer whose last byte comes
// after the bound, each byte within the silence limit of the one before, is
// no answer, though no receive ever waits longer than that limit.
TEST_F(CameraRouteTest, AnAnswerWhoseLastByteComesPastTheCommandBoundIsRefused) {
  constexpr int kBoundMs = 1000;
  FakeCameraConfig::Command trickle = Ok("123");
  trickle.trickleMs = 700;  // its bytes at 0, 0.7 and 1.4 s
  Start({{"/get_session", Ok("5")}, {"/set_time", Ok()}});
  ASSERT_EQ(Get("session.con").body, "OK");
  camera_->SetCommand("/get_session", trickle);
  CameraLinkTimeouts timeouts;
  timeouts.exchangeMs = kBoundMs;
  core_->SetLinkTimeouts(timeouts);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Get("session.con").body, "Can not get session");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kBoundMs + 3000));
  EXPECT_EQ(core_->Session(), "5");
}

// A capture is answered once the camera's control loop has taken it, which
// may be seconds after the request (the loop still setting up its sensors):
// a silence longer than the socket's time-outs is waited out, and only the
// command's bound ends a camera that does not answer.
TEST_F(CameraRouteTest, ACaptureAnsweredAfterALongSilenceIsTakenWithinTheCommandBound) {
  const struct {
    const char* what;
    int answerAfterMs;
    int boundMs;  // 0: the bound the time-outs give
    const char* body;
    int status;
  } cases[] = {
      {"silent three times the time-outs", 1200, 0, "OK", 200},
      {"silent past the bound", 5000, 1500, "ERROR recv Header", 404},
  };
  Start({{"/get_session", Ok("7")}, {"/set_time", Ok()}});
  ASSERT_EQ(Get("session.con").body, "OK");
  for (const auto& c : cases) {
    FakeCameraConfig::Command late = Ok();
    late.answerAfterMs = c.answerAfterMs;
    camera_->SetCommand("/do_capture", late);
    CameraLinkTimeouts timeouts;
    timeouts.ioMs = 400;
    timeouts.exchangeMs = c.boundMs;
    core_->SetLinkTimeouts(timeouts);
    const auto start = std::chrono::steady_clock::now();
    const auto answer = Get("1_2_3_4_5_6_7_8_9_10_11_12_13_14.cap");
    const auto tookMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(answer.body, c.body) << c.what;
    EXPECT_EQ(answer.status, c.status) << c.what;
    if (c.boundMs > 0) {
      EXPECT_LT(tookMs, c.boundMs + 2000) << c.what;
    }
  }
}

TEST_F(CameraRouteTest, SourceSwitchCancelsOnAChangeAndAsksForTheFolderEachTime) {
  Start({});
  EXPECT_EQ(Get("0.src").body, "OK");
  EXPECT_TRUE(queue_.cancels.empty());
  EXPECT_FALSE(core_->FolderRequested());
  EXPECT_EQ(Get("1.src").body, "OK");
  EXPECT_EQ(queue_.cancels, std::vector<bool>{false});
  EXPECT_FALSE(core_->CameraSource());
  EXPECT_TRUE(core_->FolderRequested());
  core_->ClearFolderRequest();
  EXPECT_EQ(Get("folder.src").body, "OK");
  EXPECT_EQ(queue_.cancels, std::vector<bool>{false});
  EXPECT_TRUE(core_->FolderRequested());
  core_->ClearFolderRequest();
  EXPECT_EQ(Get("0.src").body, "OK");
  EXPECT_EQ(queue_.cancels, (std::vector<bool>{false, true}));
  EXPECT_TRUE(core_->CameraSource());
  EXPECT_FALSE(core_->FolderRequested());
}

TEST_F(CameraRouteTest, DeletingCapturesOnTheCameraAndInTheLocalFolder) {
  Start({{"/get_session", Ok("5")}, {"/set_time", Ok()}, {"/del_file", Ok()}});
  ASSERT_EQ(Get("session.con").body, "OK");
  Requests();
  // The second item is no capture name (a letter among the digits).
  EXPECT_EQ(Get("2024-05-17_10.20.30;2024-05-17_10.2x.31;2024-05-17_10.20.32.del").body, "OK");
  EXPECT_EQ(Requests(), (Strings{"/del_file?session=5&filename=2024-05-17_10.20.30",
                                 "/del_file?session=5&filename=2024-05-17_10.20.32"}));
  camera_->SetCommand("/del_file", {404, "NOT FOUND", "Invalid session"});
  const auto failed = Get("2024-05-17_10.20.30.del");
  EXPECT_EQ(failed.body, "Invalid session");
  EXPECT_EQ(failed.status, 404);

  // Local: the folder's files go, the camera is not asked.
  const std::string folder = root_ + "captures/";
  core_->SetCaptureFolder(root_ + "captures");
  for (const char* name : {"2024-05-17_10.20.30", "2024-05-17_10.20.31"}) std::ofstream(folder + name + ".ori") << "x";
  Get("1.src");
  Requests();
  EXPECT_EQ(Get("2024-05-17_10.20.30.del").body, "OK");
  EXPECT_FALSE(std::filesystem::exists(folder + "2024-05-17_10.20.30.ori"));
  EXPECT_TRUE(std::filesystem::exists(folder + "2024-05-17_10.20.31.ori"));
  const auto missing = Get("2024-05-17_10.20.30;2024-05-17_10.20.31.del");
  EXPECT_EQ(missing.body, "File not found");
  EXPECT_EQ(missing.status, 404);
  EXPECT_FALSE(std::filesystem::exists(folder + "2024-05-17_10.20.31.ori"));
  EXPECT_TRUE(Requests().empty());
}

// The camera cannot be reached: the link's text with 404.
TEST_F(CameraRouteTest, UnreachableCameraAnswersTheLinksText) {
  FakeCameraConfig config;
  config.fault = FakeCameraConfig::Fault::kNeverAccept;
  config.lifetimeMs = 20000;
  camera_ = std::make_unique<FakeCamera>(config);
  ASSERT_TRUE(camera_->Start());
  Start({}, camera_->Address());
  for (const char* name : {"x.sht", "x.inf", "1_2_3_4_5_6_7_8_9_10_11_12_13_14.cap"}) {
    const auto r = Get(name);
    EXPECT_EQ(r.body, "ERROR connect() Timeout") << name;
    EXPECT_EQ(r.status, 404) << name;
  }
  EXPECT_EQ(Get("session.con").body, "Can not get session");
  // Without a session the list first fetches one.
  const auto list = Get("get_list_0_0.txt");
  EXPECT_EQ(list.body, "Can not connect camera");
  EXPECT_EQ(list.status, 404);
}

// A camera that resets the connection, one that never answers, or no camera
// on the port.
TEST_F(CameraRouteTest, RefusingCameraAnswersTheLinksText) {
  FakeCameraConfig config;
  config.fault = FakeCameraConfig::Fault::kResetUnread;
  camera_ = std::make_unique<FakeCamera>(config);
  ASSERT_TRUE(camera_->Start());
  Start({}, camera_->Address());
  const auto reset = Get("x.inf");
  EXPECT_EQ(reset.body, "ERROR recv Header");
  EXPECT_EQ(reset.status, 404);
  NativeServerCore::DestroyInstance();
  camera_->Stop();
  config.fault = FakeCameraConfig::Fault::kSilent;
  camera_ = std::make_unique<FakeCamera>(config);
  ASSERT_TRUE(camera_->Start());
  Start({}, camera_->Address());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Get("x.stp").body, "ERROR recv Header");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  NativeServerCore::DestroyInstance();
  camera_->Stop();
  Start({}, camera_->Address());  // nothing listens there now
  const auto closed = Get("x.sht");
  EXPECT_TRUE(closed.body == "ERROR connect()" || closed.body == "ERROR connect() getsockopt") << closed.body;
  EXPECT_EQ(closed.status, 404);
}

}  // namespace
