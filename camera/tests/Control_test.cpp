// The control thread against a peer playing the recorder and main: button
// patterns, capture hand-over, time-lapse, quit and automatic power-off.
#include <unistd.h>

#include <fstream>

#include "camera/fpga_ctrl_services.h"
#include "camera/tests/ControlFixture.h"
#include <filesystem>

#include "tests/support/CaptureFixtures.h"

namespace {

using testsupport::ReadWholeFile;

struct ButtonCase {
  int clicks;
  int btnSetting;
};

class ButtonTable : public ControlTest, public ::testing::WithParamInterface<ButtonCase> {};

// 1 to 4 clicks: countdown index 0, 3, 4, 6; hand-held after one click, tripod
// after more. btnSetting 0 resets the capture settings, 1 keeps them, 2 takes
// no capture.
TEST_P(ButtonTable, ClicksChooseCountdownAndIsoMode) {
  const ButtonCase bc = GetParam();
  const uint64_t base = Open();
  TagControlSignals* c = Sigs();
  c->btnSetting = static_cast<uint8_t>(bc.btnSetting);
  c->captureMode = 5;
  c->evCompVal = 3;
  c->strobeMode = 1;
  c->isoMode = 0;
  for (int k = 0; k < bc.clicks; ++k) Press(base + 1000 + 300 * k, 150);
  const uint64_t lastRelease = base + 1000 + 300 * (bc.clicks - 1) + 150;
  StartControl();
  const int index[] = {0, 3, 4, 6};
  const uint32_t countdown = TorvCountdownMs(index[bc.clicks - 1]);
  // Past the pattern's last window; with a capture also past its save.
  if (bc.btnSetting == 2) WaitSim(lastRelease + 1500);
  else WaitAnswered(1, 1000);
  Shutdown();

  if (bc.btnSetting == 2) {
    EXPECT_TRUE(captures_.empty());
    EXPECT_EQ(LogCount(": NeedCapture\n"), 0);
    EXPECT_EQ(c->captureMode, 5);
    return;
  }
  ASSERT_EQ(captures_.size(), 1u);
  EXPECT_EQ(c->delayMode, index[bc.clicks - 1]);
  // The pattern ends one window after the last release; the countdown runs
  // from there to the capture.
  const uint64_t window = bc.clicks == 1 ? 500 : bc.clicks == 4 ? 0 : 800;
  const uint64_t needAt = LastBefore("AD_EN 0", "TEST exposed") - Sim().Settings().clockStartMs;
  EXPECT_GE(needAt - lastRelease, window) << Events();
  EXPECT_LE(needAt - lastRelease, window + 40) << Events();
  const uint64_t startAt =
      countdown == 0 ? needAt : LastBefore("LED0 1", "TEST exposed") - Sim().Settings().clockStartMs;
  EXPECT_GE(startAt - needAt, countdown);
  EXPECT_LT(startAt - needAt, countdown + 200);
  EXPECT_EQ(c->needCapture, 0);
  EXPECT_EQ(c->needSave, 0);
  if (bc.btnSetting == 0) {
    EXPECT_EQ(c->captureMode, 0);
    EXPECT_EQ(c->evCompVal, 0);
    EXPECT_EQ(c->strobeMode, 0);
    EXPECT_EQ(c->isoMode, bc.clicks == 1 ? 0 : 1);
  } else {
    EXPECT_EQ(c->captureMode, 5);
    EXPECT_EQ(c->evCompVal, 3);
    EXPECT_EQ(c->strobeMode, 1);
    EXPECT_EQ(c->isoMode, 0);  // the stored ISO mode, whatever the pattern
  }
}

INSTANTIATE_TEST_SUITE_P(Control, ButtonTable,
                         ::testing::Values(ButtonCase{1, 0}, ButtonCase{2, 0}, ButtonCase{3, 0}, ButtonCase{4, 0},
                                           ButtonCase{1, 1}, ButtonCase{2, 1}, ButtonCase{3, 1}, ButtonCase{4, 1},
                                           ButtonCase{1, 2}, ButtonCase{2, 2}, ButtonCase{3, 2}, ButtonCase{4, 2}));

// A 3 s press quits: "Quit", needQuit 1 until main answers, then the power-off.
// Main that never answers gets the whole 30 s of its tear-down, also when
// the millisecond clock wraps (at 2^32 ms) during the wait.
TEST_F(ControlTest, LongPressQuitsAndCutsThePower) {
  constexpr uint64_t kWrapMs = uint64_t{1} << 32;
  const struct {
    const char* name;
    bool answer;
    uint64_t clockStartMs;  // the board's clock at its start
  } cases[] = {
      {"main answers", true, 10000},
      {"main never answers", false, 10000},
      {"main never answers, the clock wrapping during the wait", false, kWrapMs - 25000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Set("clock_start_ms", std::to_string(c.clockStartMs));
    answerQuit_ = c.answer;
    const uint64_t base = Open();
    const std::string commandsBefore = ReadWholeFile(Root() + "/commands.log");
    Press(base + 1000, 5000);
    StartControl();
    WaitSim(base + 1000);
    ASSERT_TRUE(WaitControlEnd());  // by itself, after the power-off command
    Shutdown();
    EXPECT_EQ(LogCount(": Quit\n"), 1);
    EXPECT_TRUE(captures_.empty());
    const uint64_t quitLed = QuitLedTime();
    const uint64_t off = EventTime("POWER OFF");
    ASSERT_GT(off, 0u);
    EXPECT_GE(quitLed - Sim().Settings().clockStartMs, base + 1000 + 3000) << "quit before the 3 s were up";
    if (c.clockStartMs > kWrapMs - 30000) {
      // The wait starts 1 s after the quit's LED goes off.
      ASSERT_LT(quitLed + 1000, kWrapMs) << "the wait began after the wrap";
      ASSERT_GT(quitLed + 1000 + 30000, kWrapMs) << "the wait ends before the wrap";
    }
    const std::string commands = ReadWholeFile(Root() + "/commands.log").substr(commandsBefore.size());
    if (c.answer) {
      EXPECT_LT(off - quitLed, 1000u + 5000u);
      EXPECT_EQ(commands.find("sync"), std::string::npos);
    } else {
      EXPECT_GE(off - quitLed, 1000u + 30000u);
      EXPECT_LT(off - quitLed, 1000u + 30100u);
      EXPECT_EQ(commands, "sync\n");
    }
  }
}

// A capture handed to the recorder: 2 blinks when exposed, 4 when saved;
// their beeps keep quiet when muted.
TEST_F(ControlTest, SuccessfulCaptureBlinksTwoThenFour) {
  for (uint8_t mute : {0, 1}) {
    Open();
    Sigs()->muteMode = mute;
    Sigs()->remoteCapCmd = (0u << 24) | (128u << 8);
    StartControl();
    WaitAnswered(1, 1000);
    Shutdown();
    ASSERT_EQ(captures_.size(), 1u);
    EXPECT_EQ(LedSteps("TEST exposed", "TEST saved"), 2);
    EXPECT_EQ(LedSteps("TEST saved", "TEST quit"), 4) << Events();
    EXPECT_EQ(Beeps("TEST exposed", "TEST saved"), mute ? 0 : 1);
    EXPECT_EQ(Beeps("TEST saved", "TEST quit"), mute ? 0 : 2);
    EXPECT_EQ(Sigs()->needCapture, 0);
    EXPECT_EQ(Sigs()->needSave, 0);
    EXPECT_TRUE(LogHas(": RemoteCap\n") && LogHas(": NeedCapture\n") && LogHas(": StartCapture\n"));
    captures_.clear();
  }
}

// While the recorder saves, the control thread has the sub-images that the
// raw dump asks for sent; layer and number are clamped to 2 and 53.
TEST_F(ControlTest, SubImagesForTheRawDumpAreClamped) {
  rawLoad_ = 3 << 6 | 60;
  Open();
  Sigs()->remoteCapCmd = 128u << 8;
  StartControl();
  WaitAnswered(1, 1000);
  Shutdown();
  int layer = -1, image = -1;
  Fpga().LastLoad(&layer, &image);
  EXPECT_EQ(layer, 2);
  EXPECT_EQ(image, 53);
  EXPECT_EQ(Sigs()->needSave, 0);
}

TEST_F(ControlTest, FailedCaptureBlinksEightAndLeaves17) {
  outcomes_ = {1};
  Open();
  Sigs()->muteMode = 1;  // the failure sounds all the same
  Sigs()->remoteCapCmd = 128u << 8;
  StartControl();
  WaitAnswered(1, 1000);
  Shutdown();
  ASSERT_EQ(captures_.size(), 1u);
  EXPECT_EQ(LedSteps("TEST exposed", "TEST quit"), 8) << Events();
  EXPECT_EQ(Beeps("TEST exposed", "TEST quit"), 4);
  EXPECT_EQ(Sigs()->needCapture, 17);
  EXPECT_EQ(Sigs()->needSave, 17);
  EXPECT_TRUE(LogHas("Cap error need_capture:1  need_save:255\n")) << Log();
}

// 262,144 KB free is full: 6 blinks, both flags 16, no capture; one KB more
// is enough.
TEST_F(ControlTest, FullDiskTakesNoCapture) {
  for (const char* freeKb : {"262144", "262145"}) {
    Options().settings.push_back({"storage_free_kb", freeKb});
    const uint64_t base = Open();
    StartControl();
    WaitSim(base + 1000);
    Mark("TEST request");
    Sigs()->muteMode = 1;  // a full disk sounds all the same
    Sigs()->timeLapse = 2;
    Sigs()->remoteCapCmd = 128u << 8;
    WaitSim(base + 4000);
    Mark("TEST end");
    WaitSim(Elapsed() + 100);
    if (std::string(freeKb) == "262144") {
      Shutdown();
      EXPECT_TRUE(captures_.empty());
      EXPECT_EQ(LedSteps("TEST request", "TEST end"), 6);
      EXPECT_EQ(Beeps("TEST request", "TEST end"), 3);
      EXPECT_EQ(Sigs()->needCapture, 16);
      EXPECT_EQ(Sigs()->needSave, 16);
      EXPECT_EQ(Sigs()->timeLapse, 0);
      EXPECT_FALSE(LogHas("StartCapture"));
    } else {
      Sigs()->needExitTimeLapse = 255;
      WaitSim(Elapsed() + 3000);
      Shutdown();
      EXPECT_EQ(captures_.size(), 1u);
    }
  }
}

TEST_F(ControlTest, TwoHalfCaptureTakesTheSecondHalfOnlyAfterAGoodFirst) {
  for (int first : {0, 1}) {
    outcomes_ = {first};
    Open();
    Sigs()->remoteCapCmd = (8u << 24) | (128u << 8);
    StartControl();
    // A second half would be asked for 2 s after a good first.
    WaitAnswered(first == 0 ? 2 : 1, 3000);
    Shutdown();
    if (first == 0) {
      ASSERT_EQ(captures_.size(), 2u);
      EXPECT_EQ(captures_[0].twoHalfIdx, 1);
      EXPECT_EQ(captures_[1].twoHalfIdx, 2);
      EXPECT_EQ(Sigs()->needCapture, 0);
    } else {
      EXPECT_EQ(captures_.size(), 1u);
      EXPECT_EQ(LogCount(": NeedCapture\n"), 1);
      EXPECT_EQ(Sigs()->needCapture, 17);
    }
    captures_.clear();
  }
}

// A press during a time-lapse countdown ends the series: no further capture,
// both flags 0.
TEST_F(ControlTest, PressDuringTimeLapseCountdownEndsTheSeries) {
  Open();
  Sigs()->timeLapse = 1;  // 30 s on this camera kind
  Sigs()->remoteCapCmd = 128u << 8;
  // The button is read after each countdown step (a second apart here). The
  // press starts with the next countdown, which is short when the hand-over
  // took most of the series' period.
  std::atomic<uint64_t> pressAt{0};
  afterSave_ = [&](uint64_t savedMs) {
    Press(savedMs + 500, 1500);
    pressAt = savedMs + 500;
  };
  StartControl();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (pressAt == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_NE(pressAt, 0u);
  WaitSim(pressAt + 1500 + 2000 + 1000);
  const bool seriesOver = Sigs()->timeLapse == 0;
  Shutdown();
  EXPECT_TRUE(seriesOver);
  EXPECT_EQ(captures_.size(), 1u);
  EXPECT_EQ(LogCount(": NeedCapture\n"), 2);
  EXPECT_EQ(LogCount(": StartCapture\n"), 1);
  EXPECT_EQ(Sigs()->needCapture, 0);
  EXPECT_EQ(Sigs()->needSave, 0);
  EXPECT_EQ(Sigs()->needExitTimeLapse, 0);
}

// shutdownMode 1: the quit comes 300 s after the last action, also when the
// clock wraps in between.
TEST_F(ControlTest, AutomaticPowerOffAfterFiveMinutes) {
  for (const char* start : {"10000", "4294817296"}) {  // the second wraps 150 s after the start
    Options().settings.push_back({"clock_start_ms", start});
    Options().settings.push_back({"mcu_absent", "255"});
    Options().settings.push_back({"clock_speed", "100000"});
    Open();
    Sigs()->shutdownMode = 1;
    StartControl();
    ASSERT_TRUE(WaitControlEnd());
    Shutdown();
    const uint32_t quitAt = static_cast<uint32_t>(QuitLedTime() - 200);
    EXPECT_EQ(quitAt - Sigs()->actionTime, 300000u) << start;
    EXPECT_EQ(LogCount(": Quit\n"), 1);
  }
}

// The battery's highest sample from 1 to 9 quits; a sample of 0 does not.
TEST_F(ControlTest, LowBatteryQuits) {
  for (int sample : {0, 9}) {
    Options().settings.push_back({"mcu_at", "0 battery " + std::to_string(sample)});
    const uint64_t base = Open();
    StartControl();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (EventTime("POWER OFF") == 0 && Elapsed() < base + 3000 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool quit = LogHas(": Quit\n");
    Shutdown();
    EXPECT_EQ(quit, sample == 9) << sample;
  }
}

TEST_F(ControlTest, BatterySamplesAndCharging) {
  const uint64_t base = Open();
  Sim().AddMcuStep({board::McuScriptStep::Battery, base, 40});
  Sim().AddMcuStep({board::McuScriptStep::Charging, base + 3000, 1});
  Sim().AddMcuStep({board::McuScriptStep::Battery, base + 3000, 55});
  StartControl();
  WaitSim(base + 1000);
  EXPECT_GE(Sigs()->batVoltageValIdx, 64);
  EXPECT_EQ(TorvGetBatteryVoltageVal(Sigs()), 40);
  EXPECT_EQ(Sigs()->batCharging, 0);
  const int before = Sigs()->batVoltageValIdx;
  WaitSim(base + 8500);
  // One sample a second once 64 are held.
  EXPECT_GE(Sigs()->batVoltageValIdx - before, 7);
  EXPECT_LE(Sigs()->batVoltageValIdx - before, 9);
  EXPECT_EQ(TorvGetBatteryVoltageVal(Sigs()), 55);
  EXPECT_EQ(Sigs()->batCharging, 1);
  Shutdown();
}

TEST_F(ControlTest, FormatEmptiesTheDiskAndRecreatesTheCaptureFolder) {
  Options().dcimCaptures = {"2024-05-17_10.20.30"};
  Options().dcimCaptureBytes = 100000;
  Open();
  std::ofstream(Root() + "/mnt/udisk/setting.txt") << "x";
  StartControl();
  WaitSim(Elapsed() + 1000);
  Sigs()->needFormat = 255;
  WaitSim(Elapsed() + 2000);
  Shutdown();
  EXPECT_EQ(Sigs()->needFormat, 0);
  EXPECT_EQ(Sigs()->needUpdate, 0);  // raised by the format, served after it
  EXPECT_EQ(ReadWholeFile(Root() + "/commands.log"),
            "umount /mnt/udisk\nmkdosfs -F 32 /dev/sda1\nmount -t vfat /dev/sda1 /mnt/udisk\n");
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::recursive_directory_iterator(Root() + "/mnt/udisk"))
    left.push_back(e.path().string().substr(Root().size()));
  EXPECT_EQ(left, std::vector<std::string>{"/mnt/udisk/DCIM"});
  EXPECT_EQ(std::string(Sigs()->fileList + 16), "");
}

}  // namespace

namespace {

// The motion sensor settles for 3 s while the thread reads the tilt; then
// the angles count as ready.
TEST_F(ControlTest, TiltSettlesThenIsReady) {
  Set("motion_fault", "none");
  Set("motion_quat", "1069634028 0 -93832568 0");  // pitch -0.175 rad
  const uint64_t base = Open();
  StartControl();
  WaitSim(base + 2000);
  EXPECT_EQ(Sigs()->vertexReady, 0);
  WaitSim(base + 3500);
  EXPECT_EQ(Sigs()->vertexReady, 1);
  Shutdown();
  EXPECT_TRUE(LogHas("TorvInitAngle OK\n"));
  EXPECT_TRUE(LogHas(": vertexReady OK\n"));
  EXPECT_NEAR(Sigs()->vertexX, -17500000, 2000);
  EXPECT_EQ(Sigs()->vertexY, 0);
}

TEST_F(ControlTest, ServesTheRequestFlags) {
  Set("gps_latitude", "223000000");
  const uint64_t base = Open();
  TagControlSignals* c = Sigs();
  c->usbMode = 4;  // USB-serial: GPS and compass are read
  c->wirelessId = 2;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  c->serialFd = fds[1];
  StartControl();
  WaitSim(base + 1000);
  c->needReadTemperature = 1;
  c->needWirelessCamInfo = 255;
  c->needCompassCalibrate = 1;
  WaitSim(base + 6000);
  Shutdown();
  close(fds[1]);
  EXPECT_EQ(c->needReadTemperature, 0);
  EXPECT_EQ(c->camTemp[24], 30 + 10 + 7);
  EXPECT_EQ(c->needWirelessCamInfo, 0);
  EXPECT_EQ(c->latitude, 225000000);
  char line[64] = {};
  EXPECT_EQ(read(fds[0], line, sizeof line), 19);
  close(fds[0]);
  // free 20,000,000 of 31,250,000 KB: 64 %; 50 as the battery sample: 75
  EXPECT_STREQ(line, "X2Ready    Y 64 750");
  EXPECT_EQ(c->needCompassCalibrate, 255);  // the status register read the latitude, not 0
}

}  // namespace
