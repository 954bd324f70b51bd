// Opening the camera's hardware: the FPGA start-up sequence, its faults, the
// sensor identity check, the lens-type table patch and the sensor tables.
#include <cstring>
#include <memory>

#include "camera/TorvControlSignals.h"
#include "camera/fpga_ctrl_services.h"
#include "camera/tests/BoardFixture.h"
#include "platform/TorvSys.h"

namespace {

// Open builds fresh signals and hands back the result of TorvDeviceOpen. StartBoard has to run
// first, and a reference from Sigs() does not survive another Open.
class DeviceOpenTest : public BoardTest {
protected:
  int Open() {
    sigs_ = std::make_unique<TagControlSignals>();
    TorvInitControlSignals(sigs_.get());
    return TorvDeviceOpen(sigs_.get());
  }
  TagControlSignals& Sigs() { return *sigs_; }

  // The FPGA lines, configuration transfers and command frames of the event
  // log, in order (status reads left out).
  std::vector<std::string> Trace() {
    // None of the prefixes begins another one, so a line is taken at most once and the order of
    // the log is kept.
    std::vector<std::string> out;
    for (const std::string& l : Sim().Events().Lines()) {
      for (const char* p : {"SUSPEND", "PROGRAM_B", "FPGA_RESET", "CONFIG", "FRAME"})
        if (l.compare(0, std::strlen(p), p) == 0) out.push_back(l);
    }
    return out;
  }

private:
  std::unique_ptr<TagControlSignals> sigs_;
};

// The frame of one sensor register read: 0xF2 is the read code, 0x30 and reg are the two halves of
// the address, and the value byte is 0. For "0x0B" the address is 0x300B.
std::string IdentityRead(int layer, int cam, const char* reg) {
  return "FRAME " + std::to_string(layer) + " " + std::to_string(cam) + " 0xF2 0x30 " + reg + " 0x00";
}

// Compares the whole order of line changes, transfers and frames with a fixed list, so an added,
// dropped or moved step fails the test. The two transfers carry 524288 + 173852 = 698140 words of
// 16 bits. A successful open ends in standby, so tests that need running sensors call
// TorvFpgaAwake afterwards.
TEST_F(DeviceOpenTest, FreshBoardStartsInThePartsOrder) {
  StartBoard();
  ASSERT_EQ(Open(), 0) << Log();
  EXPECT_EQ(Sigs().stcSpiMode, 1);
  EXPECT_EQ(LogCount("error"), 0) << Log();

  std::vector<std::string> expected = {
      // TorvGpioInit: outputs turned on, then driven high
      "PROGRAM_B 0", "SUSPEND 0", "PROGRAM_B 1", "SUSPEND 1",
      // TorvFpgaInit: out of suspend, PROGRAM_B pulse, the image in two transfers
      "SUSPEND 0", "PROGRAM_B 0", "PROGRAM_B 1", "CONFIG 524288 words", "CONFIG 173852 words",
      // INIT_B line back to output (as reset), reset pulse, sensors running
      "FPGA_RESET 0", "FPGA_RESET 0", "FPGA_RESET 1", "FRAME 3 0 0xE5 0x00 0x00 0x00"};
  // The identity check runs from layer 2 down to layer 0, with 8, 8 and 9 cameras and two
  // registers each, which makes 50 frames.
  for (int layer = 2; layer >= 0; --layer)
    for (int cam = 0; cam < (layer == 0 ? 9 : 8); ++cam) {
      expected.push_back(IdentityRead(layer, cam, "0x0B"));
      expected.push_back(IdentityRead(layer, cam, "0x0C"));
    }
  // Standby: FPGA reset pulse, sensors held in reset twice, suspend.
  for (const char* s : {"FPGA_RESET 0", "FPGA_RESET 1", "FRAME 3 0 0xE6 0x00 0x00 0x00",
                        "FRAME 3 0 0xE6 0x00 0x00 0x00", "SUSPEND 1"})
    expected.push_back(s);
  EXPECT_EQ(Trace(), expected);

  EXPECT_EQ(Sim().Registers().Value(0x12010040), 20u);
  for (uint64_t a : {0x1204007Cu, 0x12040080u, 0x12040084u, 0x12040088u}) EXPECT_EQ(Sim().Registers().Value(a), 1u);
  EXPECT_EQ(Sim().Registers().Value(0x120408F4), 0x130u);
  EXPECT_TRUE(Fpga().Configured());
  EXPECT_TRUE(Fpga().Suspended());
  EXPECT_FALSE(Fpga().SensorsRunning());
  // However often its registers are used, a page is mapped once and the mapping is kept.
  EXPECT_EQ(Sim().Registers().MostMapsOfAnyPage(), 1);
}

// The result names the step that failed: -1 the capture folder, -2 the SPI device, -3 the FPGA
// start-up, -4 the calibration file. The log texts of a case run from the innermost function that
// noticed the fault to the outermost one that passed it on.
TEST_F(DeviceOpenTest, EachFaultGivesItsCode) {
  struct Case {
    const char* name;
    std::function<void(testsupport::BoardOptions&)> fault;
    int result;
    std::vector<const char*> log;
  } cases[] = {
      {"no USB disk", [](testsupport::BoardOptions& o) { o.usbDisk = false; }, -1, {"mkdir error"}},
      {"no SPI device", [](testsupport::BoardOptions& o) { o.spiDevice = false; }, -2,
       {"Open /dev/spidev0.0 error!", "TorvSpiInit error"}},
      {"SPI mode refused", [](testsupport::BoardOptions& o) { o.settings.push_back({"spi_fail_setup", "mode"}); }, -2,
       {"TorvSpiInit error"}},
      {"INIT_B stuck", [](testsupport::BoardOptions& o) { o.settings.push_back({"fpga_fault", "initb_stuck"}); }, -3,
       {"TorvGpioGetFpgaInitD error", "TorvSpiFpgaConf error", "TorvFpgaInit error"}},
      {"DONE low", [](testsupport::BoardOptions& o) { o.settings.push_back({"fpga_fault", "done_low"}); }, -3,
       {"TorvGpioGetFpgaDone error", "TorvSpiFpgaConf error", "TorvFpgaInit error"}},
      {"transfer fails", [](testsupport::BoardOptions& o) { o.settings.push_back({"spi_fail_from", "1"}); }, -3,
       {"ioctl SPI_IOC_MESSAGE error, bufSize = 1048576", "TorvFpgaInit error"}},
      {"never ready", [](testsupport::BoardOptions& o) { o.settings.push_back({"fpga_fault", "never_ready"}); }, -3,
       {"TorvSpiIsReady error, rlt = 0", "TorvSpiWaitReady error", "TorvFpgaInit error"}},
      {"no calibration file", [](testsupport::BoardOptions& o) { o.conf = testsupport::CalibrationFile::Missing; },
       -4, {"Read CameraConf_800 error"}},
      {"short calibration file", [](testsupport::BoardOptions& o) { o.conf = testsupport::CalibrationFile::Short; },
       -4, {"Read CameraConf_800 error"}},
  };
  for (const Case& c : cases) {
    // The reset keeps the faults of earlier cases from adding up. It also wipes the clock speed,
    // which is therefore set again after it, and the fault goes in last, before StartBoard reads
    // the options.
    Options() = testsupport::BoardOptions();
    Set("clock_speed", "50");
    c.fault(Options());
    StartBoard();
    EXPECT_EQ(Open(), c.result) << c.name;
    for (const char* text : c.log) EXPECT_TRUE(LogHas(text)) << c.name << ": " << text << "\n" << Log();
    if (c.result == -3) {
      EXPECT_TRUE(Fpga().Suspended()) << c.name;  // left in standby
    }
  }
}

TEST_F(DeviceOpenTest, MissingCaptureFolderBlinksThreeTimes) {
  Options().usbDisk = false;
  StartBoard();
  ASSERT_EQ(Open(), -1);
  std::vector<std::string> buzzer = Sim().Events().Lines("BUZZER");
  // Must be fatal: with fewer than six lines, end() - 6 below would point before the start of the
  // vector.
  ASSERT_GE(buzzer.size(), 6u);
  // Only the last six lines belong to the blinks; whatever set the buzzer earlier is dropped.
  buzzer.erase(buzzer.begin(), buzzer.end() - 6);
  EXPECT_EQ(buzzer, (std::vector<std::string>{"BUZZER 0", "BUZZER 1", "BUZZER 0", "BUZZER 1", "BUZZER 0", "BUZZER 1"}));
  EXPECT_EQ(g_torvSpiFd, -1);  // nothing further was opened
}

// The fault "1:3" hits layer 1, camera 3. Each of its two identity registers is read, logged as
// wrong, read once more and logged again, which gives the four lines counted below. The open still
// returns 0.
TEST_F(DeviceOpenTest, WrongIdentityIsLoggedAndStartUpGoesOn) {
  Set("fpga_wrong_id", "1:3");
  StartBoard();
  ASSERT_EQ(Open(), 0);
  EXPECT_EQ(LogCount("TorvSpiCciRead 0x300B(0x88) error, layIdx = 1, camIdx = 3, readReg = 0\n"), 1) << Log();
  EXPECT_EQ(LogCount("TorvSpiCciRead 0x300B(0x88) error again, layIdx = 1, camIdx = 3, readReg = 0\n"), 1);
  EXPECT_EQ(LogCount("TorvSpiCciRead 0x300C(0x65) error, layIdx = 1, camIdx = 3, readReg = 0\n"), 1);
  EXPECT_EQ(LogCount("TorvSpiCciRead 0x300C(0x65) error again, layIdx = 1, camIdx = 3, readReg = 0\n"), 1);
  EXPECT_EQ(LogCount("TorvSpiCciRead"), 4);
  EXPECT_EQ(Sim().Events().Lines(IdentityRead(1, 3, "0x0B")).size(), 2u);  // read once more after the error
  // A neighbour with the right identity is read just once.
  EXPECT_EQ(Sim().Events().Lines(IdentityRead(1, 4, "0x0B")).size(), 1u);
}

TEST_F(DeviceOpenTest, LensTypeChangesExactlyFourEntries) {
  uint32_t stock[kReg20TableBSize];
  // The patch changes the global table in place, so the copy has to be taken before the first
  // Open. For the same reason the types that change nothing, 10 and 11, come before 12 and 13.
  std::memcpy(stock, reg20TableB, sizeof stock);
  for (int lensType : {10, 11, 12, 13}) {
    Options().lensType = lensType;
    StartBoard();
    ASSERT_EQ(Open(), 0) << lensType;
    std::vector<int> changed;
    for (int i = 0; i < kReg20TableBSize; ++i)
      if (reg20TableB[i] != stock[i]) changed.push_back(i);
    if (lensType < 12) {
      EXPECT_TRUE(changed.empty()) << lensType;
    } else {
      EXPECT_EQ(changed, (std::vector<int>{85, 86, 89, 90})) << lensType;
      // An entry is a 16-bit register address followed by its value: 0x50181D writes 0x1D to
      // 0x5018.
      EXPECT_EQ(reg20TableB[85], 0x50181Du);
      EXPECT_EQ(reg20TableB[86], 0x50197Bu);
      EXPECT_EQ(reg20TableB[89], 0x501C14u);
      EXPECT_EQ(reg20TableB[90], 0x501DE5u);
    }
  }
}

// Checks the table writes twice: as the frames that were sent, in order, and as the values that
// then stand in each camera's registers.
TEST_F(DeviceOpenTest, SensorTablesOnEveryCamera) {
  StartBoard();
  ASSERT_EQ(Open(), 0);
  // Open leaves the FPGA in standby, where TorvInitAllCameras would fail as it does at the end of
  // this test.
  ASSERT_EQ(TorvFpgaAwake(), 0);
  Fpga().ClearRecords();
  ASSERT_EQ(TorvInitAllCameras(), 0);

  std::vector<board::FpgaFrame> writes;
  for (const auto& f : Fpga().Frames())
    if (!f.read) writes.push_back(f);
  // 355 writes: 14 + 238 + 101 = 353 table entries and two more for layer 0.
  ASSERT_EQ(writes.size(), 14u + 238u + 101u + 2u);
  std::vector<uint32_t> entries(reg28Table, reg28Table + kReg28TableSize);
  entries.insert(entries.end(), reg20TableA, reg20TableA + kReg20TableASize);
  entries.insert(entries.end(), reg20TableB, reg20TableB + kReg20TableBSize);
  for (size_t i = 0; i < entries.size(); ++i) {
    const board::FpgaFrame& f = writes[i];
    // Layer 3 with camera 15 addresses all cameras at once, so each entry is sent a single time.
    ASSERT_TRUE(f.layer == 3 && f.camera == 15 && f.code == 0xF0) << i;
    ASSERT_EQ(static_cast<uint32_t>(f.h << 16 | f.m << 8 | f.l), entries[i]) << i;
  }
  // Camera 15 of layer 0 means all cameras of that layer. These two writes account for the
  // differences checked below: 0x3820 and 0x3821 have the bits 0x06 set on layer 0 and not on the
  // others.
  for (size_t i = entries.size(); i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].layer, 0);
    EXPECT_EQ(writes[i].camera, 15);
  }
  EXPECT_EQ(Fpga().Frames().front().code, 0x40);  // ready before the tables
  EXPECT_EQ(Fpga().Frames().back().code, 0x40);   // and after

  for (int layer = 0; layer < 3; ++layer)
    for (int cam = 0; cam < board::FpgaModel::Cameras(layer); ++cam) {
      EXPECT_EQ(Fpga().SensorReg(layer, cam, 0x3820), layer == 0 ? 0x06 : 0x00) << layer << "/" << cam;
      EXPECT_EQ(Fpga().SensorReg(layer, cam, 0x3821), layer == 0 ? 0x46 : 0x40) << layer << "/" << cam;
      EXPECT_EQ(Fpga().SensorReg(layer, cam, 0x380C), 0x07);
      EXPECT_EQ(Fpga().SensorReg(layer, cam, 0x4000), 0xF3);
    }
  EXPECT_EQ(Sim().Registers().MostMapsOfAnyPage(), 1);

  // Suspended FPGA: not ready, no table written, standby again.
  TorvFpgaStandby();
  Fpga().ClearRecords();
  // The failed call must leave the FPGA suspended, as it found it.
  EXPECT_EQ(TorvInitAllCameras(), -1);
  EXPECT_TRUE(LogHas("TorvSpiWaitReady error\n"));
  for (const auto& f : Fpga().Frames()) EXPECT_NE(f.code, 0xF0);
  EXPECT_TRUE(Fpga().Suspended());
}

