// The EXIF and XMP blocks of every panorama JPEG: two APP1 segments placed
// right behind the JPEG start marker, built from fixed byte templates into
// which the capture's values are patched. The desktop utilities patch the
// same templates, so the patched fields keep fixed byte positions (counted
// from the segment's 0xFF).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "stitch/core/OriRecords.h"

// EXIF block without a position (template A) and with GPS tags (template B).
constexpr int kExifBytesPlain = 749;
constexpr int kExifBytesGps = 1184;
// XMP packet segment.
constexpr int kXmpBytes = 3689;
// Buffers the callers hand in.
constexpr int kPanoMetadataBufferBytes = 4096;

// Byte positions of the patched fields of the 749-byte EXIF block.
namespace exif_plain {
constexpr int kModelSuffix = 273;
constexpr int kDateTime = 313;
constexpr int kExposureProgram = 399;
constexpr int kIsoSpeed = 411;
constexpr int kExposureTime = 635;
constexpr int kDateTimeOriginal = 651;
constexpr int kDateTimeDigitized = 671;
constexpr int kExposureBias = 691;
constexpr int kPixelXDimension = 555;
constexpr int kPixelYDimension = 567;
}  // namespace exif_plain

// Byte positions of the patched fields of the 1,184-byte EXIF block.
namespace exif_gps {
constexpr int kDateTime = 321;
constexpr int kExposureProgram = 407;
constexpr int kIsoSpeed = 419;
constexpr int kExposureTime = 643;
constexpr int kDateTimeOriginal = 659;
constexpr int kDateTimeDigitized = 679;
constexpr int kExposureBias = 699;
constexpr int kPixelXDimension = 563;
constexpr int kPixelYDimension = 575;
constexpr int kLatitudeRef = 745;   // value word of GPSLatitudeRef
constexpr int kLongitudeRef = 769;  // value word of GPSLongitudeRef
constexpr int kLatitude = 873;
constexpr int kLongitude = 897;
constexpr int kTimeStamp = 929;
constexpr int kDateStamp = 1025;
}  // namespace exif_gps

// Positions of the patched values of the XMP packet built with a web host
// of 13 characters (the default); another length moves every value behind
// the software attribute (XmpTemplate holds the positions of any build).
namespace xmp {
constexpr int kDocumentId = 956;
constexpr int kInstanceId = 1008;
constexpr int kOriginalDocumentId = 1080;
constexpr int kCreateDate = 1201;
constexpr int kModifyDate = 1244;
constexpr int kMetadataDate = 1289;
constexpr int kEventInstanceId = 1390;
constexpr int kEventWhen = 1448;
}  // namespace xmp

// The maker's web host named in the XMP software attributes (a build
// setting).
const char* MakerWebHost();

// The EXIF template: the 749-byte form without GPS, or the 1,184-byte form.
const std::vector<uint8_t>& PanoExifTemplate(bool gps);

// The XMP template for a web host and the positions of its patched values.
struct XmpTemplate {
  std::vector<uint8_t> bytes;  // kXmpBytes
  int documentId, instanceId, originalDocumentId;
  int createDate, modifyDate, metadataDate, eventInstanceId, eventWhen;
};
XmpTemplate BuildXmpTemplate(const std::string& webHost);

// Writes the EXIF block of the capture into out: 749 bytes, or 1,184 when
// both longitude and latitude are non-zero; -1 (nothing written) when the
// capacity is smaller. exposureIndex 0..4 selects that exposure record, any
// other value record 5.
int CreatePanoExifData(uint8_t* out, unsigned capacity, const TagRawImageInfo& header, unsigned exposureIndex,
                       int width, int height);

// Writes the XMP packet into out: 3,689 bytes, or -1 when the capacity is
// smaller. Its two ids are new random values on every call.
int CreatePanoXmpData(uint8_t* out, unsigned capacity, const TagRawImageInfo& header);

// The capture's shoot time as "%04d:%02d:%02d %02d:%02d:%02d": always 19
// characters and a terminating zero (longer numbers are cut).
void PanoDateTimeText(const TagRawImageInfo& header, char out[20]);

// The exposure record the panorama JPEGs describe: the driver's selection
// (hdrSelIdxB - 1) when there is one, else 1 for three exposures and 3 for
// six; within 0..5.
unsigned PanoExifExposureIndex(const TagRawImageInfo& header);
