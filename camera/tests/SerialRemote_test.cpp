// The serial remote: line settings, frame cutting, frame dates, and the
// serial thread with the control thread over a pseudo-terminal whose master
// side plays the remote.
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <ctime>
#include <fcntl.h>

#include "camera/TorvSerialLine.h"
#include "camera/TorvSerialRemote.h"
#include "camera/TorvSerialRing.h"
#include "camera/tests/ControlFixture.h"
#include "tests/support/SerialRemote.h"

namespace {

using testsupport::SerialFrame;
using testsupport::SerialRemote;

// ---------------------------------------------------------------- line settings

struct LineCase {
  int speed, flow, bits, stop, parity;
  bool ok;
  speed_t baud;
  tcflag_t size, parityFlags;
};

TEST(SerialLine, SettingsAndRefusals) {
  const LineCase cases[] = {
      {9600, 0, 8, 1, 'N', true, B9600, CS8, 0},
      {115200, 1, 7, 2, 'e', true, B115200, CS7, PARENB},
      {300, 0, 5, 1, 'O', true, B300, CS5, PARENB | PARODD},
      {4800, 0, 6, 2, 's', true, B4800, CS6, PARENB | CMSPAR},
      {19200, 0, 8, 1, 'n', true, B19200, CS8, 0},
      {9601, 0, 8, 1, 'N', false, 0, 0, 0},
      {57600, 0, 8, 1, 'N', false, 0, 0, 0},
      {9600, 2, 8, 1, 'N', false, 0, 0, 0},
      {9600, 0, 9, 1, 'N', false, 0, 0, 0},
      {9600, 0, 4, 1, 'N', false, 0, 0, 0},
      {9600, 0, 8, 3, 'N', false, 0, 0, 0},
      {9600, 0, 8, 1, 'X', false, 0, 0, 0},
      {9600, 0, 8, 1, 'M', false, 0, 0, 0},
  };
  // The flags as they are built (a pseudo-terminal keeps neither character
  // size nor parity) ...
  for (const LineCase& k : cases) {
    struct termios t {};
    t.c_lflag = ICANON | ECHO | ISIG;
    t.c_iflag = ICRNL;
    t.c_oflag = OPOST;
    const struct termios before = t;
    ASSERT_EQ(TorvSerialTermios(&t, k.speed, k.flow, k.bits, k.stop, k.parity), k.ok) << k.speed;
    if (!k.ok) {
      EXPECT_EQ(std::memcmp(&t, &before, sizeof t), 0) << k.speed << " " << k.bits << " " << char(k.parity);
      continue;
    }
    EXPECT_EQ(cfgetospeed(&t), k.baud);
    EXPECT_EQ(cfgetispeed(&t), k.baud);
    EXPECT_EQ(t.c_cflag & CSIZE, k.size);
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CMSPAR), k.parityFlags) << char(k.parity);
    EXPECT_EQ((t.c_cflag & CSTOPB) != 0, k.stop == 2);
    EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, k.flow == 1);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(t.c_iflag & ICRNL, 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_cc[VMIN], 16);
    EXPECT_EQ(t.c_cc[VTIME], 1);
  }
  // ... and on a terminal: a refusal leaves the line as it was.
  SerialRemote remote;
  ASSERT_TRUE(remote.Attach(::testing::TempDir() + "/SerialLine"));
  const int fd = open((::testing::TempDir() + "/SerialLine/dev/ttyUSB0").c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  for (const LineCase& k : cases) {
    ASSERT_EQ(HI_Serial_Set(fd, 2400, 0, 8, 1, 'N'), 0);
    EXPECT_EQ(HI_Serial_Init(fd, k.speed, k.flow, k.bits, k.stop, k.parity), k.ok ? 0 : -1) << k.speed;
    struct termios after;
    ASSERT_EQ(tcgetattr(fd, &after), 0);
    EXPECT_EQ(cfgetospeed(&after), k.ok ? k.baud : B2400) << k.speed;
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(after.c_cc[VMIN], 16);
  }
  close(fd);
}

