#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "stitch/core/LumiskApi.h"
#include "tests/support/StitchableCapture.h"

namespace {

TEST(StitchJobTiming, OneFileStitch) {
  auto t0 = std::chrono::steady_clock::now();
  const testsupport::Bytes& bytes = testsupport::StitchableCaptureBytes();
  auto t1 = std::chrono::steady_clock::now();
  const std::string folder = ::testing::TempDir();
  const std::string name = "tm" + std::to_string(getpid()) + "2024-05-17_10.20.30";
  FILE* f = fopen((folder + name + ".ori").c_str(), "wb");
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  for (int threads : {1, 4}) {
    unsigned char block[16] = {};
    auto t2 = std::chrono::steady_clock::now();
    int r = MakePanorama(threads, 0, folder.c_str(), folder.c_str(), name.c_str(), 0, -1.0, 0.0, 1.25, 1, 1, 1, 1.0, 0, 0, 0,
                         80, 0, 0, 0, "", 1, 0, block);
    auto t3 = std::chrono::steady_clock::now();
    printf("threads %d result %d stage %d err %d fed %d done %d  %.3f s\n", threads, r, block[2], block[3], block[4], block[6],
           std::chrono::duration<double>(t3 - t2).count());
  }
  printf("capture %zu bytes, %.3f s\n", bytes.size(), std::chrono::duration<double>(t1 - t0).count());
}

}  // namespace
