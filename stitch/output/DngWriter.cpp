/*
 * Builds a DNG through libtiff from the sizes, header record and row callbacks of a DngContent.
 * WriteDngFile checks the content and has WriteFile fill a temporary file, which is then renamed
 * into place or removed. WriteFile writes its directories in a fixed order: the preview, the
 * linear-raw picture as its sub-directory, then the private EXIF and optional GPS directories. It
 * then goes back to the first directory to store the private offsets, which are known only once
 * those directories are written. The tone table and pixel conversion are there for callers that
 * fill preview rows.
 */
#include "stitch/output/DngWriter.h"

#include <tiffio.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/ReplacingFile.h"
#include "common/PreviewTone.h"
#include "stitch/output/PanoMetadata.h"

namespace {

// Bounds the index into the tone table. previewtone::kSteps must not be smaller, or
// DngPreviewPixel would read past the end.
constexpr int kToneEntries = 16384;
constexpr uint16_t kPhotometricLinearRaw = 34892;

// Closes the file on the early returns of WriteFile too, so the handle is gone before WriteDngFile
// removes the temporary file.
struct TiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};
using TiffFile = std::unique_ptr<TIFF, TiffCloser>;

// Whole degrees, whole minutes and rounded seconds of a value in 1e-7 degree.
void DegreesMinutesSeconds(int32_t value, double out[3]) {
  // Widening first keeps the absolute value of the lowest int32_t representable. The sign is
  // dropped here; WriteGpsDirectory expresses it through the reference letters.
  const int64_t tenths = std::llabs(static_cast<long long>(value));
  // Rounding the total before splitting it lets a carry reach the minutes and degrees, so 60
  // seconds cannot appear. For 123456789 the total is 44444 seconds, which gives 12, 20 and 44.
  int64_t seconds = (tenths * 3600 + 5000000) / 10000000;
  out[0] = static_cast<double>(seconds / 3600);
  out[1] = static_cast<double>(seconds / 60 % 60);
  out[2] = static_cast<double>(seconds % 60);
}

bool WriteMainDirectory(TIFF* tif, const DngContent& c, const char* dateTime) {
  static const float kColorMatrix1[9] = {1.69267f,   -0.562643f, -0.0841813f, -0.384878f, 1.10835f,
                                         0.318421f,  -0.0598647f, 0.191797f,  1.04934f};
  static const uint8_t kDngVersion[4] = {1, 1, 0, 0}, kBackwardVersion[4] = {1, 0, 0, 0};
  // Declaring one sub-directory makes libtiff write the next directory as that sub-IFD and fill in
  // this offset, so WritePictureDirectory must run straight after this function.
  uint64_t subDirectory[1] = {0};
  bool ok = TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_REDUCEDIMAGE) &&
            TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(c.previewWidth)) &&
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(c.previewHeight)) &&
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8) && TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB) && TIFFSetField(tif, TIFFTAG_MAKE, "Torvan") &&
            TIFFSetField(tif, TIFFTAG_MODEL, "Torvan") && TIFFSetField(tif, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3) &&
            TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
            TIFFSetField(tif, TIFFTAG_SOFTWARE, "Torvan Kestrio") && TIFFSetField(tif, TIFFTAG_DATETIME, dateTime) &&
            TIFFSetField(tif, TIFFTAG_SUBIFD, 1, subDirectory) && TIFFSetField(tif, TIFFTAG_DNGVERSION, kDngVersion) &&
            TIFFSetField(tif, TIFFTAG_DNGBACKWARDVERSION, kBackwardVersion) &&
            TIFFSetField(tif, TIFFTAG_UNIQUECAMERAMODEL, "Torvan Oxa Q") &&
            TIFFSetField(tif, TIFFTAG_COLORMATRIX1, 9, kColorMatrix1) &&
            TIFFSetField(tif, TIFFTAG_ASSHOTNEUTRAL, 3, c.asShotNeutral) &&
            TIFFSetField(tif, TIFFTAG_CALIBRATIONILLUMINANT1, 23) &&
            // Room for the offsets of the EXIF and GPS directories, written
            // once those exist.
            TIFFSetField(tif, TIFFTAG_EXIFIFD, uint64_t{0});
  // The tag is reserved under the same c.gps test by which WriteFile later writes the directory
  // and stores its offset.
  if (ok && c.gps) ok = TIFFSetField(tif, TIFFTAG_GPSIFD, uint64_t{0});
  if (ok && c.xmp) ok = TIFFSetField(tif, TIFFTAG_XMLPACKET, c.xmpSize, c.xmp);
  if (!ok) return false;
  std::vector<uint8_t> row(static_cast<size_t>(3) * std::max(c.previewWidth, 1));
  for (int y = 0; y < c.previewHeight; ++y) {
    c.previewRow(y, row.data());
    if (TIFFWriteScanline(tif, row.data(), static_cast<uint32_t>(y), 0) < 0) return false;
  }
  return TIFFWriteDirectory(tif) != 0;
}