TEST(SerialLine, MinMax) {
  EXPECT_EQ(LMax(-3, 2), 2);
  EXPECT_EQ(LMin(-3, 2), -3);
}

// ---------------------------------------------------------------- frames

std::vector<std::string> Frames(const std::string& bytes) {
  TorvSerialRing ring;
  EXPECT_EQ(ring.Append(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(bytes.size())),
            static_cast<int>(bytes.size()));
  std::vector<std::string> out;
  uint8_t f[16];
  while (ring.NextFrame(f)) out.emplace_back(reinterpret_cast<char*>(f), 16);
  return out;
}

TEST(SerialRing, StrayBytesAndBrokenFrames) {
  const std::string good = SerialFrame(0, 'I', "250102030405");
  // A stray byte goes alone; the frame behind it is whole.
  EXPECT_EQ(Frames("ab" + good), std::vector<std::string>{good});
  // An "X" takes 16 bytes, even when a frame starts inside them.
  const std::string broken = "X" + good.substr(0, 15);
  EXPECT_EQ(Frames(broken + good), (std::vector<std::string>{broken, good}));
  // Fewer than 16 bytes wait for the rest.
  EXPECT_TRUE(Frames(good.substr(0, 15)).empty());
}

TEST(SerialRing, AFloodNeverOverwritesPendingBytes) {
  const std::string good = SerialFrame(0, 'I', "250102030405");
  TorvSerialRing ring;
  ring.Append(reinterpret_cast<const uint8_t*>(good.data()), 15);
  EXPECT_EQ(ring.Free(), TorvSerialRing::kSize - 15);
  std::string flood(2000, 'a');
  flood[0] = good[15];
  EXPECT_EQ(ring.Append(reinterpret_cast<const uint8_t*>(flood.data()), static_cast<int>(flood.size())),
            TorvSerialRing::kSize - 15);
  EXPECT_EQ(ring.Free(), 0);
  uint8_t f[16];
  ASSERT_TRUE(ring.NextFrame(f));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(f), 16), good);
  while (ring.NextFrame(f)) {
  }
  EXPECT_EQ(ring.Pending(), 15);  // the flood's tail waits for more
}

TEST(SerialFrameTime, DigitsAndValidDates) {
  const std::pair<const char*, bool> cases[] = {
      {"250102030405", true},  {"991231235959", true}, {"240229120000", true}, {"250229120000", false},
      {"251302030405", false}, {"250002030405", false}, {"250100030405", false}, {"250431030405", false},
      {"250102240405", false}, {"250102036005", false}, {"250102030460", false}, {"25010203040a", false},
      {"2501 2030405", false}, {"25-102030405", false},
  };
  for (const auto& k : cases) {
    const std::string f = SerialFrame(0, 'I', k.first);
    int t[6];
    EXPECT_EQ(TorvSerialFrameTime(reinterpret_cast<const uint8_t*>(f.data()), t), k.second) << k.first;
  }
  const std::string f = SerialFrame(0, 'I', "250102030405");
  int t[6];
  ASSERT_TRUE(TorvSerialFrameTime(reinterpret_cast<const uint8_t*>(f.data()), t));
  EXPECT_EQ(std::vector<int>(t, t + 6), (std::vector<int>{25, 1, 2, 3, 4, 5}));
}

// ---------------------------------------------------------------- the thread

// The serial thread and the control thread on a board whose dongle is the
// remote's pseudo-terminal; this camera's identifier is 3.
class SerialTest : public ControlTest {
protected:
  void SetUp() override {
    ControlTest::SetUp();
    Set("usb_dongles", "serial");
  }

  void TearDown() override {
    if (serial_.joinable()) {
      Shutdown();  // the control thread first: it writes needQuit itself
      StopSerial();
    }
    ControlTest::TearDown();
  }

  uint64_t OpenWithRemote() {
    const uint64_t base = Open();
    Sigs()->usbMode = 4;
    Sigs()->wirelessId = 3;
    EXPECT_TRUE(remote_.Attach(Root()));
    return base;
  }

