// The control thread's tables and services: battery level, time tables,
// the packed capture request, status lines, GPS and compass, temperatures.
#include <unistd.h>

#include "camera/TorvHandleControl.h"
#include "camera/TorvStartup.h"
#include "camera/TorvStatusLine.h"
#include "camera/fpga_ctrl_services.h"
#include "camera/tests/BoardFixture.h"

namespace {

// Most cases sit on both sides of a jump in the level, such as 29 and 30 (19 and 21) or 59 and 60
// (99 and 100).
TEST(ControlTables, BatteryLevelAtEachRangeEdge) {
  auto c = std::make_unique<TagControlSignals>();
  TorvInitControlSignals(c.get());
  EXPECT_EQ(TorvGetBatteryLevel(c.get()), -1);  // fewer than 64 samples
  const std::pair<int, int> cases[] = {{0, 0},   {13, 4},  {14, 4},  {29, 19}, {30, 21},  {44, 59},
                                       {45, 62}, {52, 80}, {53, 82}, {59, 99}, {60, 100}, {63, 100}};
  c->batVoltageValIdx = 64;
  for (const auto& vc : cases) {
    // TorvInitControlSignals leaves 127 in each slot, which would win as the highest sample if the
    // slots were not cleared.
    for (uint8_t& v : c->batVoltageVal) v = 0;
    c->batVoltageVal[17] = static_cast<uint8_t>(vc.first);  // the highest sample counts
    EXPECT_EQ(TorvGetBatteryVoltageVal(c.get()), vc.first);
    EXPECT_EQ(TorvGetBatteryLevel(c.get()), vc.second) << vc.first;
  }
  // Slot 17 still holds 63 from the last case, so the 0 comes from the sample count alone.
  c->batVoltageValIdx = 63;
  EXPECT_EQ(TorvGetBatteryVoltageVal(c.get()), 0);
}

TEST(ControlTables, CountdownPowerOffAndTimeLapse) {
  const uint32_t countdown[] = {0, 1000, 2000, 5000, 10000, 15000, 20000, 30000};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(TorvCountdownMs(i), countdown[i]);
  const uint32_t off[] = {0, 300000, 600000, 900000, 1200000, 1800000};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(TorvShutdownMs(i), off[i]);
  // The first argument picks the list: for index 1, a 2 gives 30 s and a 4 gives 15 s. Index 0
  // stands for no series, so the loop starts at 1.
  const uint32_t lapse2[] = {30000, 45000, 60000, 90000, 120000, 180000, 240000};
  const uint32_t lapseOther[] = {15000, 20000, 30000, 45000, 60000, 90000, 120000};
  for (int i = 1; i <= 7; ++i) {
    EXPECT_EQ(TorvTimeLapseMs(2, i), lapse2[i - 1]);
    EXPECT_EQ(TorvTimeLapseMs(4, i), lapseOther[i - 1]);  // lens type above 10
  }
}

// The word holds the strobe from bit 28, the delay from bit 24, the capture mode from bit 16, the
// compensation plus 128 from bit 8 and the ISO mode in the lowest bits. In the first case 200 -
// 128 = 72 is clamped to 16 and delay 9 to 8. 98305 is 0x18001: capture mode 1, compensation 0x80
// - 128 = 0, ISO mode 1.
TEST(ControlTables, RemoteCaptureRequestUnpackingAndClamps) {
  struct Case {
    uint32_t cmd;
    int strobe, delay, capture, ev, iso;
  } cases[] = {
      {(3u << 28) | (9u << 24) | (7u << 16) | (200u << 8) | 3u, 3, 8, 7, 16, 3},  // delay and compensation clamped
      {(1u << 28) | (2u << 24) | (2u << 16) | (100u << 8) | 1u, 1, 2, 2, -16, 1},
      {(15u << 24) | (128u << 8), 0, 8, 0, 0, 0},
      {98305, 0, 0, 1, 0, 1},                                               // the HTTP side's fixed request
      {(4u << 28) | (0xFu << 16) | (0x80u << 8) | 4u, 0, 0, 7, 0, 0},      // fields keep to their bits
  };
  for (const Case& k : cases) {
    auto c = std::make_unique<TagControlSignals>();
    TorvInitControlSignals(c.get());
    c->remoteCapCmd = k.cmd;
    TorvUnpackRemoteCap(c.get());
    // Unpacking clears the word, so one request is not taken twice.
    EXPECT_EQ(c->remoteCapCmd, 0u);
    EXPECT_EQ(c->strobeMode, k.strobe) << std::hex << k.cmd;
    EXPECT_EQ(c->delayMode, k.delay) << std::hex << k.cmd;
    EXPECT_EQ(c->captureMode, k.capture) << std::hex << k.cmd;
    EXPECT_EQ(c->evCompVal, k.ev) << std::hex << k.cmd;
    EXPECT_EQ(c->isoMode, k.iso) << std::hex << k.cmd;
  }
}

// A line is 19 characters: "X" and the wireless id, ten characters of text, a space, the first
// number in two digits, a space, the second number and a closing 0. Ready carries its flag as the
// tenth character of the text.
TEST(ControlTables, StatusLines) {
  auto c = std::make_unique<TagControlSignals>();
  TorvInitControlSignals(c.get());
  c->wirelessId = 3;
  // Ten characters and the terminating null.
  std::memcpy(c->oriInfo, "102030 Y N", 11);
  char line[20];
  const std::pair<TorvStatus, const char*> cases[] = {
      {TorvStatus::Capture, "X3Capture    05 990"}, {TorvStatus::Save, "X3Save       05 990"},
      {TorvStatus::Saved, "X3102030 Y N 05 990"},   {TorvStatus::Error, "X3Error      05 990"},
      {TorvStatus::DiskFull, "X3Disk Full  05 990"}, {TorvStatus::Ready, "X3Ready    Y 05 990"}};
  for (const auto& k : cases) {
    EXPECT_EQ(TorvFormatStatus(line, c.get(), k.first, 5, 99, 'Y'), 19);
    EXPECT_STREQ(line, k.second);
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  TorvSendStatus(c.get(), TorvStatus::Error, 5, 99);  // serialFd -1: nothing
  c->serialFd = fds[1];
  TorvSendStatus(c.get(), TorvStatus::Capture, 5, 99);
  // With the write end closed, the read below returns 0 instead of blocking if nothing was sent.
  // Its 19 bytes also show that the call without a port left nothing behind.
  close(fds[1]);
  char got[64] = {};
  EXPECT_EQ(read(fds[0], got, sizeof got), 19);
  EXPECT_STREQ(got, "X3Capture    05 990");
  close(fds[0]);
}

// The last seven digits of the input are minutes times 100,000 and become ten-millionths of a
// degree by a factor of 5/3. So 22 degrees and 3000000 (30 minutes) give 22 and 5000000, that is
// 22.5 degrees. Fractions are cut toward zero: 5999999 gives 9999998, and -1 stays -1.
TEST(ControlTables, GpsDegreesAndMinutes) {
  const std::pair<int32_t, int32_t> cases[] = {{223000000, 225000000}, {-223000000, -225000000},
                                               {1135999999, 1139999998}, {5999999, 9999998},
                                               {0, 0},                   {-1, -1}};
  for (const auto& k : cases) EXPECT_EQ(TorvGpsToDegrees(k.first), k.second) << k.first;
}

TEST(ControlTables, CompassHeadingWithAndWithoutTilt) {
  struct Case {
    int16_t x, y, z;
    // Tilts are in units of 1e-8 rad, the heading in hundredths of a degree from -18000 to 18000.
    // For 0.5 rad of tiltX, x becomes 7000 * (cos 0.5 + sin 0.5), about 9499, and atan2(7000,
    // 9499) is 36.387 degrees, cut to 3638.
    int32_t tiltX, tiltY, heading;
  } cases[] = {{7000, 0, 0, 0, 0, 0},          {0, 7000, 0, 0, 0, 9000},       {-7000, 0, 0, 0, 0, 18000},
               {0, -7000, 0, 0, 0, -9000},     {7000, 7000, 0, 0, 0, 4500},    {-7000, -1, 0, 0, 0, -17999},
               {7000, 7000, 7000, 50000000, 0, 3638}, {7000, 7000, 7000, 0, 50000000, 2171},
               {3000, -2000, 5000, -30000000, 20000000, -6253}};
  for (const Case& k : cases)
    EXPECT_EQ(TorvCompassHeading(k.x, k.y, k.z, k.tiltX, k.tiltY), k.heading) << k.x << " " << k.y << " " << k.z;
}

// Open starts the board with the options set so far, so a test calls Set before it. The pointer it
// returns belongs to sigs_ and ends with the next Open or the test.
class FpgaServicesTest : public BoardTest {
protected:
  TagControlSignals* Open() {
    StartBoard();
    sigs_ = std::make_unique<TagControlSignals>();
    TorvInitControlSignals(sigs_.get());
    // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
    EXPECT_EQ(TorvDeviceOpen(sigs_.get()), 0);
    return sigs_.get();
  }
  std::unique_ptr<TagControlSignals> sigs_;
};

TEST_F(FpgaServicesTest, GpsAndCompassThroughThePseudoRegisters) {
  Set("gps_latitude", "223000000");
  Set("gps_longitude", "1135999999");
  Set("compass_xyz", "7000 7000 0");
  TagControlSignals* c = Open();
  EXPECT_EQ(TorvGetGpsState(c), -1);  // no USB-serial dongle
  c->usbMode = kTorvUsbSerial;
  EXPECT_EQ(TorvGetGpsState(c), 1);
  EXPECT_EQ(c->latitude, 225000000);
  EXPECT_EQ(c->longitude, 1139999998);
  EXPECT_EQ(c->compassValue, 4500);
  EXPECT_EQ(c->gpsState, 1);
  EXPECT_TRUE(LogHas("Read GPS: longitude:1139999998, latitude:225000000, compassValX:7000, compassValY:7000, "
                     "compassValZ:0, compassValue:4500\n"))
      << Log();
  EXPECT_TRUE(Fpga().Suspended());  // back in standby

  // A status register that does not read 0 fails the calibration; the
  // strobe still goes out.
  Fpga().ClearRecords();
  // The status read meets the GPS latitude set above, which is not 0, hence -2.
  EXPECT_EQ(TorvCompassCalibrate(1), -2);
  bool strobe = false;
  // h and m form the register address and l is the value, so this looks for 255 written to 0xFF0E.
  for (const board::FpgaFrame& f : Fpga().Frames())
    if (f.code == 0xF0 && f.h == 0xFF && f.m == 0x0E && f.l == 255) strobe = true;
  EXPECT_TRUE(strobe);
}

TEST_F(FpgaServicesTest, CompassCalibrationAndNoFix) {
  TagControlSignals* c = Open();
  c->usbMode = kTorvUsbSerial;
  // No GPS values are set in this test, so the status register reads 0 and both calls succeed.
  EXPECT_EQ(TorvCompassCalibrate(1), 0);
  EXPECT_EQ(TorvCompassCalibrate(0), 0);
  EXPECT_EQ(Fpga().SensorReg(0, 0, 0xFF0E), 255);
  EXPECT_EQ(Fpga().SensorReg(0, 0, 0xFF0F), 255);
  // 0 means that the dongle is there but has no fix, unlike the -1 for no dongle.
  EXPECT_EQ(TorvGetGpsState(c), 0);
}

TEST_F(FpgaServicesTest, TemperaturesOfEveryCamera) {
  Set("sensor_temperature", "30");
  TagControlSignals* c = Open();
  ReadCameraTemperature(c);
  // Camera n sits at layer 0 position n (0..8), layer 1 position n - 9
  // (9..15), layer 2 position n - 16 (16..23), layer 1 position 7 (24).
  for (int camera = 0; camera < 25; ++camera) {
    const int layer = camera < 9 ? 0 : camera < 16 || camera == 24 ? 1 : 2;
    const int position = camera == 24 ? 7 : camera - (layer == 0 ? 0 : layer == 1 ? 9 : 16);
    // The model adds 10 for each layer and 1 for each position: camera 12 is layer 1 position 3,
    // so 30 + 10 + 3 = 43.
    EXPECT_EQ(c->camTemp[camera], 30 + 10 * layer + position) << camera;
  }
  EXPECT_TRUE(Fpga().Suspended());
  EXPECT_FALSE(Fpga().SensorsRunning());

  // A FPGA that never gets ready leaves the values as they were.
  Set("fpga_fault", "never_ready");
  StartBoard();
  // Puts 127 back into the temperatures, so a 127 afterwards shows that the failed read stored
  // nothing.
  TorvInitControlSignals(c);
  ReadCameraTemperature(c);
  EXPECT_EQ(c->camTemp[0], 127);
  EXPECT_TRUE(LogHas("TorvFpgaAwake error"));
}

}  // namespace
