// The simulated board's own mechanics: settings, clock, GPIO register model.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/TorvSys.h"
#include "platform/board/Board.h"

namespace {

std::string MakeRoot(const std::string& name, const std::string& ini) {
  const std::string root = ::testing::TempDir() + "/" + name;
  std::filesystem::create_directories(root);
  std::ofstream(root + "/board.ini") << ini;
  return root;
}

TEST(BoardSettingsTest, ReadsKnownKeysAndRejectsBadValues) {
  board::BoardSettings s;
  std::string error;
  ASSERT_TRUE(s.Set("mcu_absent", "255", &error));
  EXPECT_EQ(s.mcuAbsent, 255);
  ASSERT_TRUE(s.Set("fpga_wrong_id", "0:8", &error));
  EXPECT_EQ(s.wrongIdLayer, 0);
  EXPECT_EQ(s.wrongIdCamera, 8);
  ASSERT_TRUE(s.Set("fpga_fault", "done_low", &error));
  EXPECT_EQ(s.fpgaFault, board::FpgaFault::DoneLow);
  ASSERT_TRUE(s.Set("some_future_key", "x", &error));  // ignored

  const std::pair<const char*, const char*> bad[] = {
      {"mcu_absent", "7"},       {"fpga_wrong_id", "1:8"}, {"fpga_wrong_id", "3:0"}, {"fpga_fault", "smoke"},
      {"clock_speed", "0"},      {"mcu_reply", "256"},     {"storage_free_kb", "12k"}, {"spi_fail_setup", "cs"},
      {"clock_mode", "fast"},    {"mcu_at", "10 button 2"}, {"mcu_at", "10 battery 64"}, {"mcu_at", "x button 1"},
      {"mcu_at", "10 lid 1"},    {"motion_fault", "smoke"}, {"motion_quat", "1 2 3"},    {"compass_xyz", "40000 0 0"}};
  for (const auto& b : bad) EXPECT_FALSE(s.Set(b.first, b.second, &error)) << b.first << "=" << b.second;

  const std::string root = MakeRoot("bad-ini", "clock_speed = fast\n");
  EXPECT_FALSE(board::Board::Start(root, &error));
  EXPECT_NE(error.find("clock_speed"), std::string::npos);
}

// In step mode the clock moves by exactly the time slept, and the MCU's reply
// byte follows its script on that clock.
TEST(BoardClockTest, StepModeAndMcuScript) {
  std::string error;
  ASSERT_TRUE(board::Board::Start(MakeRoot("step", "clock_mode=step\nclock_speed=1000\nclock_start_ms=5000\n"
                                                   "mcu_reply=0xF2\nmcu_at=100 button 0\nmcu_at=300 button 1\n"
                                                   "mcu_at=200 charging 1\nmcu_at=200 battery 7\n"),
                                  &error))
      << error;
  board::Board& b = board::Board::Get();
  EXPECT_EQ(b.Clock().NowUs(), UINT64_C(5000000));
  EXPECT_EQ(b.Mcu().ReplyByte(), 0xF2);
  b.Clock().SleepUs(150000);
  EXPECT_EQ(b.Clock().NowUs(), UINT64_C(5150000));
  EXPECT_EQ(b.Mcu().ReplyByte(), 0x72);  // pressed
  b.Clock().SleepUs(100000);
  EXPECT_EQ(b.Mcu().ReplyByte(), 0x07);  // pressed, charging, sample 7
  b.Clock().SleepUs(100000);
  EXPECT_EQ(b.Mcu().ReplyByte(), 0x87);
  EXPECT_EQ(b.Clock().ElapsedMs(), 350u);
}

// Threads sleeping at once in step mode share the host time they owe, and
// a sleep pays what has built up (here one in every 100,000 sleeps); none of
// them may be handed more than all of them asked for (a sleep that never
// ends).
TEST(BoardClockTest, StepModeSleepsOfSeveralThreads) {
  board::BoardClock clock;
  clock.Start(100, 0, 0, 0, true);
  constexpr int kThreads = 8, kSleeps = 200000;
  std::atomic<int> done{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kSleeps; ++i) clock.SleepUs(1);  // 10 ns of the host's each
      ++done;
    });
  // All of it is 16 ms of host sleep: a thread still asleep after 30 s
  // owes far more than every thread together asked for.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (done < kThreads && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (done < kThreads) {
    for (std::thread& t : threads) t.detach();
    FAIL() << "a sleep did not end";
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(clock.NowUs(), UINT64_C(1) * kThreads * kSleeps);
}

