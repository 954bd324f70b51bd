// The thread that makes one stitching-library call over a raw reader whose
// bytes may still be arriving. Its result is kRunning until the call returns,
// then the call's result (0 or the library's negative code).
#pragma once

#include <atomic>
#include <string>

#include "apps/miravo/TagStitchTask.h"
#include "stitch/core/SimpleThreadEx.h"
#include "stitch/job/LumiskApi.h"

class PanoStitcher : public SimpleThreadEx {
public:
  static constexpr int kRunning = -1000;

  PanoStitcher(LumiskReader reader, int threadCount, int memoryMode, const char* outputFolder,
               const TagStitchTask& task, unsigned char* statusBlock);
  // Waits for the stitch call to return: the library does not look at the
  // stop flag, so this returns once the call has ended.
  ~PanoStitcher() override;

  int Run() override;
  int Result() const { return result_.load(); }

private:
  LumiskReader reader_;
  int threadCount_;
  int memoryMode_;
  std::string outputFolder_;
  TagStitchTask task_;
  unsigned char* statusBlock_;
  std::atomic<int> result_{kRunning};
};
