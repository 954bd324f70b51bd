#include "stitch/render/PreprocessThread.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "stitch/core/JobTestHooks.h"
#include "stitch/core/LensImageStore.h"
#include "stitch/render/FullResMergeEngine.h"

PreprocessThread::PreprocessThread(std::unique_ptr<FullResMergeEngine> engine, RawFileReader* reader,
                                   const std::vector<SpotEntry>* spots, int lensCount, int tablesLensCount)
    : engine_(std::move(engine)),
      reader_(reader),
      spots_(spots),
      lensCount_(std::min(std::max(lensCount, 0), kMaxLenses)),
      tablesLensCount_(tablesLensCount) {
  std::fill(std::begin(bandingLevels), std::end(bandingLevels), -1);
}

PreprocessThread::~PreprocessThread() { TerminateThread(); }

int PreprocessThread::Run() {
  LensImageStore& store = *LensImageStore::Instance();
  int result = 0;
  int position = 0;
  try {
    while (!store.GoMarkSet() && !stopFlag) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!store.GoMarkSet()) {
      result = -100;
    } else {
      const JobTestHooks& hooks = TestHooks();
      for (; position < lensCount_ && !stopFlag; ++position) {
        // Reading, decoding, spot patching and merging of the lens's full
        // frames come with the full-resolution merge.
        if (hooks.beforeFullResMark) hooks.beforeFullResMark(position);
        store.SetFullResState(position, LensImageStore::kFullResReady);
      }
    }
  } catch (...) {
    // The renderer waits for this position: tell it that it will not come.
    store.SetFullResState(position, LensImageStore::kFullResFailed);
  }
  engine_.reset();
  return result;
}
