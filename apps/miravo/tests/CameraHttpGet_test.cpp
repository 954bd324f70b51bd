// The plain camera client against the fake camera: replies, their header
// forms and every failure text.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "apps/miravo/CameraManager.h"
#include "apps/miravo/CameraSocket.h"
#include "tests/fakecamera/FakeCamera.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/ChildProcess.h"

namespace {

using Fault = FakeCameraConfig::Fault;
using testsupport::kFixtureCaptureName;

// Short waits; the idle limit still leaves room for a loaded machine, and
// the header deadline ends a header that never ends however fast it comes.
const CameraLinkTimeouts kQuick{300, 100, 1000, 3000};

// A loopback port with nobody listening.
int UnusedPort() {
  // The zeroed address asks for port 0, so bind lets the kernel pick a free port and getsockname
  // reads back which one. The socket never listens and is closed at once, so a later connect to
  // that port is refused.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  close(fd);
  return ntohs(address.sin_port);
}

// Each test gets its own folder with one capture in it. The body in capture is built from that
// same .ori file, so a reply that arrived whole can be compared byte for byte.
class CameraHttpGet : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(testsupport::WriteOriFile(folder.Sub(std::string(kFixtureCaptureName) + ".ori"),
                                          testsupport::OriCapture::Make()));
    std::string error;
    ASSERT_TRUE(FakeCamera::BuildFileReply(folder.Sub(std::string(kFixtureCaptureName) + ".ori"), false, &capture,
                                           &error));
  }
  // The fault strikes after 1000 bytes of the reply, early in the capture. A test that needs
  // another point, rate or length changes the returned copy before it builds the camera.
  FakeCameraConfig Config(Fault fault) const {
    FakeCameraConfig config;
    config.captureFolder = folder.Path();
    config.fault = fault;
    config.faultAfterBytes = 1000;
    config.lifetimeMs = 120000;
    return config;
  }
  static std::string FileRequest() { return std::string("get_file?session=&filename=") + kFixtureCaptureName; }

  testsupport::TempFolder folder;
  std::string capture;  // the reply body of the capture
};

// One request and what the caller must see. ok tells whether a reply came through, not whether the
// camera liked the request: a 404 is ok with status 404, while a failed link gives false and
// status -1.
struct GetCase {
  const char* name;
  Fault fault;
  std::string lengthText;
  std::string lineEnd;
  std::string path;
  bool ok;
  int status;
  std::string text;  // failure text, or the body when it is not the capture
};

