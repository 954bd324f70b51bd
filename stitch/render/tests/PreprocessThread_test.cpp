#include "stitch/render/PreprocessThread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include "stitch/core/JobTestHooks.h"
#include "stitch/core/LensImageStore.h"
#include "stitch/render/FullResMergeEngine.h"

namespace {

class PreprocessThreadTest : public ::testing::Test {
protected:
  void SetUp() override { LensImageStore::Instance()->Reset(4); }
  void TearDown() override {
    ClearJobTestHooks();
    LensImageStore::Free();
  }
  static void AwaitEnd(const PreprocessThread& thread) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (thread.IsRunning() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

TEST_F(PreprocessThreadTest, WaitsForTheGoMarkThenMarksEveryPosition) {
  LensImageStore& store = *LensImageStore::Instance();
  PreprocessThread thread(std::unique_ptr<FullResMergeEngine>(new FullResMergeEngine(1)), nullptr, nullptr, 4, 25);
  ASSERT_TRUE(thread.CreateThread());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(thread.IsRunning());
  EXPECT_EQ(store.FullResState(0), 0);
  store.SetGoMark();
  AwaitEnd(thread);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(store.FullResState(i), LensImageStore::kFullResReady) << i;
  EXPECT_EQ(store.FullResState(4), 0);
}

// A failure on the thread marks the position it was working on, so that the
// renderer stops waiting for it; the thread ends.
TEST_F(PreprocessThreadTest, AFailureMarksItsPositionFailed) {
  LensImageStore& store = *LensImageStore::Instance();
  TestHooks().beforeFullResMark = [](int position) {
    if (position == 2) throw std::runtime_error("no memory for the full frames");
  };
  store.SetGoMark();
  PreprocessThread thread(std::unique_ptr<FullResMergeEngine>(new FullResMergeEngine(1)), nullptr, nullptr, 4, 25);
  ASSERT_TRUE(thread.CreateThread());
  AwaitEnd(thread);
  EXPECT_EQ(store.FullResState(1), LensImageStore::kFullResReady);
  EXPECT_EQ(store.FullResState(2), LensImageStore::kFullResFailed);
  EXPECT_EQ(store.FullResState(3), 0);
}

// Destroyed before the go mark: the thread is stopped and joined.
TEST_F(PreprocessThreadTest, StoppedBeforeTheGoMark) {
  auto thread = std::make_unique<PreprocessThread>(std::unique_ptr<FullResMergeEngine>(new FullResMergeEngine(1)),
                                                   nullptr, nullptr, 4, 25);
  ASSERT_TRUE(thread->CreateThread());
  thread.reset();
  EXPECT_EQ(LensImageStore::Instance()->FullResState(0), 0);
}

}  // namespace
