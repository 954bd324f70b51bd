// How a stitch ends when something goes wrong: each case with its result and
// status bytes. However it ends, the job's threads are joined before it
// returns and no temporary file is left behind.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <ostream>
#include <future>
#include <new>
#include <thread>

#include "stitch/core/JobTestHooks.h"
#include "stitch/core/LensImageStore.h"
#include "tests/integration/StitchJobHarness.h"
#include "tests/support/StitchableCapture.h"

namespace {

using namespace stitchtest;

// Byte position in the capture of the end, or the start, of lens `lens`'s
// preview at exposure 1.
int64_t PreviewFrameOffset(const Bytes& bytes, int lens, bool end) {
  BufferReader parsed(bytes);
  RawFileReader& reader = parsed.reader();
  EXPECT_EQ(reader.ReadRawFile(), 0);
  const TagJpgDataIndexInfo& entry = reader.jpgIndex[reader.FrameEntry(1, lens, 1)];
  return int64_t{reader.dataOffset} + entry.jpgFileOffset + (end ? entry.jpgFileSize : 0);
}

// Waits until byte `index` of the block reaches `value` (or a hang).
void AwaitStatusByte(const unsigned char* block, int index, int value) {
  const auto end = std::chrono::steady_clock::now() + kPromptly;
  while (__atomic_load_n(block + index, __ATOMIC_RELAXED) < value && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

struct FailureCase {
  const char* name;
  int result;
  unsigned char stage, error, lensesFed;
  // Sets up the capture bytes, the bytes that have arrived and the hooks.
  std::function<void(Bytes& bytes, int64_t& valid)> prepare;
  // When above 0: the download is cancelled once this many lenses were fed.
  int cancelWhenFed = 0;
  // The download stalls for good: the call must return within a second of
  // its error byte all the same.
  bool stalls = false;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

// The reader of the running case, for hooks that cancel it.
const BufferReader* gSource = nullptr;
unsigned char gBlock[16];
std::atomic<bool> gLateWrite{false};
std::atomic<bool> gPastTheStall{false};
std::atomic<bool> gSawStage19{false};

const FailureCase kCases[] = {
    // Lenses 0 to 2 arrive, then the download stalls and is cancelled.
    {"CancelWhilePreviewsDecode", -6, 3, 250, 3,
     [](Bytes& bytes, int64_t& valid) { valid = PreviewFrameOffset(bytes, 2, true); }, 3},
    {"CorruptJpegInOneLens", -6, 3, 250, 2,
     [](Bytes& bytes, int64_t&) {
       const int64_t start = PreviewFrameOffset(bytes, 2, false);
       bytes[start] = bytes[start + 1] = 0;  // no start-of-image marker
     }},
    // The bytes stop after lens 5. Once lens 0 is ready, a worker goes on to
    // lens 6, whose bytes never come, and waits in the reader (holding its
    // read lock); then the worker of lens 1 fails. That waiting worker is not
    // waited for.
    {"WorkerFailsWhileTheDownloadStalls", -6, 3, 250, 1,
     [](Bytes& bytes, int64_t& valid) {
       valid = PreviewFrameOffset(bytes, 5, true);
       gPastTheStall = false;
       TestHooks().beforePreviewDecode = [](int lens) {
         const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         auto waitFor = [&](const std::function<bool()>& done) {
           while (!done() && std::chrono::steady_clock::now() < end)
             std::this_thread::sleep_for(std::chrono::milliseconds(1));
         };
         if (lens >= 6) {
           waitFor([] { return LensImageStore::Instance()->PreviewState(0) == LensImageStore::kPreviewReady; });
           gPastTheStall = true;
         }
         if (lens == 1) {
           waitFor([] { return gPastTheStall.load(); });
           throw std::bad_alloc();
         }
       };
     },
     0, true},
    {"ExceptionOnAWorker", -6, 3, 250, 1,
     [](Bytes&, int64_t&) {
       TestHooks().beforePreviewDecode = [](int lens) {
         if (lens == 1) throw std::bad_alloc();
       };
     }},
    {"ExceptionOnTheDriverWhileWorkersRun", -1, 3, 0, 1,
     [](Bytes&, int64_t&) {
       TestHooks().previewFed = [](int lens, const unsigned char*) {
         if (lens == 1) throw std::bad_alloc();
       };
     }},
    {"DecodePoolDoesNotStart", -5, 3, 251, 0,
     [](Bytes&, int64_t&) {
       TestHooks().failWorkerStart = [](int worker) { return worker == 1; };
     }},
    {"FullResolutionThreadDoesNotStart", -7, 3, 251, 25,
     [](Bytes&, int64_t&) { TestHooks().failFullResThreadStart = [] { return true; }; }},
    {"CancelRightAfterTheFullResolutionThreadStarts", -100, 3, 0, 25,
     [](Bytes&, int64_t&) {
       TestHooks().failFullResThreadStart = [] {
         gSource->Cancel();
         return false;
       };
     }},
    // The renderer waits for lens 0's full-resolution image while the
    // full-resolution thread is still writing it when the cancel comes: the
    // render ends with -1, and the block the thread appends afterwards is
    // removed once the thread has been joined.
    {"CancelWhileTheRendererWaits", -1, 20, 1, 25,
     [](Bytes&, int64_t&) {
       DrawSmallPanorama();
       TestHooks().beforeFullResMark = [](int position) {
         if (position != 0) return;
         AwaitStatusByte(gBlock, 2, 18);
         gSource->Cancel();
         std::this_thread::sleep_for(std::chrono::milliseconds(200));
         const unsigned char lensImage[64] = {1};
         LensImageStore::Instance()->AppendToTempFile(lensImage, sizeof lensImage);
         gLateWrite = true;
       };
     }},
    // The cancel comes after two lenses have been rendered into their
    // tiles: the render stops, no panorama is written, and stages 19 and 20
    // are still reported. (Both render cases draw the small panorama: the
    // cancel's path does not depend on its size.)
    {"CancelWhileLensesRender", -1, 20, 1, 25,
     [](Bytes&, int64_t&) {
       DrawSmallPanorama();
       TestHooks().statusByteWritten = [](int byte, int value) {
         if (byte == 6 && value == 2) gSource->Cancel();
         if (byte == 2 && value == 19) gSawStage19 = true;
       };
     }},
};

class StitchJobFailures : public ::testing::TestWithParam<FailureCase> {
protected:
  void TearDown() override {
    ClearJobTestHooks();
    gSource = nullptr;
  }
};

TEST_P(StitchJobFailures, EndsWithItsCodeAndStatusBytes) {
  const FailureCase& c = GetParam();
  TestFolder folder(std::string("sjf") + c.name);
  const std::string name = CaptureName("fail");
  Bytes bytes = testsupport::StitchableCaptureBytes();
  int64_t valid = static_cast<int64_t>(bytes.size());
  c.prepare(bytes, valid);
  BufferReader source(bytes, valid);
  gSource = &source;
  std::memset(gBlock, 0, sizeof gBlock);

  auto stitch =
      std::async(std::launch::async, [&] { return StitchBuffer(source.handle(), folder.path(), name, gBlock); });
  if (c.cancelWhenFed > 0) {
    AwaitStatusByte(gBlock, 4, c.cancelWhenFed);
    source.Cancel();
  }
  if (c.stalls) {
    // The workers finish the lens in hand (a few hundred milliseconds under
    // the sanitizers on a loaded machine), then the call returns; it never
    // waits for bytes that do not come.
    AwaitStatusByte(gBlock, 3, 1);
    const auto failed = std::chrono::steady_clock::now();
    const bool prompt = stitch.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (!prompt) source.Cancel();  // lets a call that still waits end
    EXPECT_TRUE(prompt) << "the call waited for the stalled download after its failure";
    EXPECT_TRUE(gPastTheStall.load());
    std::printf("returned %.0f ms after the failure while the download stalled\n",
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - failed).count());
  }
  ASSERT_EQ(stitch.wait_for(kPromptly), std::future_status::ready);
  EXPECT_EQ(stitch.get(), c.result);
  EXPECT_EQ(gBlock[2], c.stage);
  EXPECT_EQ(gBlock[3], c.error);
  EXPECT_EQ(gBlock[4], c.lensesFed);
  // Nothing of the job is left in the output folder.
  EXPECT_EQ(folder.Entries(), std::vector<std::string>());
  if (std::string(c.name) == "CancelWhileTheRendererWaits") {
    EXPECT_TRUE(gLateWrite.load());
  }
  if (std::string(c.name) == "CancelWhileLensesRender") {
    EXPECT_TRUE(gSawStage19.load());
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StitchJobFailures, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FailureCase>& info) { return info.param.name; });

}  // namespace
