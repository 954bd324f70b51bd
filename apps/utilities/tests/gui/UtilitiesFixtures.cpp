/*
 * Makes panorama inputs, packs them and measures how far two pictures differ. A drawn wave picture
 * is encoded to a JPEG next to a generated ".inf", the packer turns the pair into a container, and
 * the finished folder stays in the test cache for later processes. The picture handed back is the
 * decoded JPEG, so comparisons leave out the loss of that first encoding. Failures come back as an
 * empty picture or a message.
 */
#include "apps/utilities/tests/gui/UtilitiesFixtures.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "apps/utilities/BgrJpeg.h"
#include "apps/utilities/PanoPacker.h"
#include "tests/support/TestCache.h"

namespace utiltest {

Picture WavePicture(int width, int height) {
  Picture p{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 3)};
  const double kTwoPi = 6.283185307179586;
  uint8_t* out = p.bgr.data();
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c) {
        // The waves stay within 128 +- 70; with the block offsets below, v lies between 28 and
        // 243, so the clamp cuts nothing.
        double v = 128 + 50 * std::sin(kTwoPi * (3.0 * x / width + 0.3 * c)) * std::cos(kTwoPi * 2.0 * y / height) +
                   20 * std::sin(kTwoPi * (x + 2 * y) / 1500.0 + c);
        const int bx = x / 64, by = y / 64;
        // About one block in eleven is tinted: block (0, 0) gets +45 in channel 0 and -30 in the
        // other two.
        if ((bx * 7 + by * 3) % 11 == 0) v += (c == (bx + by) % 3) ? 45 : -30;
        *out++ = static_cast<uint8_t>(std::lround(std::min(255.0, std::max(0.0, v))));
      }
  return p;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  // A file that cannot be opened gives an empty vector, just as an empty file does.
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

Picture ReadJpeg(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadBytes(path);
  Picture p;
  if (!bgrjpeg::ReadJpegSize(bytes.data(), bytes.size(), &p.width, &p.height)) return {};
  p.bgr.resize(static_cast<size_t>(p.width) * p.height * 3);
  std::vector<uint8_t> scratch;
  if (!bgrjpeg::DecodeToBgr(bytes.data(), bytes.size(), p.width, p.height, p.bgr.data(), false, scratch)) return {};
  return p;
}

Picture WriteJpeg(const std::string& path, const Picture& picture, int quality) {
  std::vector<uint8_t> yuv(bgrjpeg::YuvBytes(picture.width, picture.height, TJSAMP_444));
  std::vector<uint8_t> out(bgrjpeg::EncodedBound(picture.width, picture.height, TJSAMP_444));
  const long size = bgrjpeg::EncodeBgr(picture.bgr.data(), picture.width, picture.height, TJSAMP_444, quality, false,
                                       yuv.data(), out.data(), out.size());
  if (size <= 0) return {};
  // The buffer has the size of the upper bound; without the cut its unused tail would land in the
  // file.
  out.resize(static_cast<size_t>(size));
  if (!WriteBytes(path, out)) return {};
  return ReadJpeg(path);
}

