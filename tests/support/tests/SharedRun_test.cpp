// Records of a shared run: made once per program build and process, read
// back as written, and an older build's record under the same name goes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/SharedRun.h"
#include "tests/support/TestCache.h"

namespace {

TEST(SharedRun, RecordIsMadeOnceAndReplacesAnOlderBuildsRecord) {
  const std::string name = "shared-run-test-" + std::to_string(getpid());
  const std::string folder = testsupport::TestCacheDir() + "/runs/";
  std::filesystem::create_directories(folder);
  const std::string older = folder + name + ".build-older.rec";
  ASSERT_TRUE(testsupport::WriteCacheFile(older, {9, 9}));

  int runs = 0;
  auto make = [&] {
    ++runs;
    testsupport::RecordWriter w;
    w.Put(int32_t{-7});
    w.PutVector(std::vector<double>{0.5, 2.25});
    return w.bytes();
  };
  const std::vector<uint8_t> first = testsupport::SharedRecord(name, make);
  const std::vector<uint8_t> second = testsupport::SharedRecord(name, make);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(first, second);
  const std::string kept = folder + name + ".build-" + testsupport::ProgramStamp() + ".rec";
  EXPECT_EQ(testsupport::ReadCacheFile(kept), first);
  EXPECT_FALSE(std::filesystem::exists(older));
  std::filesystem::remove(kept);
  std::filesystem::remove(folder + name + ".lock");

  testsupport::RecordReader r(first);
  EXPECT_EQ(r.Get<int32_t>(), -7);
  EXPECT_EQ(r.GetVector<double>(), (std::vector<double>{0.5, 2.25}));
  EXPECT_TRUE(r.ok());
}

// A record cut short or with bytes left over reads as not ok; a vector
// longer than what is left is not read at all.
TEST(SharedRun, ShortOrLongRecordIsNotOk) {
  testsupport::RecordWriter w;
  w.PutVector(std::vector<int32_t>{1, 2, 3});
  std::vector<uint8_t> bytes = w.bytes();
  bytes.pop_back();
  testsupport::RecordReader cut(bytes);
  EXPECT_TRUE(cut.GetVector<int32_t>().empty());
  EXPECT_FALSE(cut.ok());

  std::vector<uint8_t> longer = w.bytes();
  longer.push_back(0);
  testsupport::RecordReader extra(longer);
  EXPECT_EQ(extra.GetVector<int32_t>().size(), 3u);
  EXPECT_FALSE(extra.ok());
}

}  // namespace