bool WritePictureDirectory(TIFF* tif, const DngContent& c) {
  const uint32_t whiteLevel[1] = {65535};
  const bool ok = TIFFSetField(tif, TIFFTAG_SUBFILETYPE, 0) &&
                  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<uint32_t>(c.width)) &&
                  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<uint32_t>(c.height)) &&
                  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16) &&
                  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE) &&
                  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, kPhotometricLinearRaw) &&
                  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 3) &&
                  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
                  TIFFSetField(tif, TIFFTAG_WHITELEVEL, 1, whiteLevel) &&
                  TIFFSetField(tif, TIFFTAG_BASELINEEXPOSURE, 0.0) && TIFFSetField(tif, TIFFTAG_BASELINENOISE, 0.0);
  if (!ok) return false;
  const size_t samples = static_cast<size_t>(3) * c.width;
  for (int y = 0; y < c.height; ++y) {
    uint16_t* row = c.pictureRow(y);
    if (!row) return false;
    // 0 becomes 1, 65534 becomes 65535 and 65535 stays, so the sum cannot wrap to 0. The caller's
    // buffer is changed, so writing the same picture twice would raise it twice.
    for (size_t i = 0; i < samples; ++i) row[i] = static_cast<uint16_t>(row[i] + (row[i] < 65535));
    if (TIFFWriteScanline(tif, row, static_cast<uint32_t>(y), 0) < 0) return false;
  }
  return TIFFWriteDirectory(tif) != 0;
}

// Writes the private directory being built and lets its values go: the
// library does not free them when the next private directory is created.
bool WriteCustom(TIFF* tif, uint64_t* offset) {
  // The result is held so that the directory's values are released after a failed write too.
  const bool written = TIFFWriteCustomDirectory(tif, offset) != 0;
  TIFFFreeDirectory(tif);
  return written;
}

bool WriteExifDirectory(TIFF* tif, const DngContent& c, const char* dateTime, uint64_t* offset) {
  const TagRawImageInfo& h = *c.header;
  const OriExposure x = GetExposure(h, std::clamp(c.exposureRecord, 0, 5));
  // The cast comes first, so the whole product is computed in floating point and cannot overflow
  // an integer.
  const double exposureTime = static_cast<double>(x.shutterLines) * x.totalRows * 8.333333e-9;
  // A gain of 16 gives 100 and 24 gives 150; the division truncates, so 17 gives 106. Gains from
  // 10486 up are held at 65535, the most the 16-bit value can carry.
  const uint16_t iso[1] = {static_cast<uint16_t>(std::clamp<int64_t>(int64_t{x.gain} * 100 / 16, 0, 65535))};
  // TIFFCreateEXIFDirectory reports success as 0 while TIFFSetField reports it as nonzero, hence
  // the different tests. The exposure bias is stored in thirds: an evBiasMode of -3 becomes about
  // -1.
  const bool ok = TIFFCreateEXIFDirectory(tif) == 0 && TIFFSetField(tif, EXIFTAG_FNUMBER, 2.2) &&
                  TIFFSetField(tif, EXIFTAG_FOCALLENGTH, 3.85) &&
                  TIFFSetField(tif, EXIFTAG_FOCALLENGTHIN35MMFILM, 29) &&
                  TIFFSetField(tif, EXIFTAG_EXPOSURETIME, exposureTime) &&
                  TIFFSetField(tif, EXIFTAG_ISOSPEEDRATINGS, 1, iso) &&
                  TIFFSetField(tif, EXIFTAG_EXPOSUREPROGRAM, h.isoMode == 1 ? 2 : 6) &&
                  TIFFSetField(tif, EXIFTAG_DATETIMEORIGINAL, dateTime) &&
                  TIFFSetField(tif, EXIFTAG_DATETIMEDIGITIZED, dateTime) && TIFFSetField(tif, EXIFTAG_FLASH, 32) &&
                  TIFFSetField(tif, EXIFTAG_EXPOSUREBIASVALUE, h.evBiasMode * 0.33333334);
  return ok && WriteCustom(tif, offset);
}

