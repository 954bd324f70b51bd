// The EXIF block of the panorama JPEGs. The two templates are laid out here
// entry by entry; every out-of-line value sits at the TIFF offset the
// format gives it, so the patched fields keep their byte positions.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "stitch/output/PanoMetadata.h"

namespace {

enum TiffType : uint16_t { kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kUndefined = 7, kSRational = 10 };

// TIFF offsets count from the "II" at byte 10 of the segment.
constexpr int kTiffStart = 10;

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Writes IFDs and their values into a TIFF part.
class TiffLayout {
public:
  explicit TiffLayout(uint8_t* tiff) : t_(tiff) {}

  // Starts a directory: the entry count, room for that many 12-byte entries, then the link to the
  // next directory. The entries added afterwards must number exactly count, since one more would
  // overwrite the link.
  void Ifd(uint32_t at, uint16_t count, uint32_t next) {
    Put16(t_ + at, count);
    Put32(t_ + at + 2 + 12 * count, next);
    entry_ = at + 2;
  }
  // Appends one entry at the cursor. The last word holds either the value or the offset of a value
  // stored elsewhere. In little-endian order a short written as a 32-bit word has its two bytes
  // first, where readers look for it.
  void Value(uint16_t tag, uint16_t type, uint32_t count, uint32_t word) {
    uint8_t* e = t_ + entry_;
    Put16(e, tag);
    Put16(e + 2, type);
    Put32(e + 4, count);
    Put32(e + 8, word);
    entry_ += 12;
  }
  // Up to four bytes held in the entry itself.
  void Inline(uint16_t tag, uint16_t type, uint32_t count, const void* bytes, size_t n) {
    // Value clears the word and moves the cursor on, so the word to fill now lies 4 bytes behind
    // it. Bytes beyond n stay zero.
    Value(tag, type, count, 0);
    std::memcpy(t_ + entry_ - 4, bytes, n);
  }
  // The count includes the terminator, which is not copied but comes from the zeroed block: six
  // characters with a count of 7 leave one zero behind them.
  void Text(uint16_t tag, uint32_t count, uint32_t at, const char* text) {
    Value(tag, kAscii, count, at);
    std::memcpy(t_ + at, text, std::min<size_t>(std::strlen(text), count));
  }
  void Rationals(uint16_t tag, uint16_t type, uint32_t at, std::initializer_list<uint32_t> values) {
    Value(tag, type, static_cast<uint32_t>(values.size() / 2), at);
    uint32_t p = at;
    for (uint32_t v : values) {
      Put32(t_ + p, v);
      p += 4;
    }
  }

private:
  uint8_t* t_;
  uint32_t entry_ = 0;
};

std::vector<uint8_t> BuildExifTemplate(bool gps) {
  const int size = gps ? kExifBytesGps : kExifBytesPlain;
  std::vector<uint8_t> block(static_cast<size_t>(size), 0);
  uint8_t* s = block.data();
  s[0] = 0xFF;
  s[1] = 0xE1;
  // The segment length is big-endian, unlike the TIFF part, and counts itself but not the two
  // marker bytes.
  s[2] = static_cast<uint8_t>((size - 2) >> 8);
  s[3] = static_cast<uint8_t>(size - 2);
  std::memcpy(s + 4, "Exif\0\0", 6);
  uint8_t* t = s + kTiffStart;
  std::memcpy(t, "II", 2);
  Put16(t + 2, 42);
  Put32(t + 4, 8);

  // Template B's IFD0 has one entry more, which moves every value behind it
  // by 12 bytes (its model text is 4 bytes shorter, the next value 4 bytes
  // nearer again).
  const uint32_t d = gps ? 12 : 0;
  // Directories and values are packed by hand, so a change in one length moves what follows. An
  // IFD takes 2 + 12 x entries + 4 bytes: the plain IFD0 with 17 entries runs from 8 to 218, where
  // its first value starts, and the 22-entry Exif IFD from 355 to 625.
  const uint32_t exifIfd = gps ? 363 : 355;
  const uint32_t interopIfd = gps ? 1026 : 707;
  const uint32_t ifd1 = gps ? 1056 : 737;
  TiffLayout tiff(t);

  tiff.Ifd(8, gps ? 18 : 17, ifd1);
  tiff.Text(0x010E, 32, 218 + d, "                               ");
  tiff.Text(0x010F, 7, 250 + d, "Torvan");
  if (gps)
    tiff.Text(0x0110, 7, 269, "Torvan");
  else
    tiff.Text(0x0110, 11, 257, "Torvan Oxa");
  tiff.Value(0x0112, kShort, 1, 1);
  // The plain model text ends at 257 + 11 = 268 and the GPS one at 269 + 7 = 276, so from here on
  // the shift is 8, not 12.
  const uint32_t e = gps ? 8 : 0;  // values behind the model text
  tiff.Rationals(0x011A, kRational, 268 + e, {72, 1});
  tiff.Rationals(0x011B, kRational, 276 + e, {72, 1});
  tiff.Value(0x0128, kShort, 1, 2);
  tiff.Text(0x0131, 19, 284 + e, "Torvan Kestrio");
  tiff.Text(0x0132, 20, 303 + e, "1970:01:01 00:00:00");
  tiff.Value(0x0213, kShort, 1, 2);
  tiff.Value(0x0220, kLong, 1, 0);
  tiff.Value(0x0221, kLong, 1, 0);
  tiff.Value(0x0222, kLong, 1, 0);
  tiff.Value(0x0223, kLong, 1, 0);
  tiff.Value(0x0224, kLong, 1, 1);
  tiff.Value(0x0225, kAscii, 32, 323 + e);
  tiff.Value(0x8769, kLong, 1, exifIfd);
  if (gps) tiff.Value(0x8825, kLong, 1, 713);

  tiff.Ifd(exifIfd, 22, 0);
  tiff.Rationals(0x829A, kRational, 625 + e, {1, 100});
  tiff.Rationals(0x829D, kRational, 633 + e, {22, 10});
  tiff.Value(0x8822, kShort, 1, 2);
  tiff.Value(0x8827, kShort, 1, 100);
  tiff.Inline(0x9000, kUndefined, 4, "0220", 4);
  tiff.Text(0x9003, 20, 641 + e, "1970:01:01 00:00:00");
  tiff.Text(0x9004, 20, 661 + e, "1970:01:01 00:00:00");
  const uint8_t components[4] = {1, 2, 3, 0};
  tiff.Inline(0x9101, kUndefined, 4, components, 4);
  tiff.Rationals(0x9204, kSRational, 681 + e, {0, 3});
  tiff.Value(0x9207, kShort, 1, 1);
  tiff.Value(0x9208, kShort, 1, 0);
  tiff.Value(0x9209, kShort, 1, 0);
  tiff.Rationals(0x920A, kRational, 689 + e, {385, 100});
  tiff.Inline(0xA000, kUndefined, 4, "0100", 4);
  tiff.Value(0xA001, kShort, 1, 1);
  tiff.Value(0xA002, kLong, 1, 16384);
  tiff.Value(0xA003, kLong, 1, 8192);
  tiff.Value(0xA005, kLong, 1, interopIfd);
  tiff.Value(0xA402, kShort, 1, gps ? 0 : 2);
  tiff.Value(0xA403, kShort, 1, 0);
  tiff.Rationals(0xA404, kRational, 697 + e, {100, 100});
  tiff.Value(0xA406, kShort, 1, 0);

  // The GPS directory starts where the last Exif rational ends, 705 + 8 = 713. Its 12 entries take
  // 150 bytes, hence the first value at 863.
  if (gps) {
    tiff.Ifd(713, 12, 0);
    const uint8_t version[4] = {2, 2, 0, 0};
    tiff.Inline(0x0000, kByte, 4, version, 4);
    tiff.Inline(0x0001, kAscii, 2, "N", 2);
    tiff.Rationals(0x0002, kRational, 863, {0, 1, 0, 1, 0, 10000});
    tiff.Inline(0x0003, kAscii, 2, "E", 2);
    tiff.Rationals(0x0004, kRational, 887, {0, 1, 0, 1, 0, 10000});
    tiff.Value(0x0005, kByte, 1, 0);
    tiff.Rationals(0x0006, kRational, 911, {0, 1});
    tiff.Rationals(0x0007, kRational, 919, {0, 1, 0, 1, 0, 1});
    tiff.Inline(0x0010, kAscii, 2, "M", 2);
    tiff.Rationals(0x0011, kRational, 943, {0, 1});
    tiff.Value(0x001B, kUndefined, 64, 951);
    // The field opens with an 8-byte character code, then the text; the rest of its 64 bytes stays
    // zero.
    std::memcpy(t + 951, "ASCII\0\0\0GPS", 11);
    tiff.Text(0x001D, 11, 1015, "1970:01:01");
  }

  tiff.Ifd(interopIfd, 2, 0);
  tiff.Inline(0x0001, kAscii, 4, "R98", 4);
  tiff.Inline(0x0002, kUndefined, 4, "0100", 4);

  if (gps) {
    tiff.Ifd(ifd1, 8, 0);
    tiff.Value(0x0103, kShort, 1, 6);
    tiff.Value(0x0112, kShort, 1, 1);
    tiff.Rationals(0x011A, kRational, 1158, {72, 1});
    tiff.Rationals(0x011B, kRational, 1166, {72, 1});
    tiff.Value(0x0128, kShort, 1, 2);
    tiff.Value(0x0201, kLong, 1, 1237);
    tiff.Value(0x0202, kLong, 1, 0);
    tiff.Value(0x0213, kShort, 1, 2);
  } else {
    Put16(t + ifd1, 0);  // an empty IFD1 ends the block
  }
  return block;
}

uint32_t ClampU32(int64_t v) { return static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(v, 0), UINT32_MAX)); }