TEST_F(DeviceOpenTest, AwakeAndStandbySequences) {
  StartBoard();
  ASSERT_EQ(Open(), 0);
  // Drops the events of the open, so that the trace holds the wake-up alone.
  Sim().Events().Clear();
  ASSERT_EQ(TorvFpgaAwake(), 0);
  // The reset pulse comes after the suspend line is released, and the sensors are started by 0xE5
  // only then. Standby goes the other way: 0xE6 stops the sensors before the FPGA is suspended, as
  // it takes no frames afterwards.
  EXPECT_EQ(Trace(), (std::vector<std::string>{"SUSPEND 0", "FPGA_RESET 0", "FPGA_RESET 1",
                                               "FRAME 3 0 0xE5 0x00 0x00 0x00", "FRAME 3 0 0x14 0x00 0x01 0x00"}));
  EXPECT_TRUE(Fpga().SensorsRunning());
  Sim().Events().Clear();
  TorvFpgaStandby();
  EXPECT_EQ(Trace(), (std::vector<std::string>{"FPGA_RESET 0", "FPGA_RESET 1", "FRAME 3 0 0xE6 0x00 0x00 0x00",
                                               "FRAME 3 0 0xE6 0x00 0x00 0x00", "SUSPEND 1"}));
  EXPECT_EQ(TorvFpgaAwake(), 0);
  // Changed on the running board without a new StartBoard, so the same wake-up that has just
  // worked now gives -2.
  Sim().Settings().fpgaFault = board::FpgaFault::NeverReady;
  EXPECT_EQ(TorvFpgaAwake(), -2);
}

