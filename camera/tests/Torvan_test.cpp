// The torvan program on a board folder, as a separate process.
#include <sys/wait.h>

#include <cstdlib>

#include "camera/tests/BoardFixture.h"

namespace {

class TorvanTest : public BoardTest {
protected:
  // Runs torvan on the board; its log goes to the USB disk's debug file.
  int Run() {
    { std::ofstream(Root() + "/mnt/udisk/debug") << ""; }
    const std::string command = std::string("'") + TORVAN_PATH + "' --board '" + Root() + "' 2>/dev/null";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
  }
  std::string DebugLog() const {
    std::ifstream in(Root() + "/mnt/udisk/debug");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST_F(TorvanTest, OpensAndClosesTheBoard) {
  StartBoard();
  ASSERT_EQ(Run(), 0);
  const std::string log = DebugLog();
  EXPECT_EQ(log.rfind("main:", 0), 0u) << log;
  EXPECT_NE(log.find(": Full Start\n"), std::string::npos);
  EXPECT_NE(log.find("TorvDeviceOpen:"), std::string::npos);
  EXPECT_NE(log.find(": TorvStcSpiReadWrite:242\n"), std::string::npos);
  EXPECT_EQ(log.find("error"), std::string::npos) << log;

  std::ifstream in(Root() + "/events.log");
  std::stringstream events;
  events << in.rdbuf();
  EXPECT_NE(events.str().find("CONFIG 173852 words"), std::string::npos);
}

TEST_F(TorvanTest, HardwareFailureEndsWithMinusOne) {
  Options().spiDevice = false;
  StartBoard();
  EXPECT_EQ(Run(), 255);
  EXPECT_NE(DebugLog().find(": TorvDeviceOpen error\n"), std::string::npos) << DebugLog();
}

}  // namespace