// Degrees, minutes and seconds x 10,000 of a value in 1e-7 degree, exactly.
void PutDegrees(uint8_t* p, int32_t value) {
  // The sign is dropped here, and the caller keeps it in the reference letter. Widening first lets
  // the smallest int32 be negated. 123456789 gives 12 degrees, 20 minutes and 444440, which is
  // 44.4440 seconds.
  const int64_t a = value < 0 ? -static_cast<int64_t>(value) : value;
  const int64_t degrees = a / 10000000;
  const int64_t minutes60 = (a % 10000000) * 60;  // minutes in 1e-7
  const int64_t minutes = minutes60 / 10000000;
  const int64_t seconds = (minutes60 % 10000000) * 6 / 100;  // floor(fraction x 600000)
  const uint32_t values[6] = {static_cast<uint32_t>(degrees), 1, static_cast<uint32_t>(minutes), 1,
                              static_cast<uint32_t>(seconds), 10000};
  for (int i = 0; i < 6; ++i) Put32(p + 4 * i, values[i]);
}

}  // namespace

void PanoDateTimeText(const TagRawImageInfo& h, char out[20]) {
  // Six fields of up to 11 characters and five separators fit. The padded format gives at least 19
  // characters, so the copy below reads only written text.
  char text[96];
  std::snprintf(text, sizeof text, "%04d:%02d:%02d %02d:%02d:%02d", h.shootDateYear, h.shootDateMon, h.shootDateDay,
                h.shootTimeHour, h.shootTimeMin, h.shootTimeSec);
  std::memcpy(out, text, 19);
  out[19] = 0;
}