// The FPGA loses its configuration with the power, so both transfers have to follow the power
// cycle.
TEST_F(DeviceOpenTest, ReInitCyclesPowerAndConfiguresAgain) {
  StartBoard();
  ASSERT_EQ(Open(), 0);
  Sim().Events().Clear();
  TorvFpgaReInit();
  const std::vector<std::string> power = Sim().Events().Lines("POWER_EN");
  EXPECT_EQ(power, (std::vector<std::string>{"POWER_EN 0", "POWER_EN 1"}));
  EXPECT_EQ(Sim().Events().Lines("CONFIG").size(), 2u);
  EXPECT_TRUE(Fpga().Configured());
  TorvDeviceClose();
  EXPECT_EQ(g_torvSpiFd, -1);
  EXPECT_TRUE(Fpga().Suspended());
}

// Without "/dev/mem", or without a mapping, every register reads 0 and writes
// are dropped; the failure is logged once.
TEST_F(DeviceOpenTest, NoMemoryDevice) {
  Options().memDevice = false;
  StartBoard();
  // Starts at 5 so that the 0 expected below must have been stored by himm.
  uint32_t v = 5;
  EXPECT_EQ(himm(0, 0x12146008, &v), 0);
  EXPECT_EQ(v, 0u);
  TorvGpioInit();
  EXPECT_EQ(TorvGpioGetFpgaInitD(), 0);
  // himm and the GPIO calls each needed the device, yet the error stands in the log once.
  EXPECT_EQ(LogCount("Open /dev/mem error!"), 1);
  EXPECT_TRUE(Sim().Events().Lines("LED0").empty());

  // The device opens but a page cannot be mapped: the same, logged once.
  Options().memDevice = true;
  Set("mem_map_fail", "1");
  StartBoard();
  v = 5;
  EXPECT_EQ(himm(0, 0x12146008, &v), 0);
  EXPECT_EQ(v, 0u);
  TorvGpioInit();
  EXPECT_EQ(LogCount("mmap error"), 1) << Log();
  // No mapping succeeded, and the calls still returned without touching a register.
  EXPECT_EQ(Sim().Registers().MapCalls(), 0);
  EXPECT_TRUE(Sim().Events().Lines("LED0").empty());
}