double Psnr(const Picture& a, const Picture& b) {
  // Unequal sizes or an empty picture score 0, which fails a test's lower limit instead of reading
  // out of bounds.
  if (a.width != b.width || a.height != b.height || a.bgr.empty()) return 0;
  double sum = 0;
  for (size_t k = 0; k < a.bgr.size(); ++k) {
    const double d = static_cast<double>(a.bgr[k]) - b.bgr[k];
    sum += d * d;
  }
  const double mse = sum / static_cast<double>(a.bgr.size());
  // Equal pictures would divide by zero, so they score 99. The tests' limit of 34 dB is a mean
  // squared error of about 25.9, some 5 levels per value.
  return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

void TopLevelSize(int topLevel, int* width, int* height) {
  testsupport::PanoTestOptions o;
  o.topLevel = topLevel;
  const std::vector<uint8_t> inf = testsupport::BuildInfTestFile(o);
  // The file info follows the magic, the raw header chunk and its own head.
  const uint8_t* info = inf.data() + 2 + 6 + 256 + 6;
  // Little-endian 32-bit values. Widths start at 64 and heights at 128, so level 10 is read at 104
  // and 168; a level above 15 would run from the widths into the heights.
  const auto i32 = [&](int at) {
    return static_cast<int>(info[at] | (info[at + 1] << 8) | (info[at + 2] << 16) | (info[at + 3] << 24));
  };
  *width = i32(64 + 4 * topLevel);
  *height = i32(128 + 4 * topLevel);
}

Picture WritePackerInput(const std::string& base, int topLevel) {
  int w = 0, h = 0;
  TopLevelSize(topLevel, &w, &h);
  // The same options as in TopLevelSize, so the picture has the size the ".inf" states; the packer
  // refuses a narrower one.
  testsupport::PanoTestOptions o;
  o.topLevel = topLevel;
  if (!testsupport::WriteInfTestFile(base + ".inf", o)) return {};
  return WriteJpeg(base + ".jpg", WavePicture(w, h), 95);
}

std::string Pack(const std::string& base, const std::string& pno) {
  PanoPacker packer;
  if (!packer.StartPack(base + ".jpg", base + ".inf", pno)) return packer.Message();
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  // FinishPack comes only after the done count reaches the task count; the time limit turns a
  // stuck worker into a message instead of a hanging test.
  while (packer.DoneCount() < packer.TaskCount()) {
    if (std::chrono::steady_clock::now() > giveUp) return "the workers never finished";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!packer.FinishPack()) return packer.Message();
  return "";
}

namespace {

// The packed folders (and their lock files) of other builds.
void RemoveOtherBuilds(const std::string& cache, const std::string& key) {
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(cache, ignored)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("packed-", 0) == 0 && name.rfind(key, 0) != 0) std::filesystem::remove_all(entry.path(), ignored);
  }
}

}  // namespace

const Packed& PackedPanorama(int topLevel) {
  // Map entries keep their address when others are added, so returned references stay valid. A
  // failure is kept too: this process does not try that level again.
  static std::map<int, Packed> packed;
  auto found = packed.find(topLevel);
  if (found != packed.end()) return found->second;
  // Made once for every test process of this build: in a folder of the
  // build tree's test cache named after the build of the program (whose
  // packer wrote it), built aside and renamed into place. Folders that
  // earlier builds made are removed then.
  const std::string cache = testsupport::TestCacheDir();
  // The closing dash keeps one build key from matching a longer one that starts with it. The level
  // is left out, so RemoveOtherBuilds spares this build's other levels.
  const std::string key = "packed-" + testsupport::ProgramBuildKey() + "-";
  const std::string dir = cache + "/" + key + std::to_string(topLevel);
  const std::string name = "2024-05-17_10.20." + std::to_string(20 + topLevel);
  Packed p;
  p.base = dir + "/" + name;
  p.pno = p.base + ".pno";
  {
    // Held over the check, the build and the rename, because all processes use the same ".part"
    // folder.
    const testsupport::TestCacheLock lock(dir);
    if (!std::filesystem::exists(p.pno)) {
      const std::string part = dir + ".part";
      // A run that was stopped midway may have left files here.
      std::filesystem::remove_all(part);
      std::filesystem::create_directories(part);
      std::string made = WritePackerInput(part + "/" + name, topLevel).bgr.empty() ? "no input" : "";
      if (made.empty()) made = Pack(part + "/" + name, part + "/" + name + ".pno");
      if (!made.empty()) {
        p.result = made;
        return packed.emplace(topLevel, std::move(p)).first->second;
      }
      // A folder without its container may still stand here, and a rename onto a non-empty folder
      // fails.
      std::filesystem::remove_all(dir);
      std::filesystem::rename(part, dir);
      RemoveOtherBuilds(cache, key);
    }
  }
  p.source = ReadJpeg(p.base + ".jpg");
  p.result = p.source.bgr.empty() ? "no input" : "";
  return packed.emplace(topLevel, std::move(p)).first->second;
}

// A second call with the same name empties the first folder, so tests that run together need
// different names.
std::string FreshFolder(const std::string& name) {
  const std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

}  // namespace utiltest