// Both templates are built on the first call, whichever is asked for, and then stay in place, so
// the returned reference remains valid.
const std::vector<uint8_t>& PanoExifTemplate(bool gps) {
  static const std::vector<uint8_t> plain = BuildExifTemplate(false);
  static const std::vector<uint8_t> withGps = BuildExifTemplate(true);
  return gps ? withGps : plain;
}

// A nonzero hdrSelIdxB counts from 1, so 3 gives 2; zero falls back to 1 or 3 by hdrMode. The
// result is held to 0 to 5.
unsigned PanoExifExposureIndex(const TagRawImageInfo& h) {
  const int index = h.hdrSelIdxB != 0 ? h.hdrSelIdxB - 1 : (h.hdrMode < 4 ? 1 : 3);
  return static_cast<unsigned>(std::min(std::max(index, 0), 5));
}

// Patches a copy of the template and returns its byte count, or -1 with nothing written when out
// is null or too small. Zero in either coordinate selects the template without GPS. Offsets and
// lengths are fixed, so each patch must keep to its field's size.
int CreatePanoExifData(uint8_t* out, unsigned capacity, const TagRawImageInfo& h, unsigned exposureIndex, int width,
                       int height) {
  const bool gps = h.longitude != 0 && h.latitude != 0;
  const std::vector<uint8_t>& templ = PanoExifTemplate(gps);
  if (!out || capacity < templ.size()) return -1;
  std::vector<uint8_t> block = templ;
  uint8_t* s = block.data();

  const OriExposure x = GetExposure(h, exposureIndex <= 4 ? static_cast<int>(exposureIndex) : 5);
  // Exposure in units of 10 microseconds; products below one unit are written 0/1.
  const int64_t product = static_cast<int64_t>(x.shutterLines) * x.totalRows;
  // Exposures above 1000 units are written as units over 100000, shorter ones as 1/n: a product of
  // 1800000 gives 1500/100000, and 360000 gives 300 units and so 1/333. The bound 1201199 is the
  // last product whose quotient is still 1000.
  const int64_t q = product / 1200;
  uint32_t numerator = 0, denominator = 1;
  if (q > 0 && product > 1201199) {
    numerator = ClampU32(q);
    denominator = 100000;
  } else if (q > 0) {
    numerator = 1;
    denominator = static_cast<uint32_t>(100000 / q);
  }
  // A gain of 16 stands for ISO 100, so 40 gives 250. The upper limit is the most that the 16-bit
  // ISO field can hold.
  const uint32_t iso = static_cast<uint32_t>(std::min<int64_t>(std::max<int64_t>(int64_t{x.gain} * 100 / 16, 0), 65535));
  const uint32_t program = h.isoMode == 1 ? 2 : 6;
  char date[20];
  PanoDateTimeText(h, date);

  const int dateTime = gps ? exif_gps::kDateTime : exif_plain::kDateTime;
  const int original = gps ? exif_gps::kDateTimeOriginal : exif_plain::kDateTimeOriginal;
  const int digitized = gps ? exif_gps::kDateTimeDigitized : exif_plain::kDateTimeDigitized;
  // Copies 19 characters, as the template already ends each text with a zero.
  for (int at : {dateTime, original, digitized}) std::memcpy(s + at, date, 19);
  const int time = gps ? exif_gps::kExposureTime : exif_plain::kExposureTime;
  Put32(s + time, numerator);
  Put32(s + time + 4, denominator);
  Put32(s + (gps ? exif_gps::kExposureProgram : exif_plain::kExposureProgram), program);
  Put32(s + (gps ? exif_gps::kIsoSpeed : exif_plain::kIsoSpeed), iso);
  // Only one word is patched over the template's 0/3, so the value counts in thirds; negative
  // values keep their two's complement form, and -2 reads as -2/3.
  Put32(s + (gps ? exif_gps::kExposureBias : exif_plain::kExposureBias), static_cast<uint32_t>(h.evBiasMode));
  Put32(s + (gps ? exif_gps::kPixelXDimension : exif_plain::kPixelXDimension), static_cast<uint32_t>(width));
  Put32(s + (gps ? exif_gps::kPixelYDimension : exif_plain::kPixelYDimension), static_cast<uint32_t>(height));

  if (gps) {
    s[exif_gps::kLatitudeRef] = h.latitude < 0 ? 'S' : 'N';
    s[exif_gps::kLongitudeRef] = h.longitude < 0 ? 'W' : 'E';
    PutDegrees(s + exif_gps::kLatitude, h.latitude);
    PutDegrees(s + exif_gps::kLongitude, h.longitude);
    const int32_t clock[3] = {h.shootTimeHour, h.shootTimeMin, h.shootTimeSec};
    // Steps of 8 touch the numerators only; the denominators of 1 come from the template.
    for (int i = 0; i < 3; ++i) Put32(s + exif_gps::kTimeStamp + 8 * i, static_cast<uint32_t>(clock[i]));
    std::memcpy(s + exif_gps::kDateStamp, date, 10);
  } else {
    // Both suffixes are four bytes long, so the model text keeps its count of 11 and its
    // terminator.
    std::memcpy(s + exif_plain::kModelSuffix, h.deviceId < 10 ? " Oxa" : "Velt", 4);
  }
  std::memcpy(out, s, block.size());
  return static_cast<int>(block.size());
}