  // Starts both threads and waits (host time) until the line is set up.
  void StartThreads() {
    Mark("TEST threads");
    serial_ = std::thread([this] { TorvSerialMain(Sigs()); });
    StartControl();
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!LogHas("Serial Init: 9600, 0, 8, 1, N") && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(LogHas("Serial Init: 9600, 0, 8, 1, N"));
    ASSERT_GE(Sigs()->serialFd, 0);
    WaitSim(Elapsed() + 1000);  // 64 battery samples: the level is known
  }

  void StopSerial() {
    if (!serial_.joinable()) return;
    Sigs()->needQuit = 1;
    remote_.Send("z");  // wakes the receive
    serial_.join();
  }

  std::string Line(int timeoutMs = 30000) {
    std::string line;
    EXPECT_TRUE(remote_.ReadLine(&line, timeoutMs)) << "got \"" << line << "\"\n" << Events();
    return line;
  }

  // Seconds of every system clock setting since the threads started (the
  // hardware start-up sets it from the RTC before).
  std::vector<long long> ClockSets() const {
    std::vector<long long> out;
    bool started = false;
    for (const std::string& e : board::Board::Get().Events().Lines()) {
      if (e == "TEST threads") started = true;
      if (started && e.compare(0, 9, "WALL_SET ") == 0) out.push_back(std::stoll(e.substr(9)));
    }
    return out;
  }

  static long long Local(int yy, int mo, int dd, int hh, int mi, int ss) {
    struct tm tm {};
    tm.tm_year = 100 + yy;
    tm.tm_mon = mo - 1;
    tm.tm_mday = dd;
    tm.tm_hour = hh;
    tm.tm_min = mi;
    tm.tm_sec = ss;
    tm.tm_isdst = -1;
    return static_cast<long long>(mktime(&tm));
  }

  SerialRemote remote_;
  std::thread serial_;
};

struct EdgeCase {
  const char* name;
  std::string before;  // bytes sent ahead of the good frame
  friend void PrintTo(const EdgeCase& c, std::ostream* os) { *os << c.name; }
};

class SerialEdges : public SerialTest, public ::testing::WithParamInterface<EdgeCase> {};

// Whatever comes ahead, the good frame is served once and only it sets the clock.
TEST_P(SerialEdges, OnlyTheGoodFrameCounts) {
  OpenWithRemote();
  StartThreads();
  ASSERT_TRUE(remote_.Send(GetParam().before + SerialFrame(3, 'I', "260708091011")));
  EXPECT_EQ(Line(), "X3Ready    N 64 750");
  EXPECT_EQ(remote_.Drain(300), "");  // 19 bytes, no terminator, one line
  EXPECT_EQ(ClockSets(), std::vector<long long>{Local(26, 7, 8, 9, 10, 11)});
  EXPECT_TRUE(LogHas("Serial Recv: GetInfo 26-07-08 09-10-11"));
}

INSTANTIATE_TEST_SUITE_P(
    Serial, SerialEdges,
    ::testing::Values(EdgeCase{"Nothing", ""},
                      // Another camera's frame: no effect, clock included.
                      EdgeCase{"OtherCamera", SerialFrame(0, 'I', "250102030405") + SerialFrame(4, 'T', "250102030405")},
                      // A stray byte is dropped alone.
                      EdgeCase{"StrayByte", "a"},
                      // A broken "X" frame takes 16 bytes, a frame starting inside them included.
                      EdgeCase{"BrokenFrame", "X" + SerialFrame(3, 'I', "250102030405").substr(0, 15)},
                      // An unknown command is no request.
                      EdgeCase{"UnknownCommand", SerialFrame(3, 'Q', "250102030405")}),
    [](const ::testing::TestParamInfo<EdgeCase>& info) { return std::string(info.param.name); });