TEST_F(CameraHttpGet, RepliesAndFailuresAsTheCallerSeesThem) {
  const std::string file = FileRequest();
  // Both ends of the length check meet here: 1048576001 is one byte over 1000 MiB and already
  // fails as a header error. The last case sends a path of 16 MiB, more than the socket buffers
  // take while the camera leaves it unread, so the reset arrives during the send.
  const GetCase cases[] = {
      {"capture", Fault::kNone, "", "\r\n", file, true, 200, ""},
      {"404 with body", Fault::kNone, "", "\r\n", "get_list", true, 404, "Invalid request"},
      {"no Content-Length", Fault::kMissingLength, "", "\r\n", file, true, 200, ""},
      {"lone carriage returns", Fault::kNone, "", "\r", file, true, 200, ""},
      {"closed mid-body", Fault::kCloseMidBody, "", "\r\n", file, false, -1, "ERROR socked closed"},
      {"reset mid-body", Fault::kResetMidBody, "", "\r\n", file, false, -1, "ERROR recv Body"},
      {"silent mid-body", Fault::kSilentMidBody, "", "\r\n", file, false, -1, "ERROR recv Body"},
      {"cut header", Fault::kCutHeader, "", "\r\n", file, false, -1, "ERROR recv Header"},
      {"silent peer", Fault::kSilent, "", "\r\n", file, false, -1, "ERROR recv Header"},
      {"status line without code", Fault::kNoStatusCode, "", "\r\n", file, false, -1, "ERROR recv Header"},
      {"garbage length", Fault::kWrongLength, "12abc", "\r\n", file, false, -1, "ERROR recv Header"},
      {"negative length", Fault::kWrongLength, "-20", "\r\n", file, false, -1, "ERROR recv Header"},
      {"length beyond any capture", Fault::kWrongLength, "1048576001", "\r\n", file, false, -1, "ERROR recv Header"},
      {"never accepted", Fault::kNeverAccept, "", "\r\n", file, false, -1, "ERROR connect() Timeout"},
      {"header without end", Fault::kEndlessHeader, "", "\r\n", file, false, -1, "ERROR recv Header"},
      {"request not taken", Fault::kResetUnread, "", "\r\n", std::string(16 << 20, 'a'), false, -1, "ERROR send()"},
  };
  // Camera and manager are new for each case, so no buffer, status or connection carries over from
  // one fault to the next.
  for (const GetCase& c : cases) {
    FakeCameraConfig config = Config(c.fault);
    config.lengthText = c.lengthText;
    config.lineEnd = c.lineEnd;
    FakeCamera camera(config);
    ASSERT_TRUE(camera.Start()) << c.name;
    CameraManager manager("out", "jpg", camera.Address().c_str(), false, 1, 0);
    manager.SetTimeouts(kQuick);
    // status starts at 200, so the -1 of a failure can only have been written by the call.
    int length = 0, status = 200;
    const bool missingLength = c.fault == Fault::kMissingLength;
    // Only an answered file request with a length carries the capture. Without Content-Length the
    // call still succeeds with status 200, but the expected body is the empty text of its row,
    // length 0.
    const bool whole = c.ok && c.path == file && !missingLength;
    const auto start = std::chrono::steady_clock::now();
    const bool ok = manager.HttpGet(&length, &status, c.path.c_str());
    // Every answer, or its failure, comes well before the camera's 120 s
    // lifetime ends (a header without end included).
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(60000)) << c.name;
    EXPECT_EQ(ok, c.ok) << c.name;
    EXPECT_EQ(status, c.status) << c.name;
    const std::string expected = whole ? capture : c.text;
    // A failure text comes back in the same buffer as a body, with its own length. This check must
    // stop the test on a mismatch, because the comparison below reads expected.size() bytes from
    // the buffer.
    ASSERT_EQ(length, static_cast<int>(expected.size())) << c.name;
    EXPECT_EQ(std::memcmp(manager.ReplyBuffer(), expected.data(), expected.size()), 0) << c.name;
    // The terminator lies just past the counted bytes, which lets callers read a text reply or a
    // failure as a C string.
    EXPECT_EQ(manager.ReplyBuffer()[length], '\0') << c.name;
  }
}

TEST_F(CameraHttpGet, AddressesThatCannotBeReached) {
  // The failure text tells two cases apart: a refused port is reported with getsockopt in the
  // text, while an address that is no numeric IPv4 address, or has port 0, gives the plain
  // connect() text.
  const std::pair<std::string, const char*> cases[] = {
      {"127.0.0.1:" + std::to_string(UnusedPort()), "ERROR connect() getsockopt"},
      {"camera.local:8081", "ERROR connect()"},  // no name lookup
      {"127.0.0.1:0", "ERROR connect()"},
  };
  for (const auto& c : cases) {
    CameraManager manager("out", "jpg", c.first.c_str(), false, 1, 0);
    manager.SetTimeouts(kQuick);
    int length = 0, status = 200;
    // HttpGetSync returns the text itself where HttpGet returns a bool. length then counts the
    // text without its terminator.
    EXPECT_STREQ(manager.HttpGetSync(&length, &status, "get_list"), c.second) << c.first;
    EXPECT_EQ(status, -1);
    EXPECT_EQ(length, static_cast<int>(std::strlen(c.second)));
  }
}

TEST_F(CameraHttpGet, NoSocketLeftIsAFailureText) {
  // In a child process whose descriptor limit leaves no room for a socket.
  const pid_t child = testsupport::ForkChild([] {
    CameraManager manager("out", "jpg", "127.0.0.1:9", false, 1, 0);
    // With a limit of 0 no new descriptor can be opened, while those already open stay usable. The
    // limit binds the child alone, so the later tests of this process keep theirs.
    rlimit none{0, 0};
    setrlimit(RLIMIT_NOFILE, &none);
    int length = 0, status = 200;
    const char* text = manager.HttpGetSync(&length, &status, "get_list");
    // The child's checks reach the parent only through its exit code: 0 when both the text and the
    // status are right, else 1.
    return std::strcmp(text, "ERROR socket()") == 0 && status == -1 ? 0 : 1;
  });
  ASSERT_GE(child, 0);
  int wstatus = 0;
  waitpid(child, &wstatus, 0);
  // A child killed by a signal has no exit code to read, so this must hold before WEXITSTATUS
  // means anything.
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
}

