// The torvan program on a board folder, as a separate process.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "camera/tests/BoardFixture.h"
#include "stitch/core/OriRecords.h"
#include "stitch/core/RawFileReader.h"
#include "tests/support/BuildTreePaths.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/SerialRemote.h"
#include "tests/support/TestJpeg.h"
#include "tests/support/WebPageFetch.h"

namespace {

class TorvanTest : public BoardTest {
protected:
  // Runs torvan on the board until its media chain is up (the last encoder
  // bound), then sends it SIGTERM (unless `askQuit` is false: it has to end
  // by itself); its log goes to the USB disk's debug file, its standard
  // output to torvan.out in the board folder. The exit code, -1000 when it
  // had to be killed (after 60 s).
  int Run(bool askQuit = true) {
    return RunUntil(askQuit, [this] {
      return ReadFile(Root() + "/soc.log").find("HI_MPI_SYS_Bind 7.0.1 8.0.1 = 0x0") != std::string::npos;
    });
  }
  // Run, but SIGTERM once ready() holds.
  template <typename Ready>
  int RunUntil(bool askQuit, Ready ready) {
    { std::ofstream(Root() + "/mnt/udisk/debug") << ""; }
    testsupport::ChildOptions options;
    options.stdoutPath = Root() + "/torvan.out";
    options.stderrPath = "/dev/null";
    const pid_t child = testsupport::StartChild({buildtree::kTorvan, "--board", Root()}, options);
    int status = 0;
    bool asked = !askQuit;
    for (int i = 0; i < 6000; ++i) {
      if (waitpid(child, &status, WNOHANG) == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1000;
      if (!asked && ready()) {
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

// Its file port held by another program: the camera runs with its command
// port only, and its log says which port it could not have and why.
TEST_F(TorvanTest, APortThatIsTakenIsNamedWithTheCause) {
  const testsupport::TakenLoopbackPort taken;
  ASSERT_GT(taken.port(), 0);
  Set("http_command_port", "0");
  Set("http_file_port", std::to_string(taken.port()));
  StartBoard();
  ASSERT_EQ(RunUntil(true, [this] { return DebugLog().find("startup() error") != std::string::npos; }), 255);
  EXPECT_NE(DebugLog().find("startup() error, server 1: cannot listen on port " + std::to_string(taken.port()) +
                            ": bind: Address already in use\n"),
            std::string::npos)
      << DebugLog();
}

TEST_F(TorvanTest, HardwareFailureEndsWithMinusOne) {
  Options().spiDevice = false;
  StartBoard();
  EXPECT_EQ(Run(), 255);
  EXPECT_NE(DebugLog().find(": TorvDeviceOpen error\n"), std::string::npos) << DebugLog();
}

// A board folder that is not there: one line that names it and says why,
// exit code 1, and nothing of the camera's paths.
TEST_F(TorvanTest, BoardFolderThatIsNotThereEndsTheRunAtOnce) {
  StartBoard();
  const std::string file = Root() + "/board.txt", missing = Root() + "/no-board";
  { std::ofstream(file) << "x"; }
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const Case cases[] = {
      {{"--board", missing}, "torvan: board folder " + missing + ": No such file or directory\n"},
      {{"--board", file}, "torvan: board folder " + file + ": not a folder\n"},
      {{"--board"}, "torvan: --board needs the board folder\n"},
  };
  const std::string out = Root() + "/bad-board.out", err = Root() + "/bad-board.err";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> argv = {buildtree::kTorvan};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    EXPECT_EQ(testsupport::RunChild(argv, {{"TORVAN_BOARD", Root()}}, out, err), 1);
    EXPECT_EQ(ReadFile(err), c.message);
    EXPECT_EQ(ReadFile(out), "");
  }
}

// torvan on the board with a serial remote attached, started as a child
// that the test ends; waits until the serial line is set up.
class TorvanSerialTest : public TorvanTest {
protected:
  void TearDown() override {
    Stop();
    TorvanTest::TearDown();
  }

  void Start() {
    ASSERT_TRUE(remote_.Attach(Root()));
    { std::ofstream(Root() + "/mnt/udisk/debug") << ""; }
    testsupport::ChildOptions options;
    options.stdoutPath = options.stderrPath = "/dev/null";
    child_ = testsupport::StartChild({buildtree::kTorvan, "--board", Root()}, options);
    for (int i = 0; i < 3000 && DebugLog().find("Serial Init: 9600, 0, 8, 1, N") == std::string::npos; ++i) usleep(10000);
    ASSERT_NE(DebugLog().find("Serial Init: 9600, 0, 8, 1, N"), std::string::npos) << DebugLog();
  }

  void Stop() {
    if (child_ <= 0) return;
    kill(child_, SIGTERM);
    int status = 0;
    waitpid(child_, &status, 0);
    child_ = -1;
  }

  // The next status line (19 bytes) within `seconds` of host time.
  std::string Line(int seconds = 30) {
    std::string line;
    EXPECT_TRUE(remote_.ReadLine(&line, seconds * 1000)) << "got \"" << line << "\"\n" << DebugLog();
    return line;
  }

  testsupport::SerialRemote remote_;
  pid_t child_ = -1;
};

// With a USB-serial dongle and no network the program loads the serial
// drivers, runs the serial thread on "/dev/ttyUSB0" and answers the
// remote's status request with the Ready line.
TEST_F(TorvanSerialTest, SerialRemoteGetsTheReadyLine) {
  Set("usb_dongles", "serial");
  StartBoard();
  Start();
  ASSERT_TRUE(remote_.Send(testsupport::SerialFrame(0, 'I', "260708091011")));
  const std::string line = Line();
  EXPECT_EQ(line.substr(0, 13), "X0Ready    N ");
  EXPECT_EQ(line.size(), 19u);
  EXPECT_EQ(line.back(), '0');
  Stop();
  const std::string commands = ReadFile(Root() + "/commands.log");
  EXPECT_NE(commands.find("insmod usbserial.ko\ninsmod cp210x.ko\n"), std::string::npos) << commands;
  EXPECT_NE(DebugLog().find("Has Net?:No"), std::string::npos);
}

template <typename T>
T TorvanAt(const std::string& bytes, size_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

// The remote's capture frames run whole captures through the recorder: the
// status lines of each step, and, as no network dongle is attached, a
// capture of file type 0x73C2 named .dwo, that is otherwise a whole
// container (the logo the disk brought included). A tripod frame and then a
// hand-held one.
TEST_F(TorvanSerialTest, CaptureFramesLeaveDwoFiles) {
  Set("usb_dongles", "serial");
  StartBoard();
  const std::vector<uint8_t> logo = testsupport::MakeTestJpeg(96, 64, 7);
  ASSERT_GT(logo.size(), 1025u);  // the smallest logo the start-up adopts
  {
    std::ofstream out(Root() + "/mnt/udisk/logo.jpg", std::ios::binary);
    out.write(reinterpret_cast<const char*>(logo.data()), static_cast<std::streamsize>(logo.size()));
  }
  // Stored settings: three exposures (a serial camera without settings takes six).
  std::ofstream(Root() + "/mnt/udisk/DCIM/setting.ini") << "capturemode=0\n";
  Start();
  const struct {
    char command;
    const char* date;
    char tripod;
    const char* day;
  } shots[] = {{'T', "260708091011", 'Y', "2026-07-08_"}, {'H', "260709101112", 'N', "2026-07-09_"}};
  std::vector<std::string> seen;
  for (int shot = 0; shot < 2; ++shot) {
    SCOPED_TRACE(shots[shot].command);
    ASSERT_TRUE(remote_.Send(testsupport::SerialFrame(0, shots[shot].command, shots[shot].date)));
    const std::string capture = Line(), save = Line(240), done = Line(240);
    EXPECT_EQ(capture.substr(0, 13), "X0Capture    ");
    EXPECT_EQ(save.substr(0, 13), "X0Save       ");
    // The levels computed at the start repeat in every line of the capture.
    EXPECT_EQ(save.substr(13), capture.substr(13));
    EXPECT_EQ(done.substr(13), capture.substr(13));
    ASSERT_EQ(done.substr(0, 2), "X0");
    const std::string hhmmss = done.substr(2, 6);
    EXPECT_EQ(done.substr(8, 5), std::string(" ") + shots[shot].tripod + " N ");

    // The file: named after the capture's time, as the line tells it.
    const std::string name = std::string(shots[shot].day) + hhmmss.substr(0, 2) + "." + hhmmss.substr(2, 2) + "." +
                             hhmmss.substr(4, 2) + ".dwo";
    const std::string path = Root() + "/mnt/udisk/DCIM/" + name;
    const std::string bytes = testsupport::ReadWholeFile(path);
    ASSERT_GT(bytes.size(), 100000u) << name << "\n" << DebugLog();
    seen.push_back(name);
    EXPECT_EQ(TorvanAt<uint16_t>(bytes, 0), kOriFileTypeNoNetwork);
    const TagRawImageInfo info = TorvanAt<TagRawImageInfo>(bytes, 8);
    EXPECT_EQ(info.isoMode, shots[shot].tripod == 'Y' ? 1 : 0);
    EXPECT_EQ(info.shootIdx, shot);
    EXPECT_EQ(info.hdrMode, 2);
    // The logo, then the index behind it.
    ASSERT_EQ(TorvanAt<uint16_t>(bytes, 78076), logoDataSecToken);
    ASSERT_EQ(TorvanAt<uint32_t>(bytes, 78078), logo.size());
    EXPECT_EQ(bytes.compare(78082, logo.size(), std::string(logo.begin(), logo.end())), 0);
    const size_t index = 78082 + logo.size();
    EXPECT_EQ(TorvanAt<uint16_t>(bytes, index), jpgDataIndexToken);
    EXPECT_EQ(TorvanAt<uint32_t>(bytes, index + 2), 3000u);
    uint64_t sum = 0;
    for (int k = 0; k < 150; ++k) {
      const TagJpgDataIndexInfo e = TorvanAt<TagJpgDataIndexInfo>(bytes, index + 6 + 20 * k);
      EXPECT_GT(e.jpgFileSize, 0) << k;
      sum += static_cast<uint64_t>(e.jpgFileSize);
    }
    EXPECT_EQ(TorvanAt<uint32_t>(bytes, index + 6 + 3000 + 2), sum);
    // Apart from its file type the file is a whole capture: the stitching
    // library's reader takes it with the ordinary type.
    std::string asOri = bytes;
    const uint16_t ordinary = kOriFileType;
    std::memcpy(&asOri[0], &ordinary, sizeof ordinary);
    const std::string copy = Root() + "/copy.ori";
    std::ofstream(copy, std::ios::binary) << asOri;
    RawFileReader reader;
    reader.SetFileSource(copy.c_str());
    EXPECT_EQ(reader.ReadRawFile(), 0);
  }
  std::vector<std::string> captures;
  for (const std::string& name : testsupport::ListFolder(Root() + "/mnt/udisk/DCIM"))
    if (name != "setting.ini") captures.push_back(name);
  EXPECT_EQ(captures, seen);
  EXPECT_EQ(DebugLog().find("error"), std::string::npos) << DebugLog();
}

}  // namespace
