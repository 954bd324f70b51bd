/*
 * Checks the start values of the control state and the form and target of log lines. The state is
 * filled with a pattern before it is initialised, so the values found come from the
 * initialisation. The log tests run on a simulated board, whose USB disk decides by the presence
 * of a debug file where lines go.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "camera/TorvControlSignals.h"
#include "camera/tests/BoardFixture.h"

namespace {

TEST(ControlSignalsTest, StartValues) {
  auto sigs = std::make_unique<TagControlSignals>();
  std::memset(sigs.get(), 0xA5, sizeof *sigs);
  TorvInitControlSignals(sigs.get());
  EXPECT_EQ(sigs->rawLoadInfo, 255);
  EXPECT_EQ(sigs->reqConnect, 85);
  EXPECT_EQ(sigs->serialFd, -1);
  EXPECT_EQ(sigs->thumbCamIdx, 12);
  EXPECT_EQ(sigs->ledCtrl0B + sigs->ledCtrl0G + sigs->ledCtrl0R, 3);
  EXPECT_EQ(sigs->deviceId, 2);
  for (uint8_t v : sigs->batVoltageVal) ASSERT_EQ(v, 127);
  for (int8_t t : sigs->camTemp) ASSERT_EQ(t, 127);
  EXPECT_EQ(sigs->needQuit, 0);
  EXPECT_EQ(sigs->remoteCapCmd, 0u);
  EXPECT_EQ(sigs->fileList[0], 0);
  EXPECT_EQ(sigs->prefix[11], 0);
  EXPECT_EQ(sigs->camTemp[24], 127);
}

using LogTest = BoardTest;

// Every line is "function:line: text", one line per call, a line feed added
// when the text has none; a text too long for the line is cut but still ends
// the line.
TEST_F(LogTest, LineForm) {
  StartBoard();
  // The first TORV_LOG must stay on the very next line and the second right below it, since the
  // expected text is built from these line numbers.
  const int line = __LINE__ + 1;
  TORV_LOG("value %d", 7);
  TORV_LOG("two\n");
  TORV_LOG("%s", std::string(3000, 'x').c_str());
  const std::string log = Log();
  EXPECT_EQ(log.substr(0, log.find("two")), "TestBody:" + std::to_string(line) + ": value 7\nTestBody:" +
                                                std::to_string(line + 1) + ": ");
  EXPECT_EQ(LogCount("\n"), 3);
  EXPECT_EQ(log.back(), '\n');
}

TEST_F(LogTest, DebugFileOnTheUsbDiskIsEmptiedAndUsed) {
  StartBoard();
  std::fclose(g_torvDebug);
  g_torvDebug = nullptr;
  // 0 is returned with and without the file, so only g_torvDebug tells the two apart.
  EXPECT_EQ(TorvOpenDebugFile(), 0);  // no debug file: standard error
  EXPECT_EQ(g_torvDebug, nullptr);
  const std::string debug = Root() + "/mnt/udisk/debug";
  { std::ofstream(debug) << "old run\n"; }
  EXPECT_EQ(TorvOpenDebugFile(), 0);
  ASSERT_NE(g_torvDebug, nullptr);
  TORV_LOG("Full Start");
  // The file is read through a second stream, which sees only what has been flushed.
  TorvFlushLog();
  std::ifstream in(debug);
  std::string first;
  std::getline(in, first);
  EXPECT_NE(first.find(": Full Start"), std::string::npos);
  EXPECT_EQ(first.find("old run"), std::string::npos);
}

}  // namespace
