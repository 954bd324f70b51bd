#include "stitch/output/LensSideExports.h"

#include <turbojpeg.h>

#include <cstdio>
#include <vector>

#include "stitch/core/LensModel.h"
#include "stitch/core/RawFileReader.h"
#include "stitch/core/StitchStatus.h"
#include "stitch/output/BrightSpots.h"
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

int ExportLensDngs(int lensCount, RawFileReader*, const char*, const char*) {
  StartLensWalk();
  for (int lens = 0; lens < lensCount; ++lens) StitchStatus::Instance()->WriteStatusByte(kStatusLensesDone, lens + 1);
  return EndLensWalk();
}

int ExportBrightSpots(int lensCount, RawFileReader* reader, const char* path) {
  StartLensWalk();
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
