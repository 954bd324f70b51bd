/*
 * Walks every lens and exposure of a capture, fetches each full-size JPEG through the reader,
 * decodes it and hands the result to a writer: 16-bit linear samples to the DNG writer, or the
 * bare planes to the bright-spot search. Both walks report through the shared status bytes: start,
 * lenses done, then either the end stage or the error byte. A frame that does not decode is
 * skipped, while a failed fetch or write ends the walk at once. The decode buffers are reused from
 * frame to frame, so their content lasts for one iteration.
 */
#include "stitch/output/LensSideExports.h"

#include <turbojpeg.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "stitch/core/ColorProcessParams.h"
#include "stitch/core/LensModel.h"
#include "stitch/core/RawFileReader.h"
#include "stitch/core/StitchContext.h"
#include "stitch/core/StitchStatus.h"
#include "stitch/output/BrightSpots.h"
#include "stitch/output/DngWriter.h"
#include "stitch/output/JpegCodec.h"

namespace {

constexpr int kFullFrameKind = 2;
constexpr int kFullWidth = 3264, kFullHeight = 2448;
constexpr int kExportFailed = -5;

void StartLensWalk() {
  StitchStatus& status = *StitchStatus::Instance();
  status.WriteStatusByte(kStatusStage, 18);
  status.WriteStatusByte(kStatusLensesDone, 0);
}

int FailLensWalk() {
  StitchStatus::Instance()->WriteStatusByte(kStatusError, kExportFailed);
  return kExportFailed;
}

int EndLensWalk() {
  StitchStatus::Instance()->WriteStatusByte(kStatusStage, 22);
  return 0;
}

int ExposuresPerLens() { return LensModel::Instance()->exposureLayout >= 2 ? 6 : 3; }

}  // namespace

bool ExportLensDng(int width, int height, const unsigned char* frame, uint16_t* work, const TagRawImageInfo& header,
                   int exposure, int orientation, const std::string& path) {
  if (width <= 0 || height <= 0 || !frame || !work) return false;
  // Linear samples, red, green, blue, top row first.
  const ColorProcessParams colour;
  const auto& n = colour.inverseColorMatrix;
  const uint16_t* curve = colour.inverseCurve;
  const size_t rowSamples = static_cast<size_t>(3) * width;
  for (int y = 0; y < height; ++y) {
    uint16_t* out = work + y * rowSamples;
    for (int x = 0; x < width; ++x) {
      // The source has its bottom row first and the output its top row first. An upright picture
      // therefore reads row height - 1 - y; a half turn reads row y with the columns mirrored. For
      // 3264 x 2448, output pixel (0, 0) comes from buffer row 2447, column 0, or when turned from
      // row 0, column 3263.
      const unsigned char* p = orientation < 0 ? frame + (static_cast<size_t>(y) * width + (width - 1 - x)) * 3
                                               : frame + (static_cast<size_t>(height - 1 - y) * width + x) * 3;
      const int64_t b = curve[p[0]], g = curve[p[1]], r = curve[p[2]];
      for (int k = 0; k < 3; ++k) {
        // The matrix carries 10 fraction bits, so 512 rounds before the shift. A sum of 1024000
        // gives 1000, and 104 after the subtraction; a result below 0 clamps to 0 instead of
        // wrapping in the 16-bit sample.
        const int64_t v = ((n[k][0] * r + n[k][1] * g + n[k][2] * b + 512) >> 10) - 896;
        out[3 * x + k] = static_cast<uint16_t>(std::clamp<int64_t>(v, 0, 65280));
      }
    }
  }

  const int(*m)[3] = StitchContext::Instance()->colorMatrix;
  DngContent dng;
  dng.width = width;
  dng.height = height;
  dng.previewWidth = std::max(1, width / 4);
  dng.previewHeight = std::max(1, height / 4);
  dng.header = &header;
  dng.exposureRecord = exposure >= 0 && exposure <= 4 ? exposure : 5;
  // Both row callbacks capture locals by reference and read the work buffer, so they are valid
  // only until this function returns.
  dng.previewRow = [&](int y, uint8_t* row) {
    for (int x = 0; x < dng.previewWidth; ++x) {
      int mean[3] = {0, 0, 0};
      for (int j = 0; j < 4; ++j) {
        // Clamping repeats the last row or column when a side is shorter than 4 and the preview
        // still has one pixel there.
        const uint16_t* line = work + static_cast<size_t>(std::min(4 * y + j, height - 1)) * rowSamples;
        for (int i = 0; i < 4; ++i)
          for (int c = 0; c < 3; ++c) mean[c] += line[3 * static_cast<size_t>(std::min(4 * x + i, width - 1)) + c];
      }
      // Sixteen samples are summed, so the shift by 6 gives a quarter of their mean: sixteen
      // samples of 65280 become 16320.
      for (int c = 0; c < 3; ++c) mean[c] = (mean[c] + 32) >> 6;
      DngPreviewPixel(mean, m, row + 3 * x);
    }
  };
  dng.pictureRow = [&](int y) { return work + y * rowSamples; };
  return WriteDngFile(path, dng);
}

