/*
 * Supplies capture files for tests and reads back their lens records. The scene captures are
 * synthetic, made on first use under a lock and then reused from the test cache.
 */
#include "apps/utilities/tests/gui/VarnholtFixtures.h"

#include <cstdio>
#include <filesystem>

#include "stitch/core/RawFileReaderFileOnly.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/SyntheticCapture.h"
#include "tests/support/TestCache.h"

namespace varnholttest {

bool WriteSmallCapture(const std::string& path, int deviceId) {
  return testsupport::WriteOriFile(path, testsupport::OriCapture::Make(deviceId));
}

std::string SceneCapture(bool threeLens) {
  // The name carries no build key, so an existing file is reused even after the options below
  // change; a new name forces a new file.
  const std::string path = testsupport::TestCacheDir() + (threeLens ? "/varnholt-column-v1.ori" : "/varnholt-sphere-v1.ori");
  testsupport::TestCacheLock lock(path);
  if (std::filesystem::exists(path)) return path;
  testsupport::SyntheticOptions options;
  options.columnImages = threeLens ? 30 : 0;
  options.lenses = threeLens ? std::vector<int>{0, 1, 3} : std::vector<int>{0, 1, 2};
  options.halfSize = threeLens;  // the 3-lens kind lists its half-size images
  testsupport::SyntheticCapture made;
  std::string error;
  if (!testsupport::MakeSyntheticCapture(options, &made, &error)) {
    std::fprintf(stderr, "scene capture: %s\n", error.c_str());
    return std::string();
  }
  testsupport::OriCapture& cap = made.capture;
  const int images = threeLens ? 30 : 25;
  for (int k = 0; k < images; ++k)
    for (int e = 0; e < cap.Exposures(); ++e) {
      // Only empty frames are filled, so the images the synthetic capture already holds stay as
      // they are.
      if (cap.Frame(2, k, e).empty()) cap.Frame(2, k, e) = testsupport::GrayFullFrame();
      if (threeLens && cap.Frame(1, k, e).empty()) cap.Frame(1, k, e) = testsupport::OriCapture::DefaultFrame(1, k, e);
    }
  cap.dataOrder.clear();
  const std::string part = path + ".part";
  if (!testsupport::WriteOriFile(part, cap)) return std::string();
  // Renamed only once fully written, so an interrupted write is not taken for a finished capture.
  std::filesystem::rename(part, path);
  return path;
}

std::string CaptureRecords(const std::string& path) {
  RawFileReaderFileOnly reader(path.c_str());
  if (reader.ReadRawFile() != 0) return std::string();
  // 32 bytes per lens, copied by length so that zero bytes do not end the string.
  return std::string(reinterpret_cast<const char*>(reader.confInfos), static_cast<size_t>(reader.lensCount) * 32);
}

}  // namespace varnholttest
