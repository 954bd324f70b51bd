// The board's event log stays bounded: in memory, on disk, and for events
// that repeat every millisecond.
#include "platform/board/EventLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace {

TEST(EventLogTest, MemoryAndFileStayBounded) {
  const std::string folder = ::testing::TempDir() + "/event_log_bounds";
  // Files left by an earlier run would distort the sizes checked below.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const std::string path = folder + "/events.log";
  board::EventLog log;
  log.Open(path);
  const std::string filler(100, 'x');
  const int lines = 30000;  // about 3 MB of file lines
  for (int i = 0; i < lines; ++i) log.Add(static_cast<unsigned long long>(i), "E" + std::to_string(i) + " " + filler);
  log.Flush();
  const std::vector<std::string> kept = log.Lines();
  ASSERT_EQ(kept.size(), board::EventLog::kMemoryLines);
  // Numbering starts at 0 and the newest lines are the ones kept: were 1,000 kept, they would run
  // from E29000 to E29999.
  EXPECT_EQ(kept.front().substr(0, kept.front().find(' ')), "E" + std::to_string(lines - kept.size()));
  EXPECT_EQ(kept.back().substr(0, kept.back().find(' ')), "E" + std::to_string(lines - 1));
  // A line is a little over 100 bytes, so the 200 spare bytes leave room for the one that crosses
  // the limit.
  EXPECT_LE(static_cast<long>(std::filesystem::file_size(path)), board::EventLog::kFileBytes + 200);
  // The older file is set aside only once it has reached the limit, hence a lower bound as well.
  EXPECT_GE(static_cast<long>(std::filesystem::file_size(path + ".1")), board::EventLog::kFileBytes);
  EXPECT_LE(static_cast<long>(std::filesystem::file_size(path + ".1")), board::EventLog::kFileBytes + 200);
}

TEST(EventLogTest, RepeatedEventsAreCountedAndLoggedWhenTheyChange) {
  board::EventLog log;
  for (int i = 0; i < 1000; ++i) log.AddChanged(static_cast<unsigned long long>(i), "MCU_LED", "MCU_LED 1 0 0");
  log.AddChanged(1000, "MCU_LED", "MCU_LED 0 1 0");
  log.AddChanged(1001, "MCU_LED", "MCU_LED 0 1 0");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"MCU_LED 1 0 0", "MCU_LED 0 1 0"}));
  // Repeats that add no line still count: 1,000 of the first text and 2 of the second.
  EXPECT_EQ(log.Count("MCU_LED"), 1002u);
  // After a clear the next one is logged again, whatever came before.
  log.Clear();
  log.AddChanged(1002, "MCU_LED", "MCU_LED 0 1 0");
  EXPECT_EQ(log.Lines(), std::vector<std::string>{"MCU_LED 0 1 0"});
  // Clearing drops the counts too; otherwise this would be 1,003.
  EXPECT_EQ(log.Count("MCU_LED"), 1u);
}

}  // namespace