TEST_F(DeviceOpenTest, StorageFiguresAndLed) {
  Set("storage_total_kb", "30000000");
  StartBoard();
  TorvGpioInit();
  auto sigs = std::make_unique<TagControlSignals>();
  TorvInitControlSignals(sigs.get());
  struct Case {
    int64_t freeKb;
    int b, g, r;
  } cases[] = {{0, 0, 0, 1},        {1310719, 0, 0, 1}, {1310720, 0, 1, 1}, {2621439, 0, 1, 1},
               {2621440, 0, 1, 0},  {6553599, 0, 1, 0}, {6553600, 1, 1, 0}, {13107199, 1, 1, 0},
               {13107200, 1, 0, 0}, {25000000, 1, 0, 0}};
  for (const Case& c : cases) {
    // The setting is changed on the live board, so the next storage query sees it without a
    // restart.
    Sim().Settings().storageFreeKb = c.freeKb;
    for (int mcu = 1; mcu >= 0; --mcu) {
      // The flag picks the way out: 1 sends the colour to the MCU, 0 puts it on the GPIO lines.
      sigs->stcSpiMode = static_cast<uint8_t>(mcu);
      Sim().Events().Clear();
      TorvUpdateStorageLED(sigs.get());
      // Packs the three colours into one number, so that one comparison covers them: blue with
      // green is 4 + 2 = 6.
      EXPECT_EQ(sigs->ledCtrl0B * 4 + sigs->ledCtrl0G * 2 + sigs->ledCtrl0R, c.b * 4 + c.g * 2 + c.r) << c.freeKb;
      if (mcu) {
        const std::string led =
            "MCU_LED " + std::to_string(c.b) + " " + std::to_string(c.g) + " " + std::to_string(c.r);
        EXPECT_EQ(Sim().Events().Lines("MCU_LED"), std::vector<std::string>{led}) << c.freeKb;
      } else {  // no MCU: the select, data-out and clock lines carry blue, green, red
        EXPECT_EQ(Sim().Registers().Latch(0, 5), c.b != 0) << c.freeKb;
        EXPECT_EQ(Sim().Registers().Latch(0, 6), c.g != 0) << c.freeKb;
        EXPECT_EQ(Sim().Registers().Latch(0, 7), c.r != 0) << c.freeKb;
      }
    }
  }
  uint64_t freeKb = 1, totalKb = 1;
  // Exactly 262144 KB (256 MB) does not count as enough; it takes at least 1 KB more.
  Sim().Settings().storageFreeKb = 262144;
  TorvCheckStorage(&freeKb, &totalKb);
  EXPECT_EQ(freeKb, 262144u);
  EXPECT_EQ(totalKb, 30000000u);
  EXPECT_FALSE(TorvStorageEnough());
  Sim().Settings().storageFreeKb = 262145;
  EXPECT_TRUE(TorvStorageEnough());

  Options().usbDisk = false;
  StartBoard();
  // Both variables still hold the figures from above, so the zeros show that a failed query
  // overwrites them.
  TorvCheckStorage(&freeKb, &totalKb);
  EXPECT_EQ(freeKb, 0u);
  EXPECT_EQ(totalKb, 0u);
  EXPECT_TRUE(LogHas("statfs error"));
}

