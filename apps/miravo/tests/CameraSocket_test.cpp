// The camera link's receive deadline holds while bytes keep coming; a rate
// window of any length is waited on without overflowing the clock.
#include "apps/miravo/CameraSocket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#include <string>

#include "tests/support/WebPageFetch.h"

namespace {

TEST(CameraSocket, DeadlineEndsReceivesWhileBytesAreWaiting) {
  const testsupport::TakenLoopbackPort listener;
  ASSERT_GT(listener.port(), 0);
  CameraSocket socket(CameraLinkTimeouts{1000, 1000, 1000});
  ASSERT_EQ(socket.Connect("127.0.0.1:" + std::to_string(listener.port())), CameraSocket::kConnected);
  const int peer = accept(listener.fd(), nullptr, nullptr);
  ASSERT_GE(peer, 0);
  const std::string lines = "X-Pad: 1\r\nX-Pad: 2\r\nX-Pad: 3\r\n";
  ASSERT_EQ(send(peer, lines.data(), lines.size(), 0), static_cast<ssize_t>(lines.size()));
  ASSERT_EQ(socket.WaitReadable(1000), 1);

  char line[64];
  ASSERT_GT(socket.GetLine(line, sizeof line), 0);  // no deadline yet
  socket.SetDeadline(CameraSocket::Clock::now() - std::chrono::milliseconds(1));
  EXPECT_EQ(socket.GetLine(line, sizeof line), 0);
  char byte = 0;
  EXPECT_EQ(socket.Receive(&byte, 1), -1);
  socket.ClearDeadline();
  EXPECT_EQ(socket.Receive(&byte, 1), 1);  // the bytes were there all along
  close(peer);
}

// The longest window a setting gives, and one far longer (a floor made in
// code): a receive under the floor's watch takes the bytes that come, and
// the link is not past its limits, however far off the floor's cut lies.
TEST(CameraSocket, ReceivesUnderTheLongestRateWindowsTakeTheirBytes) {
  RateFloor longest;
  ASSERT_TRUE(ParseRateFloor(("16384/" + std::to_string(kMaxRateWindowMs)).c_str(), &longest));
  const RateFloor floors[] = {longest, {16384, std::numeric_limits<int64_t>::max() / 4}};
  for (const RateFloor& floor : floors) {
    SCOPED_TRACE(floor.windowMs);
    const testsupport::TakenLoopbackPort listener;
    ASSERT_GT(listener.port(), 0);
    CameraLinkTimeouts timeouts{1000, 1000, 1000};
    timeouts.rate = floor;
    CameraSocket socket(timeouts);
    ASSERT_EQ(socket.Connect("127.0.0.1:" + std::to_string(listener.port())), CameraSocket::kConnected);
    const int peer = accept(listener.fd(), nullptr, nullptr);
    ASSERT_GE(peer, 0);
    socket.WatchRate();
    EXPECT_FALSE(socket.PastLimits());
    ASSERT_EQ(send(peer, "abc", 3, 0), 3);
    char bytes[8] = {};
    EXPECT_EQ(socket.Receive(bytes, sizeof bytes), 3);
    EXPECT_EQ(std::string(bytes, 3), "abc");
    EXPECT_FALSE(socket.PastLimits());
    close(peer);
  }
}

}  // namespace
