/*
 * Writes one raw sensor frame as a DNG file through libtiff. The file holds a small RGB preview in
 * the main directory, the full mosaic in a sub-directory and the shot data in an EXIF directory.
 * TorvSaveDNG runs the three writers in that order on one handle, because each finishes its
 * directory before the next begins. Frames of cameras that are not upright have their rows
 * reversed in both the preview and the mosaic.
 */
#include "camera/TorvDng.h"

#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "camera/TorvRawPrep.h"
#include "common/PreviewTone.h"

namespace {

constexpr int kPreviewWidth = 816, kPreviewHeight = 612;

struct TiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};

// Keeps a value inside 14 bits, which also makes it a usable index into the tone table.
int Clamp14(int v) { return v < 0 ? 0 : v > 16383 ? 16383 : v; }

// Main directory tags and the preview rows (their write results do not
// decide the file's fate).
bool WritePreview(TIFF* tif, const uint16_t* img, int width, int camIdx, const char* dateTime) {
  static const float kColorMatrix1[9] = {1.69267f,   -0.562643f, -0.0841813f, -0.384878f, 1.10835f,
                                         0.318421f,  -0.0598647f, 0.191797f,  1.04934f};
  static const float kAsShotNeutral[3] = {1, 1, 1};
  static const uint8_t kDngVersion[4] = {1, 1, 0, 0}, kBackwardVersion[4] = {1, 0, 0, 0};
  // A placeholder for one entry. libtiff makes the next directory written, the mosaic, the
  // sub-directory and fills in its offset.
  uint64_t subDirectory[1] = {0};
  const bool ok = TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE) &&
                  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(kPreviewWidth)) &&
                  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(kPreviewHeight)) &&
                  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8) && TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
                  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) && TIFFSetField(tif, TIFFTAG_MAKE, "Torvan") &&
                  TIFFSetField(tif, TIFFTAG_MODEL, "Torvan") &&
                  TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
                  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3) &&
                  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                  TIFFSetField(tif, TIFFTAG_SOFTWARE, "Torvan Kestrio") && TIFFSetField(tif, TIFFTAG_DATETIME, dateTime) &&
                  TIFFSetField(tif, TIFFTAG_SUBIFD, 1, subDirectory) &&
                  TIFFSetField(tif, TIFFTAG_DNGVERSION, kDngVersion) &&
                  TIFFSetField(tif, TIFFTAG_DNGBACKWARDVERSION, kBackwardVersion) &&
                  TIFFSetField(tif, TIFFTAG_UNIQUECAMERAMODEL, "Torvan Oxa Q") &&
                  TIFFSetField(tif, TIFFTAG_COLORMATRIX1, 9, kColorMatrix1) &&
                  TIFFSetField(tif, TIFFTAG_ASSHOTNEUTRAL, 3, kAsShotNeutral) &&
                  TIFFSetField(tif, TIFFTAG_CALIBRATIONILLUMINANT1, 23) &&
                  TIFFSetField(tif, TIFFTAG_EXIFIFD, uint64_t{0});  // room for the EXIF directory's offset
  if (!ok) return false;
  const uint16_t* tone = TorvDngToneTable();
  const bool upright = TorvRawUpright(camIdx);
  // Points from the blue sample to its neighbour in the same cell: rightwards in upright frames,
  // leftwards in the others, where blue sits in the odd columns.
  const int s = upright ? 1 : -1;
  auto sample = [&](int row, int col) { return static_cast<int>(img[static_cast<size_t>(row) * width + col]); };
  std::vector<uint8_t> line(3 * kPreviewWidth);
  for (int i = 0; i < kPreviewHeight; ++i) {
    // Each preview pixel takes one 2x2 cell out of a 4x4 block, so 816 x 612 pixels span 3264 x
    // 2448 samples.
    const int c = upright ? 4 * i : 4 * (kPreviewHeight - 1 - i);
    for (int j = 0; j < kPreviewWidth; ++j) {
      const int b = upright ? 4 * j : width - 1 - 4 * j;
      // Brings 16-bit samples down to 14 bits: 65535 becomes 16383. Green adds two samples and so
      // shifts by one bit more.
      const int bl = sample(c, b) >> 2;
      const int g = (sample(c, b + s) + sample(c + 1, b)) >> 3;
      const int r = sample(c + 1, b + s) >> 2;
      // Colour correction in 1/256 steps, with 128 added for rounding. The factors of each row sum
      // to 256, so grey stays grey: 1000, 1000, 1000 comes out unchanged. Strong colours can leave
      // the range on either side, hence the clamp.
      const int r2 = Clamp14((440 * r - 143 * g - 41 * bl + 128) >> 8);
      const int g2 = Clamp14((-53 * r + 438 * g - 129 * bl + 128) >> 8);
      const int b2 = Clamp14((-3 * r - 120 * g + 379 * bl + 128) >> 8);
      // For the reversed case both the reading and the writing column run from the right, so the
      // picture is flipped vertically but not mirrored sideways.
      uint8_t* px = &line[3 * static_cast<size_t>(upright ? j : kPreviewWidth - 1 - j)];
      px[0] = static_cast<uint8_t>(tone[r2] >> 6);
      px[1] = static_cast<uint8_t>(tone[g2] >> 6);
      px[2] = static_cast<uint8_t>(tone[b2] >> 6);
    }
    TIFFWriteScanline(tif, line.data(), static_cast<uint32_t>(i), 0);
  }
  return TIFFWriteDirectory(tif) != 0;
}