TEST_F(CameraHttpGet, FailureAfterALargeReplyKeepsTheBufferAndHoldsTheText) {
  FakeCameraConfig config = Config(Fault::kNone);
  FakeCamera camera(config);
  ASSERT_TRUE(camera.Start());
  CameraManager manager("out", "jpg", camera.Address().c_str(), false, 1, 0);
  manager.SetTimeouts(kQuick);
  int length = 0, status = 200;
  ASSERT_TRUE(manager.HttpGet(&length, &status, FileRequest().c_str()));
  const int capacity = manager.ReplyCapacity();
  // The buffer ends up exactly as large as the body plus its terminator, when the announced length
  // is the true one.
  EXPECT_EQ(capacity, length + 1);
  // A second reply of the same size allocates nothing.
  ASSERT_TRUE(manager.HttpGet(&length, &status, FileRequest().c_str()));
  EXPECT_EQ(manager.ReplyCapacity(), capacity);
  camera.Stop();

  // With the camera stopped its port refuses the connection. The short text goes into the large
  // buffer, which neither shrinks nor moves to another size.
  EXPECT_STREQ(manager.HttpGetSync(&length, &status, "get_list"), "ERROR connect() getsockopt");
  EXPECT_EQ(manager.ReplyCapacity(), capacity);
}

TEST(CameraAddress, HostAloneMeansPort80) {
  std::string host;
  int port = 0;
  SplitCameraAddress("192.168.42.1", &host, &port);
  EXPECT_EQ(host, "192.168.42.1");
  EXPECT_EQ(port, 80);
  // The port ends at the second colon: what follows it is dropped, so 8081:9 gives 8081.
  SplitCameraAddress("192.168.42.1:8081:9", &host, &port);
  EXPECT_EQ(host, "192.168.42.1");
  EXPECT_EQ(port, 8081);
}

TEST(CameraManagerFolders, FoldersEndWithSlash) {
  // The slash is added only where it is missing: /data/out gains one, /data/jpg/ stays as it is.
  CameraManager manager("/data/out", "/data/jpg/", "127.0.0.1", true, 4, 6);
  EXPECT_EQ(manager.OutputFolder(), "/data/out/");
  EXPECT_EQ(manager.JpegFolder(), "/data/jpg/");
  manager.SetCaptureFolder("/data/ori");
  EXPECT_EQ(manager.CaptureFolder(), "/data/ori/");
}

}  // namespace