TEST(BoardClockTest, StartValueSpeedAndOffsets) {
  std::string error;
  const auto h0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(board::Board::Start(MakeRoot("clock", "clock_speed=1000\nclock_start_ms=4294967000\n"
                                                    "wall_offset_s=-3600\nrtc_offset_s=86400\n"),
                                  &error))
      << error;
  board::BoardClock& clock = board::Board::Get().Clock();
  const uint64_t t0 = clock.NowUs();
  // At speed 1000 the board has run a thousand times the host's time since
  // the start (plus a millisecond of the host's for rounding).
  const auto hostUs = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - h0).count());
  EXPECT_GE(t0, UINT64_C(4294967000) * 1000);
  EXPECT_LE(t0, UINT64_C(4294967000) * 1000 + (hostUs + 1000) * 1000);
  clock.SleepUs(2000000);  // 2 s simulated, about 2 ms of host time
  EXPECT_GE(clock.NowUs() - t0, UINT64_C(2000000));

  int64_t s = 0, us = 0;
  clock.WallTime(&s, &us);
  const int64_t host = static_cast<int64_t>(time(nullptr));
  EXPECT_NEAR(static_cast<double>(s), static_cast<double>(host - 3600), 30);
  EXPECT_NEAR(static_cast<double>(clock.RtcTime()), static_cast<double>(host + 86400), 30);
  clock.SetWallTime(1000000000, 0);
  clock.WallTime(&s, &us);
  EXPECT_NEAR(static_cast<double>(s), 1e9, 30);
  EXPECT_NEAR(static_cast<double>(time(nullptr)), static_cast<double>(host), 30);  // the host clock is untouched
}

// Descriptor waits run on the board's clock: a 2 s wait at speed 100 takes
// about 20 ms of the host's time.
TEST(BoardClockTest, PollTimeOutOnTheBoardClock) {
  std::string error;
  ASSERT_TRUE(board::Board::Start(MakeRoot("poll", "clock_speed=100\n"), &error)) << error;
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  struct pollfd p = {fds[0], POLLIN, 0};
  const uint64_t t0 = board::Board::Get().Clock().NowUs();
  const auto h0 = std::chrono::steady_clock::now();
  EXPECT_EQ(torvsys::Poll(&p, 1, 2000), 0);
  EXPECT_GE(board::Board::Get().Clock().NowUs() - t0, UINT64_C(2000000));
  EXPECT_LT(std::chrono::steady_clock::now() - h0, std::chrono::milliseconds(1500));
  ASSERT_EQ(write(fds[1], "x", 1), 1);
  EXPECT_EQ(torvsys::Poll(&p, 1, 2000), 1);
  close(fds[0]);
  close(fds[1]);
}

// A frame being coded keeps a wait from timing out; one handed over just as
// the wait ran out (here by the probe itself) arrived in time, and the wait
// reports it instead of a time-out.
TEST(BoardClockTest, PollSeesAFrameHandedOverAsItsWaitEnds) {
  std::string error;
  ASSERT_TRUE(board::Board::Start(MakeRoot("poll_probe", "clock_speed=100\n"), &error)) << error;
  board::Board& b = board::Board::Get();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  int probes = 0;
  b.SetPollProbe([&](const struct pollfd*, unsigned long) {
    ++probes;
    if (probes < 3) return true;  // still being coded
    if (probes == 3) {
      EXPECT_EQ(write(fds[1], "x", 1), 1);
    }
    return false;
  });
  struct pollfd p = {fds[0], POLLIN, 0};
  EXPECT_EQ(torvsys::Poll(&p, 1, 300), 1);
  EXPECT_EQ(probes, 3);
  char c = 0;
  ASSERT_EQ(read(fds[0], &c, 1), 1);
  // Nothing coded and nothing coming: the wait times out after its probe.
  EXPECT_EQ(torvsys::Poll(&p, 1, 300), 0);
  EXPECT_EQ(probes, 4);
  b.SetPollProbe(nullptr);
  close(fds[0]);
  close(fds[1]);
}

// GPIO data registers touch only the lines of their address mask; outputs
// read back their latch, inputs come from the device models.
TEST(RegisterMapTest, GpioMaskDirectionAndInputs) {
  std::string error;
  ASSERT_TRUE(board::Board::Start(MakeRoot("gpio", ""), &error)) << error;
  board::Board& b = board::Board::Get();
  board::RegisterMap& regs = b.Registers();
  const uint64_t g0 = board::RegisterMap::kGpioBase;
  regs.Store(g0 + 0x400, 0x10);                 // line 4 (LED 0) output
  regs.Store(g0 + (1u << 4) * 4, 0xFF);         // LED 0 high
  regs.Store(g0 + (1u << 5) * 4, 0xFF);         // line 5 is an input: latched, not driven
  EXPECT_EQ(regs.Load(g0 + (1u << 4) * 4), 1u << 4);
  EXPECT_EQ(regs.Load(g0 + 0x3FC), 1u << 4);    // all lines: only the driven output reads high
  EXPECT_EQ(b.Events().Lines("LED0"), (std::vector<std::string>{"LED0 0", "LED0 1"}));  // turned output, then set
  regs.Store(g0 + 0x400, 0x30);                 // line 5 turned output: drives its latch
  EXPECT_TRUE(regs.Latch(0, 5));
  EXPECT_EQ(regs.Load(g0 + (1u << 5) * 4), 1u << 5);

  // Plain registers keep their value; a mapping resolves to its physical address.
  void* page = regs.Map(0x12040000, 4096);
  ASSERT_NE(page, nullptr);
  uint64_t phys = 0;
  ASSERT_TRUE(board::RegisterMap::Resolve(static_cast<char*>(page) + 0x80, &phys));
  EXPECT_EQ(phys, 0x12040080u);
  regs.Store(phys, 7);
  EXPECT_EQ(regs.Load(phys), 7u);
  EXPECT_EQ(regs.Map(0x12040004, 4096), nullptr);  // not page aligned
}

}  // namespace
