// The build tree's cache of slow test inputs: files appear whole under their
// name or not at all, and of two holders that lock the same name the
// second waits for the first.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "tests/support/CaptureFixtures.h"
#include "tests/support/TestCache.h"

namespace {

TEST(TestCache, WrittenFileReadsBackWholeAndLeavesNoPart) {
  testsupport::TempFolder folder;
  const std::string path = folder.Sub("input.bin");
  EXPECT_TRUE(testsupport::ReadCacheFile(path).empty());
  std::vector<uint8_t> bytes(100000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  ASSERT_TRUE(testsupport::WriteCacheFile(path, bytes));
  EXPECT_EQ(testsupport::ReadCacheFile(path), bytes);
  EXPECT_EQ(testsupport::ListFolder(folder.Path()), std::vector<std::string>({"input.bin"}));

  // A folder that is not there: nothing is written, no part stays.
  EXPECT_FALSE(testsupport::WriteCacheFile(folder.Sub("missing/input.bin"), bytes));
  EXPECT_EQ(testsupport::ListFolder(folder.Path()), std::vector<std::string>({"input.bin"}));
  EXPECT_FALSE(std::filesystem::exists(folder.Sub("missing")));
}

// Each lock opens the file anew, so two locks of one process exclude each
// other as those of two processes do.
TEST(TestCache, SecondLockWaitsForTheFirst) {
  testsupport::TempFolder folder;
  const std::string path = folder.Sub("input.bin");
  const std::string made = folder.Sub("made");
  bool madeWhenLocked = false;
  std::thread second;
  {
    const testsupport::TestCacheLock lock(path);
    second = std::thread([&] {
      // Under the lock the first holder's file is always there.
      const testsupport::TestCacheLock waiting(path);
      madeWhenLocked = std::filesystem::exists(made);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_TRUE(testsupport::WriteCacheFile(made, {1}));
  }
  second.join();
  EXPECT_TRUE(madeWhenLocked) << "the second lock was taken while the first was held";
}

}  // namespace