bool WriteRaw(TIFF* tif, const uint16_t* img, int width, int height, int camIdx) {
  static const uint16_t kRepeat[2] = {2, 2};
  // Colour codes are 0 red, 1 green and 2 blue. Reversing the rows swaps the two lines of the
  // pattern, so B G / G R of an upright frame turns into R G / G B. The choice here must stay in
  // step with the row order below.
  static const uint8_t kBlueFirst[4] = {2, 1, 1, 0}, kRedFirst[4] = {0, 1, 1, 2};
  const uint32_t whiteLevel[1] = {65535};
  const bool upright = TorvRawUpright(camIdx);
  const bool ok = TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0) &&
                  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(width)) &&
                  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(height)) &&
                  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16) && TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
                  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_CFA) && TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1) &&
                  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                  TIFFSetField(tif, TIFFTAG_CFAREPEATPATTERNDIM, kRepeat) &&
                  TIFFSetField(tif, TIFFTAG_CFAPATTERN, 4, upright ? kBlueFirst : kRedFirst) &&
                  TIFFSetField(tif, TIFFTAG_WHITELEVEL, 1, whiteLevel) &&
                  TIFFSetField(tif, TIFFTAG_BASELINEEXPOSURE, 0.0) && TIFFSetField(tif, TIFFTAG_BASELINENOISE, 0.0);
  if (!ok) return false;
  std::vector<uint16_t> line(static_cast<size_t>(width));
  for (int r = 0; r < height; ++r) {
    const uint16_t* src = img + static_cast<size_t>(upright ? r : height - 1 - r) * width;
    // libtiff takes a writable buffer and may alter it, so each row goes through a copy and the
    // caller's image stays intact.
    std::copy(src, src + width, line.begin());
    // Unlike in the preview, a failed row here fails the whole file.
    if (TIFFWriteScanline(tif, line.data(), static_cast<uint32_t>(r), 0) < 0) return false;
  }
  return TIFFWriteDirectory(tif) != 0;
}

bool WriteExif(TIFF* tif, const TorvRawShot& en, int hdrIdx, const char* dateTime, uint64_t* offset) {
  // An index outside the six brackets is moved to the nearest one, so the reads from en stay in
  // bounds.
  const int h = std::clamp(hdrIdx, 0, 5);
  // A gain of 16 stands for ISO 100, so 40 gives 250. The product is formed in 64 bits and limited
  // to what the 16-bit tag can hold.
  const uint16_t iso[1] = {static_cast<uint16_t>(std::clamp<int64_t>(int64_t{en.gain[h]} * 100 / 16, 0, 65535))};
  // TIFFCreateEXIFDirectory reports success as 0, the opposite of TIFFSetField.
  const bool ok = TIFFCreateEXIFDirectory(tif) == 0 && TIFFSetField(tif, EXIFTAG_FNUMBER, 2.2) &&
                  TIFFSetField(tif, EXIFTAG_FOCALLENGTH, 3.85) && TIFFSetField(tif, EXIFTAG_FOCALLENGTHIN35MMFILM, 29) &&
                  TIFFSetField(tif, EXIFTAG_EXPOSURETIME, static_cast<double>(en.expsTime[h])) &&
                  TIFFSetField(tif, EXIFTAG_ISOSPEEDRATINGS, 1, iso) &&
                  TIFFSetField(tif, EXIFTAG_EXPOSUREPROGRAM, en.isoMode == 1 ? 2 : 6) &&
                  TIFFSetField(tif, EXIFTAG_DATETIMEORIGINAL, dateTime) &&
                  TIFFSetField(tif, EXIFTAG_DATETIMEDIGITIZED, dateTime) && TIFFSetField(tif, EXIFTAG_FLASH, 32) &&
                  TIFFSetField(tif, EXIFTAG_EXPOSUREBIASVALUE, en.evBiasMode / 3.0);
  const bool written = ok && TIFFWriteCustomDirectory(tif, offset) != 0;
  // Releases the tags held in memory whether or not the directory was written; its place in the
  // file is already in offset.
  TIFFFreeDirectory(tif);
  return written;
}

}  // namespace

// The table is built on the first call and lives until the program ends, so callers may keep the
// pointer.
const uint16_t* TorvDngToneTable() {
  static const std::array<uint16_t, previewtone::kSteps> table = previewtone::Table();
  return table.data();
}

int TorvSaveDNG(const uint16_t* imgData, int imgWidth, int imgHeight, int camIdx, int hdrIdx, const TorvRawShot* en,
                const char* rawPath) {
  // The preview reads up to row 2445 and column 3261 of an upright frame; a smaller image would be
  // read past its edge.
  if (imgWidth < 4 * kPreviewWidth || imgHeight < 4 * kPreviewHeight) return -1;
  const std::string path = rawPath;
  std::unique_ptr<TIFF, TiffCloser> tif(TIFFOpen(path.c_str(), "w"));
  if (!tif) return -1;
  char dateTime[20];
  TorvRawDateTime(en->oriPath, dateTime);
  uint64_t exif = 0;
  // The main directory takes the EXIF directory's offset at the end and is
  // written anew.
  const bool ok = WritePreview(tif.get(), imgData, imgWidth, camIdx, dateTime) &&
                  WriteRaw(tif.get(), imgData, imgWidth, imgHeight, camIdx) &&
                  WriteExif(tif.get(), *en, hdrIdx, dateTime, &exif) && TIFFSetDirectory(tif.get(), 0) &&
                  TIFFSetField(tif.get(), TIFFTAG_EXIFIFD, exif) && TIFFRewriteDirectory(tif.get());
  // Closes the file before the result is returned and before a failed file is removed.
  tif.reset();
  if (ok) return 0;
  std::remove(path.c_str());  // a broken file is no raw frame
  return -1;
}
