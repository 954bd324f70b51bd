// Helpers of the stitch job tests: the stitch calls with the arguments the
// tests vary, a reader over a caller buffer, a folder of its own per test,
// and the check of a lens preview against a direct decode of its frame.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "stitch/core/JobTestHooks.h"
#include "stitch/core/RawFileReader.h"
#include "stitch/core/StitchContext.h"
#include "stitch/job/LumiskApi.h"
#include "stitch/output/JpegCodec.h"
#include "stitch/render/PreviewHdrMerger.h"
#include "tests/support/OriWriter.h"
#include "tests/support/SmallPanorama.h"

namespace stitchtest {

using testsupport::Bytes;

// The header date of every test capture.
constexpr const char* kCaptureDate = "2024-05-17_10.20.30";
// A wait that only a hang exceeds.
constexpr auto kPromptly = std::chrono::seconds(300);

// The stitch arguments the tests vary; the others are the core stitcher's
// usual values.
struct StitchArgs {
  int threads = 4;
  int hdrSel = 0;
  int outputType = 0;
  int stitchMode = 0;
  int gyroMode = 0;
  int templateMode = 0;
  std::string templateFile;
  int gammaMode = 1;
  int wbMode = 0;
};

inline int StitchBuffer(LumiskReader reader, const std::string& folder, const std::string& name, unsigned char* block,
                        const StitchArgs& a = StitchArgs()) {
  return MakePanoramaBuf(a.threads, 0, reader, folder.c_str(), name.c_str(), a.hdrSel, -1.0, 0.0, 1.25, 1.0, 1.0, 1.0,
                         1.0, a.outputType, 0, 0, 80, a.stitchMode, a.gyroMode, a.templateMode, a.templateFile.c_str(),
                         a.gammaMode, a.wbMode, block);
}

inline int StitchFile(const std::string& folder, const std::string& name, unsigned char* block,
                      const StitchArgs& a = StitchArgs()) {
  return MakePanorama(a.threads, 0, folder.c_str(), folder.c_str(), name.c_str(), a.hdrSel, -1.0, 0.0, 1.25, 1.0, 1.0,
                      1.0, 1.0, a.outputType, 0, 0, 80, a.stitchMode, a.gyroMode, a.templateMode,
                      a.templateFile.c_str(), a.gammaMode, a.wbMode, block);
}

// For stitches whose checks end before the panorama (testsupport's).
using testsupport::DrawSmallPanorama;

// A reader over a buffer of the caller's kind, with `valid` bytes arrived.
class BufferReader {
public:
  BufferReader(const Bytes& bytes, int64_t valid) : buffer_(bytes) {
    handle_ = InitRawFileReader(buffer_.data(), static_cast<int>(buffer_.size()));
    UpdateRawFileReader(handle_, static_cast<int>(valid));
  }
  explicit BufferReader(const Bytes& bytes) : BufferReader(bytes, static_cast<int64_t>(bytes.size())) {}
  ~BufferReader() { CleanRawFileReader(handle_); }
  BufferReader(const BufferReader&) = delete;
  BufferReader& operator=(const BufferReader&) = delete;

  LumiskReader handle() const { return handle_; }
  RawFileReader& reader() const { return *static_cast<RawFileReader*>(handle_); }
  void Cancel() const { UpdateRawFileReader(handle_, -1); }

private:
  Bytes buffer_;
  LumiskReader handle_;
};

// A fresh folder per test ("/" at the end), removed with everything in it.
class TestFolder {
public:
  explicit TestFolder(const std::string& tag)
      : path_(::testing::TempDir() + tag + std::to_string(getpid()) + "/") {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TestFolder() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  // Names of the folder's entries.
  std::vector<std::string> Entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) names.push_back(entry.path().filename());
    return names;
  }
  bool Has(const std::string& name) const { return std::filesystem::exists(path_ + name); }
  // Name of an entry ending with `suffix` ("" when there is none).
  std::string EntryEndingWith(const std::string& suffix) const {
    std::string found;
    for (const std::string& entry : Entries())
      if (entry.size() > suffix.size() && entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) == 0)
        found = entry;
    return found;
  }

private:
  std::string path_;
};

inline std::string CaptureName(const std::string& prefix) { return prefix + kCaptureDate; }

// Digest of a lens's whole preview image.
inline size_t PreviewDigest(const unsigned char* image) {
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(image), PreviewHdrMerger::kImageSize));
}

// True when `image` is lens `lens`'s selected frame decoded directly and
// written through a merger of its own (with the running job's tables).
inline bool IsDirectDecodeOf(RawFileReader& reader, int lens, int exposure, const unsigned char* image) {
  constexpr int W = PreviewHdrMerger::kWidth, H = PreviewHdrMerger::kHeight;
  Bytes jpeg(static_cast<size_t>(reader.GetJpgFileSize(1, lens, exposure)));
  std::vector<unsigned char> bgr(3 * W * H), yuv(3 * W * H), expected(PreviewHdrMerger::kImageSize);
  if (!reader.GetJpgFile(jpeg.data(), 1, lens, exposure)) return false;
  if (DecodeJpgBuf(bgr.data(), yuv.data(), jpeg.data(), static_cast<int>(jpeg.size()), W, H, 1, yuv.size()) < 0)
    return false;
  PreviewHdrMerger merger;
  merger.WriteSingle(expected.data(), bgr.data(), lens);
  return std::equal(expected.begin(), expected.end(), image);
}

}  // namespace stitchtest
