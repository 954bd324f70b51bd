// The torvan program on a board folder, as a separate process.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "camera/tests/BoardFixture.h"
#include "tests/support/CaptureFixtures.h"

namespace {

class TorvanTest : public BoardTest {
protected:
  // Runs torvan on the board until it has started (its log tells whether a
  // network is up), then asks it to quit with SIGTERM (unless `askQuit` is
  // false: it has to end by itself); its log goes to the USB disk's debug
  // file. The exit code, -1000 when it had to be killed (after 60 s).
  int Run(bool askQuit = true) {
    { std::ofstream(Root() + "/mnt/udisk/debug") << ""; }
    const pid_t child = fork();
    if (child == 0) {
      freopen("/dev/null", "w", stderr);
      freopen("/dev/null", "w", stdout);
      execl(TORVAN_PATH, TORVAN_PATH, "--board", Root().c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    bool asked = !askQuit;
    for (int i = 0; i < 6000; ++i) {
      if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
      if (!asked && DebugLog().find("Has Net?:") != std::string::npos) {
        kill(child, SIGTERM);
        asked = true;
      }
      usleep(10000);
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1000;
  }
  std::string DebugLog() const {
    std::ifstream in(Root() + "/mnt/udisk/debug");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(TorvanTest, OpensAndClosesTheBoard) {
  Set("usb_dongles", "none");
  StartBoard();
  ASSERT_EQ(Run(), 0);
  const std::string log = DebugLog();
  EXPECT_EQ(log.find('\n'), log.find(": Full Start\n") + 12) << log;  // the first line
  EXPECT_NE(log.find(": Quit\n"), std::string::npos) << log;
  EXPECT_NE(log.find(": Full Start\n"), std::string::npos);
  EXPECT_NE(log.find("TorvDeviceOpen:"), std::string::npos);
  EXPECT_NE(log.find(": TorvStcSpiReadWrite:242\n"), std::string::npos);
  EXPECT_EQ(log.find("error"), std::string::npos) << log;

  std::ifstream in(Root() + "/events.log");
  std::stringstream events;
  events << in.rdbuf();
  EXPECT_NE(events.str().find("CONFIG 173852 words"), std::string::npos);
}

// A 3 s press of the button: the control thread quits, main tears down and
// answers, the power is cut and the process ends with 0.
TEST_F(TorvanTest, LongPressPowersOff) {
  Set("usb_dongles", "none");
  Set("motion_fault", "no_ack");
  Set("clock_mode", "step");
  Set("clock_speed", "50");
  Set("mcu_at", "60000 button 0");
  Set("mcu_at", "70000 button 1");
  StartBoard();
  ASSERT_EQ(Run(false), 0) << DebugLog();
  EXPECT_NE(DebugLog().find(": Quit\n"), std::string::npos);
  std::ifstream in(Root() + "/events.log");
  std::stringstream events;
  events << in.rdbuf();
  EXPECT_NE(events.str().find(" POWER OFF\n"), std::string::npos);
  EXPECT_EQ(testsupport::ReadWholeFile(Root() + "/commands.log"), "lsusb\nsync\numount /mnt/udisk\n");
}

TEST_F(TorvanTest, HardwareFailureEndsWithMinusOne) {
  Options().spiDevice = false;
  StartBoard();
  EXPECT_EQ(Run(), 255);
  EXPECT_NE(DebugLog().find(": TorvDeviceOpen error\n"), std::string::npos) << DebugLog();
}

}  // namespace
