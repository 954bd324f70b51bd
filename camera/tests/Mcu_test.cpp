// The power and button micro-controller exchange and the buzzer line.
#include <thread>

#include "camera/TorvControlSignals.h"
#include "camera/tests/BoardFixture.h"

namespace {

class McuTest : public BoardTest {
protected:
  // Clearing the events last drops whatever start-up put on the lines, so a test compares only its
  // own traffic. Set Options() before calling this.
  void StartLines() {
    StartBoard();
    TorvGpioInit();
    Sim().Events().Clear();
  }
};

// A reply is a value byte followed by its complement. 0x5A5A yields 0 because 0x5A needs 0xA5
// behind it. 0xF20C yields 0 because 0xF2 needs 0x0D, one bit away. 255 is a valid reply of its
// own, so 0 is the result that marks a refused frame.
TEST_F(McuTest, ReplyCountsOnlyWithItsComplement) {
  struct Case {
    const char* key;
    const char* value;
    int reply;
  } cases[] = {{"mcu_reply", "0x5A", 0x5A},   {"mcu_reply", "255", 255},
               {"mcu_frame", "0x5A5A", 0},    {"mcu_frame", "0xF20C", 0},  // high byte plausible, low byte not its complement
               {"mcu_absent", "0", 0},        {"mcu_absent", "255", 0}};
  for (const Case& c : cases) {
    Options().settings = {{c.key, c.value}};
    StartLines();
    EXPECT_EQ(TorvStcSpiReadWrite(1, 0, 1, 0), c.reply) << c.key << "=" << c.value;
  }
  // The command went out as command byte and complement, most significant bit first.
  Options().settings.clear();
  StartLines();
  TorvStcSpiReadWrite(1, 0, 1, 0);
  // Arguments 1, 0, 1, 0 give the command 0xA0 (bits 7 and 5), and 0x5F is its complement.
  EXPECT_EQ(Sim().Mcu().LastFrame(), 0xA05F);
  EXPECT_EQ(Sim().Events().Lines("MCU_LED"), std::vector<std::string>{"MCU_LED 1 0 1"});
}

// Two threads exchanging at once must not mix their bits on the four lines.
TEST_F(McuTest, ExchangesNeverOverlap) {
  StartLines();
  // Each thread counts in its own element and the sum is read after both joins, so no lock is
  // needed. The threads send different commands, and the fourth argument stays 0 because 1 powers
  // the board off.
  int bad[2] = {0, 0};
  auto run = [&bad](int k) {
    for (int i = 0; i < 150; ++i)
      if (TorvStcSpiReadWrite(static_cast<uint8_t>(k), 1, static_cast<uint8_t>(1 - k), 0) != 0xF2) ++bad[k];
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  EXPECT_EQ(bad[0] + bad[1], 0);
  EXPECT_EQ(Sim().Mcu().Exchanges(), 300);
}

TEST_F(McuTest, MutedBuzzerNeverGoesLow) {
  StartLines();
  // With the second argument 1 the line stays at 1 whatever the first says, so three calls leave a
  // single event. Only the later call with 0, 0 brings it down.
  TorvGpioSetBuzzerOff(0, 1);
  TorvGpioSetBuzzerOff(1, 1);
  TorvGpioSetBuzzerOff(0, 1);
  EXPECT_EQ(Sim().Events().Lines("BUZZER"), std::vector<std::string>{"BUZZER 1"});
  TorvGpioSetBuzzerOff(0, 0);
  EXPECT_EQ(Sim().Events().Lines("BUZZER"), (std::vector<std::string>{"BUZZER 1", "BUZZER 0"}));
}

// Only the reply 0xF2 (242) selects mode 1. A well-formed 255 is logged but leaves mode 0, and an
// absent controller logs 0. Opening the device succeeds in all four cases.
TEST_F(McuTest, StartUpProbeSetsControllerMode) {
  struct Case {
    const char* key;
    const char* value;
    int mode;
    int logged;
  } cases[] = {{"mcu_reply", "0xF2", 1, 242},
               {"mcu_reply", "255", 0, 255},  // answers 255 twice: a line pulled high, no MCU
               {"mcu_absent", "255", 0, 0},
               {"mcu_absent", "0", 0, 0}};
  for (const Case& c : cases) {
    Options().settings = {{"clock_speed", "20"}, {c.key, c.value}};
    StartBoard();
    auto sigs = std::make_unique<TagControlSignals>();
    TorvInitControlSignals(sigs.get());
    ASSERT_EQ(TorvDeviceOpen(sigs.get()), 0) << c.value;
    EXPECT_EQ(sigs->stcSpiMode, c.mode) << c.key << "=" << c.value;
    EXPECT_TRUE(LogHas("TorvStcSpiReadWrite:" + std::to_string(c.logged) + "\n")) << Log();
  }
}

TEST_F(McuTest, PowerOffEndsTheProcess) {
  StartLines();
  // EXPECT_EXIT runs the call in a child process, so this process's own event list never sees it.
  // The events file on disk is read instead.
  EXPECT_EXIT(TorvStcSpiReadWrite(0, 0, 0, 1), ::testing::ExitedWithCode(0), "POWER OFF");
  std::ifstream in(Root() + "/events.log");
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_NE(s.str().find(" POWER OFF\n"), std::string::npos);
}

}  // namespace