TEST_F(SerialTest, InvalidDateKeepsTheClockAndServesTheRest) {
  OpenWithRemote();
  StartThreads();
  ASSERT_TRUE(remote_.Send(SerialFrame(3, 'I', "261332091011")));
  EXPECT_EQ(Line(), "X3Ready    N 64 750");
  EXPECT_TRUE(ClockSets().empty());
  EXPECT_TRUE(LogHas("Serial Recv: invalid date, clock kept"));
}

TEST_F(SerialTest, TripodFrameTakesTheStoredModeWithItsCountdown) {
  OpenWithRemote();
  TagControlSignals* c = Sigs();
  c->captureMode = 4;  // 6 exposures
  c->delayMode = 3;    // 5 s
  c->evCompVal = 2;
  c->strobeMode = 1;
  c->saveRaw = 1;
  c->gyroCorrect = 1;
  std::memcpy(c->oriInfo, "091011 Y N", 11);
  StartThreads();
  ASSERT_TRUE(remote_.Send(SerialFrame(3, 'T', "260708091011")));
  EXPECT_EQ(Line(), "X3Capture    64 750");
  EXPECT_EQ(Line(), "X3Save       64 750");
  EXPECT_EQ(Line(), "X3091011 Y N 64 750");
  ASSERT_EQ(captures_.size(), 1u);
  // The countdown runs from the start of the capture request to the exposure.
  const uint64_t requested = LastBefore("AD_EN 0", "TEST exposed"), exposed = EventTime("TEST exposed");
  EXPECT_GE(exposed - requested, 5000u) << Events();
  EXPECT_LT(exposed - requested, 6000u) << Events();
  EXPECT_EQ(c->captureMode, 4);
  EXPECT_EQ(c->isoMode, 1);
  EXPECT_EQ(c->evCompVal, 2);
  EXPECT_EQ(c->strobeMode, 1);
  EXPECT_EQ(c->saveRaw, 0);
  EXPECT_EQ(c->gyroCorrect, 0);
  EXPECT_EQ(c->remoteCapCmd, 0u);
  EXPECT_TRUE(LogHas("Serial Recv: TripodCapture 26-07-08 09-10-11"));
}

TEST_F(SerialTest, HandFrameWithCountdownEightTakesTwoHalves) {
  OpenWithRemote();
  Sigs()->delayMode = 8;
  Sigs()->isoMode = 1;
  StartThreads();
  ASSERT_TRUE(remote_.Send(SerialFrame(3, 'H', "260708091011")));
  for (int half = 0; half < 2; ++half) {
    EXPECT_EQ(Line(), "X3Capture    64 750");
    EXPECT_EQ(Line(), "X3Save       64 750");
    Line();
  }
  ASSERT_EQ(captures_.size(), 2u);
  EXPECT_EQ(captures_[0].twoHalfIdx, 1);
  EXPECT_EQ(captures_[1].twoHalfIdx, 2);
  EXPECT_EQ(Sigs()->isoMode, 0);
  EXPECT_TRUE(LogHas("Serial Recv: HandCapture 26-07-08 09-10-11"));
}

TEST_F(SerialTest, SilenceIsLoggedAndTheThreadKeepsWaiting) {
  OpenWithRemote();
  StartThreads();
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!LogHas("Serial haven't data receive \n") && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(LogHas("Serial haven't data receive!\n"));
  ASSERT_TRUE(LogHas("Serial haven't data receive \n"));
  ASSERT_TRUE(remote_.Send(SerialFrame(3, 'I', "260708091011")));
  EXPECT_EQ(Line(), "X3Ready    N 64 750");
}

TEST_F(SerialTest, RequestsWaitWhileACaptureIsPending) {
  OpenWithRemote();
  Sigs()->timeLapse = 2;  // a series runs: no new request, but the clock is set
  StartThreads();
  ASSERT_TRUE(remote_.Send(SerialFrame(3, 'H', "260708091011")));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (ClockSets().empty() && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(ClockSets(), std::vector<long long>{Local(26, 7, 8, 9, 10, 11)});
  EXPECT_EQ(Sigs()->remoteCapCmd, 0u);
  EXPECT_FALSE(LogHas("Serial Recv: HandCapture"));
}

}  // namespace
