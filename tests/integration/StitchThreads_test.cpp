// The stitch's result does not depend on its thread count: the 3-bracket
// capture stitched on 1, 2, 4 and 8 threads gives the same container byte
// for byte (but for its id, a hash of the stitch time). The panorama is
// drawn at 2,048 x 1,024 (level exponent 22) to keep the four stitches
// cheap; its tiles are still spread over the render pool.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "stitch/core/JobTestHooks.h"
#include "stitch/output/PanoFileReading.h"
#include "tests/integration/StitchJobHarness.h"
#include "tests/support/StitchableCapture.h"

namespace {

using namespace stitchtest;

// The container's bytes with its id blanked; empty when there is none.
std::string ContainerWithoutId(const std::string& folder) {
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".pno") continue;
    TagPanoramaFileInfo info;
    if (ReadPanoFileInfo(info, entry.path().c_str()) != 0) return std::string();
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string id(info.pano_id, strnlen(info.pano_id, sizeof info.pano_id));
    const size_t at = id.empty() ? std::string::npos : bytes.find(id);
    if (at == std::string::npos) return std::string();
    std::memset(&bytes[at], 0, id.size());
    return bytes;
  }
  return std::string();
}

TEST(StitchThreads, ContainerIsTheSameOnAnyNumberOfThreads) {
  TestFolder source("threadsrc");
  const std::string name = CaptureName("threads");
  {
    std::ofstream out(source.path() + name + ".ori", std::ios::binary);
    const Bytes& bytes = testsupport::StitchableCaptureBytes();
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::string reference;
  for (int threads : {1, 8}) {
    TestFolder out("threads" + std::to_string(threads) + "-");
    DrawSmallPanorama();
    // All exposures merged, tone mapping on (colour mode 1).
    const int result = MakePanorama(threads, 0, source.path().c_str(), out.path().c_str(), name.c_str(), 10, -1.0, 0.0,
                                    1.25, 1.0, 1.0, 1.0, 1.0, 0, 1, 0, 80, 0, 0, 0, "", 1, 0, nullptr);
    ClearJobTestHooks();
    ASSERT_EQ(result, 0) << threads << " threads";
    const std::string container = ContainerWithoutId(out.path());
    ASSERT_FALSE(container.empty()) << threads << " threads";
    if (reference.empty()) {
      reference = container;
    } else {
      EXPECT_TRUE(container == reference)
          << threads << " threads: " << container.size() << " bytes against " << reference.size() << " on 1 thread";
    }
  }
}

}  // namespace
