// The torvan program on a board folder, as a separate process.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "camera/tests/BoardFixture.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/SerialRemote.h"

namespace {

class TorvanTest : public BoardTest {
protected:
  // Runs torvan on the board until its media chain is up (the last encoder
  // bound), then sends it SIGTERM (unless `askQuit` is false: it has to end
  // by itself); its log goes to the USB disk's debug file, its standard
  // output to torvan.out in the board folder. The exit code, -1000 when it
  // had to be killed (after 60 s).
  int Run(bool askQuit = true) {
    { std::ofstream(Root() + "/mnt/udisk/debug") << ""; }
    const pid_t child = fork();
    if (child == 0) {
      freopen("/dev/null", "w", stderr);
      freopen((Root() + "/torvan.out").c_str(), "w", stdout);
      execl(TORVAN_PATH, TORVAN_PATH, "--board", Root().c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    bool asked = !askQuit;
    for (int i = 0; i < 6000; ++i) {
      if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
      if (!asked && ReadFile(Root() + "/soc.log").find("HI_MPI_SYS_Bind 7.0.1 8.0.1 = 0x0") != std::string::npos) {
        kill(child, SIGTERM);
        asked = true;
      }
      usleep(10000);
    }
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1000;
  }
  std::string DebugLog() const { return ReadFile(Root() + "/mnt/udisk/debug"); }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// SIGTERM stops the ISP and the media system and ends the program with -1
// after a red notice.
TEST_F(TorvanTest, OpensTheBoardAndEndsAbnormallyOnSigterm) {
  Set("usb_dongles", "none");
  StartBoard();
  ASSERT_EQ(Run(), 255);
  const std::string log = DebugLog();
  EXPECT_EQ(log.find('\n'), log.find(": Full Start\n") + 12) << log;  // the first line
  EXPECT_NE(log.find(": Full Start\n"), std::string::npos);
  EXPECT_NE(log.find("TorvDeviceOpen:"), std::string::npos);
  EXPECT_EQ(log.find("error"), std::string::npos) << log;
  std::ifstream out(Root() + "/torvan.out");
  std::stringstream text;
  text << out.rdbuf();
  EXPECT_NE(text.str().find("\033[0;31mprogram termination abnormally!\033[0;39m"), std::string::npos) << text.str();
  std::ifstream socLog(Root() + "/soc.log");
  std::stringstream calls;
  calls << socLog.rdbuf();
  const std::string c = calls.str();
  const size_t isp = c.rfind("HI_MPI_ISP_Exit 0 = 0x0"), sys = c.rfind("HI_MPI_SYS_Exit = 0x0");
  ASSERT_NE(isp, std::string::npos) << c;
  ASSERT_NE(sys, std::string::npos) << c;
  EXPECT_LT(isp, sys);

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

// With a USB-serial dongle and no network the program loads the serial
// drivers, runs the serial thread on "/dev/ttyUSB0" and answers the
// remote's status request with the Ready line.
TEST_F(TorvanTest, SerialRemoteGetsTheReadyLine) {
  Set("usb_dongles", "serial");
  StartBoard();
  testsupport::SerialRemote remote;
  ASSERT_TRUE(remote.Attach(Root()));
  { std::ofstream(Root() + "/mnt/udisk/debug") << ""; }
  const pid_t child = fork();
  if (child == 0) {
    freopen("/dev/null", "w", stderr);
    freopen("/dev/null", "w", stdout);
    execl(TORVAN_PATH, TORVAN_PATH, "--board", Root().c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int i = 0; i < 3000 && DebugLog().find("Serial Init: 9600, 0, 8, 1, N") == std::string::npos; ++i) usleep(10000);
  EXPECT_NE(DebugLog().find("Serial Init: 9600, 0, 8, 1, N"), std::string::npos) << DebugLog();
  ASSERT_TRUE(remote.Send(testsupport::SerialFrame(0, 'I', "260708091011")));
  std::string line;
  EXPECT_TRUE(remote.ReadLine(&line, 30000)) << line;
  EXPECT_EQ(line.substr(0, 13), "X0Ready    N ");
  EXPECT_EQ(line.size(), 19u);
  EXPECT_EQ(line.back(), '0');
  kill(child, SIGTERM);
  int status = 0;
  waitpid(child, &status, 0);
  const std::string commands = ReadFile(Root() + "/commands.log");
  EXPECT_NE(commands.find("insmod usbserial.ko\ninsmod cp210x.ko\n"), std::string::npos) << commands;
  EXPECT_NE(DebugLog().find("Has Net?:No"), std::string::npos);
}

}  // namespace