TEST_F(DeviceOpenTest, ClockFromTheRtc) {
  // 400 days back, far beyond the tolerance of 5 s, so a clock that was not set cannot pass.
  const int64_t offset = -400LL * 86400;
  Set("rtc_offset_s", std::to_string(offset));
  StartBoard();
  ASSERT_EQ(TorvGetRtcTime(), 0);
  struct timeval tv;
  torvsys::GetWallTime(&tv);
  EXPECT_NEAR(static_cast<double>(tv.tv_sec), static_cast<double>(time(nullptr) + offset), 5);

  // The new board starts without the earlier offset, so its clock agrees with the host's again
  // unless the failed call changes it.
  Options().rtcDevice = false;
  StartBoard();
  EXPECT_EQ(TorvGetRtcTime(), -1);
  EXPECT_TRUE(LogHas("open \"/dev/hi_rtc\" error"));
  torvsys::GetWallTime(&tv);
  EXPECT_NEAR(static_cast<double>(tv.tv_sec), static_cast<double>(time(nullptr)), 5);  // not set
}

// After the 400 ms sleep the 32-bit clock has passed 2^32 and stands near 104, below the first
// reading. The unsigned difference t1 - t0 still gives 400, so elapsed time has to be taken as a
// uint32_t difference and not by comparing two readings.
TEST_F(DeviceOpenTest, MillisecondClockWraps) {
  Set("clock_start_ms", "4294967000");  // 296 ms before 2^32
  // Only the sleep moves the clock, so the first reading comes before the
  // wrap however long the board took to start.
  Set("clock_mode", "step");
  StartBoard();
  const uint32_t t0 = TorvGetTime();
  EXPECT_GE(t0, 4294967000u);
  TorvSleepMs(400);
  const uint32_t t1 = TorvGetTime();
  EXPECT_LT(t1, t0);
  EXPECT_GE(t1 - t0, 400u);
}

}  // namespace
