// The motion sensor on its bit-level bus: start-up through our motion kit,
// quaternion to tilt angles, faults.
#include <cmath>

#include "camera/angle_reader.h"
#include "camera/tests/BoardFixture.h"
#include "platform/board/motion/MotionDriver.h"
#include "platform/board/motion/MotionRegisters.h"

namespace {

class MotionTest : public BoardTest {
protected:
  void SetUp() override {
    BoardTest::SetUp();
    Set("clock_mode", "step");
  }
  void StartLines() {
    StartBoard();
    TorvGpioInit();
  }
  board::MotionSensorModel& Sensor() { return Sim().Motion(); }
};

TEST_F(MotionTest, StartUpLoadsTheProcessorAndConfiguresIt) {
  StartLines();
  ASSERT_EQ(TorvInitAngle(), 0) << Log();
  EXPECT_NE(("\n" + Log()).find("\nTorvInitAngle OK\n"), std::string::npos) << Log();  // a line of its own, no prefix
  EXPECT_EQ(Sensor().Orientation(), 172);
  EXPECT_EQ(Sensor().Features(), 0x173);
  EXPECT_EQ(Sensor().FifoRateHz(), 100);
  EXPECT_EQ(Sensor().SampleRateHz(), 100);
  EXPECT_TRUE(Sensor().ProcessorRunning());
  // The whole image was written, kept and is what the kit carries.
  const std::vector<uint8_t>& memory = Sensor().Memory();
  EXPECT_TRUE(std::equal(memory.begin(), memory.begin() + motion::kDmpImageSize, dmp_motion_driver_image()));
  EXPECT_EQ(Sensor().Register(motion::kRegPrgmStart), 0x04);
  EXPECT_EQ(Sensor().Register(motion::kRegPrgmStart + 1), 0x00);

  int32_t x = 7, y = 7;
  ASSERT_EQ(TorvReadAngle(&x, &y), 0);  // quaternion (1, 0, 0, 0)
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
}

TEST_F(MotionTest, SensorThatNeverAcknowledges) {
  Set("motion_fault", "no_ack");
  StartLines();
  uint8_t byte = 0;
  EXPECT_EQ(TorvI2cRead(motion::kRegWhoAmI, 1, &byte), -1);
  EXPECT_EQ(TorvI2cWrite(motion::kRegPwrMgmt1, 1, &byte), -1);
  EXPECT_EQ(TorvInitAngle(), -1);
  EXPECT_TRUE(LogHas(": mpu_init error\n")) << Log();
  EXPECT_FALSE(LogHas("TorvInitAngle OK"));
}

TEST_F(MotionTest, RegisterReadAndWriteOnTheBus) {
  StartLines();
  uint8_t who = 0;
  ASSERT_EQ(TorvI2cRead(motion::kRegWhoAmI, 1, &who), 0);
  EXPECT_EQ(who, 0x68);
  const uint8_t values[3] = {0x09, 0x03, 0x18};  // sample divider, filter, gyro range
  ASSERT_EQ(TorvI2cWrite(motion::kRegSampleRateDiv, 3, values), 0);
  uint8_t back[3] = {};
  ASSERT_EQ(TorvI2cRead(motion::kRegSampleRateDiv, 3, back), 0);
  EXPECT_EQ(std::vector<uint8_t>(back, back + 3), std::vector<uint8_t>(values, values + 3));
  EXPECT_EQ(Sensor().Register(motion::kRegConfig), 0x03);
}

TEST_F(MotionTest, QuaternionToAngles) {
  struct Case {
    double pitch, roll;
  } cases[] = {{0.3, 0}, {0, -0.5}, {-0.2, 0.4}};
  for (const Case& c : cases) {
    // Pitch about y, then roll about x: q = qy(pitch) * qx(roll).
    const double cp = std::cos(c.pitch / 2), sp = std::sin(c.pitch / 2);
    const double cr = std::cos(c.roll / 2), sr = std::sin(c.roll / 2);
    const double q[4] = {cp * cr, cp * sr, sp * cr, -sp * sr};
    long quat[4];
    for (int i = 0; i < 4; ++i) quat[i] = std::lround(q[i] * 1073741824.0);
    int32_t x = 0, y = 0;
    TorvQuatToAngles(quat, &x, &y);
    EXPECT_NEAR(x, c.pitch * 1e8, 20) << c.pitch;
    EXPECT_NEAR(y, c.roll * 1e8, 20) << c.roll;
  }
}

// A pitch of -0.0000000099 rad truncates to 0, not -1: through the FIFO with
// the nearest Q30 quaternion.
TEST_F(MotionTest, TinyPitchTruncatesTowardZero) {
  Set("motion_quat", "1073741824 0 -5 0");  // sin(-0.0000000099 / 2) x 2^30 rounds to -5
  StartLines();
  ASSERT_EQ(TorvInitAngle(), 0);
  int32_t x = 7, y = 7;
  ASSERT_EQ(TorvReadAngle(&x, &y), 0);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
  const long below[4] = {1073741824, 0, -6, 0};  // pitch -0.0000000112: -1
  TorvQuatToAngles(below, &x, &y);
  EXPECT_EQ(x, -1);
}

TEST_F(MotionTest, ShortFifoTenTimesLeavesTheOutputs) {
  Set("motion_fault", "short_fifo");
  StartLines();
  ASSERT_EQ(TorvInitAngle(), 0);
  const uint64_t before = Sim().Clock().ElapsedMs();
  int32_t x = 12345, y = -12345;
  EXPECT_EQ(TorvReadAngle(&x, &y), -1);
  EXPECT_EQ(x, 12345);
  EXPECT_EQ(y, -12345);
  EXPECT_EQ(Sim().Clock().ElapsedMs() - before, 50u);  // ten waits of 5 ms
}

TEST_F(MotionTest, QuaternionOutOfNormIsRejected) {
  Set("motion_quat", "536870912 0 0 0");  // norm 0.25
  StartLines();
  ASSERT_EQ(TorvInitAngle(), 0);
  int32_t x = 1, y = 2;
  EXPECT_EQ(TorvReadAngle(&x, &y), -1);
  EXPECT_EQ(x, 1);
  EXPECT_EQ(y, 2);
}

}  // namespace