int ExportLensDngs(int lensCount, RawFileReader* reader, const char* outputFolder, const char* captureName) {
  StartLensWalk();
  if (!reader || !outputFolder || !captureName) return FailLensWalk();
  const std::string folder = std::string(outputFolder) + captureName + "/";
  struct stat info;
  // An existing path is accepted only when it is a directory. Parent folders are not created.
  if (::mkdir(folder.c_str(), 0755) != 0 && !(errno == EEXIST && ::stat(folder.c_str(), &info) == 0 &&
                                               S_ISDIR(info.st_mode)))
    return FailLensWalk();

  const int exposures = ExposuresPerLens();
  const size_t pixels = static_cast<size_t>(kFullWidth) * kFullHeight;
  // Three bytes a pixel hold the planes of any subsampling, so one allocation serves all frames.
  std::vector<unsigned char> jpeg, yuv(3 * pixels), frame(3 * pixels);
  std::vector<uint16_t> work(3 * pixels);
  for (int lens = 0; lens < lensCount; ++lens) {
    const int orientation = LensDngOrientation(lensCount, lens);
    for (int exposure = 0; exposure < exposures; ++exposure) {
      const int size = reader->GetJpgFileSize(kFullFrameKind, lens, exposure);
      if (size <= 0) return FailLensWalk();
      jpeg.resize(static_cast<size_t>(size));
      if (!reader->GetJpgFile(jpeg.data(), kFullFrameKind, lens, exposure)) return FailLensWalk();
      // Bottom-up rows are what ExportLensDng expects. Both non-negative results count as decoded.
      if (DecodeJpgBuf(frame.data(), yuv.data(), jpeg.data(), size, kFullWidth, kFullHeight, 1, yuv.size()) < 0)
        continue;
      char name[32];
      std::snprintf(name, sizeof name, "IMG_%02d_%d.dng", lens, exposure);
      if (!ExportLensDng(kFullWidth, kFullHeight, frame.data(), work.data(), reader->rawImageInfo, exposure,
                         orientation, folder + name))
        return FailLensWalk();
    }
    StitchStatus::Instance()->WriteStatusByte(kStatusLensesDone, lens + 1);
  }
  return EndLensWalk();
}

int LensDngOrientation(int lensCount, int lens) { return lensCount == kOriLensCount && lens >= 2 && lens <= 22 ? -1 : 1; }

int ExportBrightSpots(int lensCount, RawFileReader* reader, const char* path) {
  StartLensWalk();
  // Removing the file on failure keeps a partial list from being taken for a complete one.
  auto fail = [path] {
    std::remove(path);
    return FailLensWalk();
  };
  if (!reader) return fail();
  const int exposures = ExposuresPerLens();
  std::vector<unsigned char> jpeg, yuv;
  for (int lens = 0; lens < lensCount; ++lens) {
    for (int exposure = 0; exposure < exposures; ++exposure) {
      const int size = reader->GetJpgFileSize(kFullFrameKind, lens, exposure);
      if (size <= 0) return fail();
      jpeg.resize(static_cast<size_t>(size));
      if (!reader->GetJpgFile(jpeg.data(), kFullFrameKind, lens, exposure)) return fail();
      const JpgHeader header = ReadJpgHeader(jpeg.data(), size);
      if (!header.ok || header.width != kFullWidth || header.height != kFullHeight ||
          header.colorspace != TJCS_YCbCr)
        continue;
      // Anything but 4:4:4 gets the 4:2:0 size. A 4:2:2 frame needs more than that, so the decoder
      // rejects it and it is skipped.
      const size_t yuvSize = JpgYuvSize(kFullWidth, kFullHeight, header.subsampling == TJSAMP_444);
      yuv.resize(yuvSize);
      if (DecodeJpgBuf(nullptr, yuv.data(), jpeg.data(), size, kFullWidth, kFullHeight, 0, yuvSize) < 0) continue;
      // The Y plane leads the planes.
      if (AppendBrightSpots(lens, exposure, kFullWidth, kFullHeight, yuv.data(), path) < 0) return fail();
    }
    StitchStatus::Instance()->WriteStatusByte(kStatusLensesDone, lens + 1);
  }
  return EndLensWalk();
}