bool WriteGpsDirectory(TIFF* tif, const TagRawImageInfo& h, uint64_t* offset) {
  static const uint8_t kVersion[4] = {2, 3, 0, 0};
  double latitude[3], longitude[3];
  DegreesMinutesSeconds(h.latitude, latitude);
  DegreesMinutesSeconds(h.longitude, longitude);
  const double clock[3] = {static_cast<double>(h.shootTimeHour), static_cast<double>(h.shootTimeMin),
                           static_cast<double>(h.shootTimeSec)};
  char date[96];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", h.shootDateYear, h.shootDateMon, h.shootDateDay);
  // The format yields at least ten characters, so index 10 is the terminator or the first surplus
  // character. Longer text from out-of-range fields is cut there.
  date[10] = 0;
  // A latitude of -225000000 is stored as 22, 30, 0 with the reference S; zero counts as N or E.
  const bool ok = TIFFCreateGPSDirectory(tif) == 0 && TIFFSetField(tif, GPSTAG_VERSIONID, kVersion) &&
                  TIFFSetField(tif, GPSTAG_LATITUDEREF, h.latitude < 0 ? "S" : "N") &&
                  TIFFSetField(tif, GPSTAG_LATITUDE, latitude) &&
                  TIFFSetField(tif, GPSTAG_LONGITUDEREF, h.longitude < 0 ? "W" : "E") &&
                  TIFFSetField(tif, GPSTAG_LONGITUDE, longitude) && TIFFSetField(tif, GPSTAG_ALTITUDE, 0.0) &&
                  TIFFSetField(tif, GPSTAG_TIMESTAMP, clock) && TIFFSetField(tif, GPSTAG_DATESTAMP, date);
  return ok && WriteCustom(tif, offset);
}

bool WriteFile(const std::string& path, const DngContent& c) {
  TiffFile tif(TIFFOpen(path.c_str(), "w"));
  if (!tif) return false;
  char dateTime[20];
  PanoDateTimeText(*c.header, dateTime);
  uint64_t exif = 0, gps = 0;
  if (!WriteMainDirectory(tif.get(), c, dateTime) || !WritePictureDirectory(tif.get(), c) ||
      !WriteExifDirectory(tif.get(), c, dateTime, &exif) || (c.gps && !WriteGpsDirectory(tif.get(), *c.header, &gps)))
    return false;
  // The main directory takes the offsets of the two private directories.
  if (!TIFFSetDirectory(tif.get(), 0) || !TIFFSetField(tif.get(), TIFFTAG_EXIFIFD, exif)) return false;
  if (c.gps && !TIFFSetField(tif.get(), TIFFTAG_GPSIFD, gps)) return false;
  // Setting the fields changes only the directory in memory. Without this rewrite the file would
  // keep the zero placeholders.
  if (!TIFFRewriteDirectory(tif.get())) return false;
  TIFF* done = tif.release();
  TIFFClose(done);
  return true;
}

}  // namespace

const uint16_t* DngToneTable() {
  // Built on the first call, and only once even if several threads arrive together. The returned
  // pointer stays valid until the program ends.
  static const std::array<uint16_t, previewtone::kSteps> table = previewtone::Table();
  return table.data();
}

void DngPreviewPixel(const int s[3], const int m[3][3], uint8_t out[3]) {
  const uint16_t* tone = DngToneTable();
  for (int k = 0; k < 3; ++k) {
    // Adding 128 rounds the Q8 sum before the shift: a row of 0, 0, 256 with s = 1000, 2000, 3000
    // gives 3000. Negative or too large results are held to the ends of the table, whose 14-bit
    // values then lose 6 bits to become bytes.
    const int64_t e = (int64_t{m[k][0]} * s[0] + int64_t{m[k][1]} * s[1] + int64_t{m[k][2]} * s[2] + 128) >> 8;
    // Row k gives blue, green, red: byte 2 - k of the red, green, blue pixel.
    out[2 - k] = static_cast<uint8_t>(tone[std::clamp<int64_t>(e, 0, kToneEntries - 1)] >> 6);
  }
}

bool WriteDngFile(const std::string& path, const DngContent& content) {
  // The preview callback is required only when there are preview rows to fill; the header and the
  // picture callback are used for each file.
  if (content.width <= 0 || content.height <= 0 || content.previewWidth < 0 || content.previewHeight < 0 ||
      !content.header || !content.pictureRow || (content.previewHeight > 0 && !content.previewRow))
    return false;
  const std::string temporary = ReplacingFile::TemporaryPath(path);
  if (temporary.empty()) return false;
  // WriteFile has closed the file by the time it returns, so the rename acts on a finished one. A
  // failure of either step leads to the removal below.
  if (WriteFile(temporary, content) && std::rename(temporary.c_str(), path.c_str()) == 0) return true;
  std::remove(temporary.c_str());
  return false;
}