namespace {

TEST_F(CameraHttpGet, HeaderLinesThatComeSlowlyEndAtTheHeaderDeadline) {
  FakeCameraConfig config = Config(Fault::kEndlessHeader);
  config.dripDelayMs = 20;  // a line every 20 ms never lets the idle limit pass
  FakeCamera camera(config);
  ASSERT_TRUE(camera.Start());
  CameraManager manager("out", "jpg", camera.Address().c_str(), false, 1, 0);
  CameraLinkTimeouts timeouts = kQuick;
  // About twenty lines fit into 400 ms at 20 ms each. Since every line restarts the idle wait,
  // only the header deadline can end this request.
  timeouts.headerMs = 400;
  manager.SetTimeouts(timeouts);
  int length = 0, status = 200;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_STREQ(manager.HttpGetSync(&length, &status, FileRequest().c_str()), "ERROR recv Header");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
  EXPECT_EQ(status, -1);
}

// However steadily bytes come, a body below the rate floor fails, one above
// it arrives whole; a plain manager takes no body longer than it is set to
// carry.
TEST_F(CameraHttpGet, ABodyKeepsToTheRateFloorAndNoLongerThanTheLinkCarries) {
  struct Case {
    const char* name;
    Fault fault;
    int dripBytes, dripDelayMs;  // bytes every 2 ms never let the idle limit pass
    bool whole;
  };
  // 64 bytes every 2 ms make at most 12,800 bytes in a 400 ms window and 32,000 in a second, both
  // under the floor's 65,536. 16384 bytes every 2 ms make up to 3,276,800 in one window, far above
  // it.
  const Case cases[] = {
      {"below the floor", Fault::kSlowDrip, 64, 2, false},
      {"a burst, then a trickle", Fault::kTrickleMidBody, 1, 2, false},
      {"above the floor", Fault::kSlowDrip, 16384, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCameraConfig config = Config(c.fault);
    config.faultAfterBytes = static_cast<int64_t>(capture.size() / 2);  // well above the floor
    config.dripBytes = c.dripBytes;
    config.dripDelayMs = c.dripDelayMs;
    FakeCamera camera(config);
    ASSERT_TRUE(camera.Start());
    CameraManager manager("out", "jpg", camera.Address().c_str(), false, 1, 0);
    CameraLinkTimeouts timeouts = kQuick;
    timeouts.rate = {64 << 10, 400};
    manager.SetTimeouts(timeouts);
    int length = 0, status = 200;
    const auto start = std::chrono::steady_clock::now();
    const char* reply = manager.HttpGetSync(&length, &status, FileRequest().c_str());
    if (c.whole) {
      EXPECT_EQ(status, 200);
      // The explicit length keeps zero bytes inside the capture, and comparing within EXPECT_TRUE
      // keeps a mismatch from printing both bodies.
      EXPECT_TRUE(std::string(reply, static_cast<size_t>(length)) == capture);
    } else {
      EXPECT_STREQ(reply, "ERROR recv Body");
      // Two windows of 400 ms plus 5 s of slack for a loaded machine, 5.8 s in all.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2 * 400 + 5000));
      EXPECT_EQ(status, -1);
    }
    camera.Stop();
  }

  FakeCamera whole(Config(Fault::kNone));
  ASSERT_TRUE(whole.Start());
  CameraManager limited("out", "jpg", whole.Address().c_str(), false, 1, 0);
  limited.SetTimeouts(kQuick);
  const int64_t size = static_cast<int64_t>(capture.size());
  // The limit is inclusive: a body of exactly most bytes passes, one byte more is refused from its
  // header. The refused size must come first, because a buffer once grown for the whole capture
  // keeps its capacity and would break the check below.
  for (const int64_t most : {size - 1, size}) {
    limited.SetMaxReplyBytes(most);
    int length = 0, status = 200;
    const bool ok = limited.HttpGet(&length, &status, FileRequest().c_str());
    EXPECT_EQ(ok, most == size) << most;
    if (!ok) {
      EXPECT_STREQ(limited.ReplyBuffer(), "ERROR recv Header");
      EXPECT_LT(limited.ReplyCapacity(), size) << "nothing of the body kept";
    }
  }
}

TEST_F(CameraHttpGet, BufferGrowsWithTheBytesNotWithTheAnnouncedLength) {
  // 1000 MiB announced, the capture sent, then the camera closes.
  FakeCameraConfig config = Config(Fault::kWrongLength);
  // Exactly 1000 MiB, the largest length still accepted, so the request gets past the header and
  // fails only when the camera closes.
  config.lengthText = "1048576000";
  FakeCamera camera(config);
  ASSERT_TRUE(camera.Start());
  CameraManager manager("out", "jpg", camera.Address().c_str(), false, 1, 0);
  manager.SetTimeouts(kQuick);
  int length = 0, status = 200;
  EXPECT_STREQ(manager.HttpGetSync(&length, &status, FileRequest().c_str()), "ERROR socked closed");
  EXPECT_GT(manager.ReplyCapacity(), static_cast<int>(capture.size()));
  // Doubled as the bytes came: at most twice what arrived plus one chunk.
  EXPECT_LE(manager.ReplyCapacity(), 2 * (static_cast<int>(capture.size()) + CameraManager::kChunkBytes) + 2);
}

TEST_F(CameraHttpGet, DescriptorsAbove1024AreWaitedOn) {
  // Fill the descriptor table past 1024, so that the request's socket gets
  // a number an fd_set cannot hold.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 1100) {
    // The soft limit can be raised no further than the hard one. 1100 leaves 60 numbers above 1040
    // for the sockets of the camera and the request.
    limit.rlim_cur = std::min<rlim_t>(1100, limit.rlim_max);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur < 1100) GTEST_SKIP() << "the descriptor limit is below 1100";
  std::vector<int> held;
  // dup returns the lowest free number, so holding on to each result fills the table from the
  // bottom up until the numbers pass 1024.
  for (int fd = dup(0); fd >= 0 && fd < 1040; fd = dup(0)) held.push_back(fd);
  FakeCamera camera(Config(Fault::kNone));
  // The start is not asserted here: a failed check would leave the test with the held descriptors
  // still open. They are closed first and the results checked after.
  const bool started = camera.Start();
  CameraManager manager("out", "jpg", camera.Address().c_str(), false, 1, 0);
  manager.SetTimeouts(kQuick);
  int length = 0, status = 200;
  const bool ok = started && manager.HttpGet(&length, &status, FileRequest().c_str());
  for (const int fd : held) close(fd);
  EXPECT_TRUE(ok);
  EXPECT_EQ(length, static_cast<int>(capture.size()));
}

}  // namespace
