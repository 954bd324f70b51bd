// The desktop programs' panorama reader, both builds, on any bytes: the
// container as a whole file and embedded after other bytes. An open returns
// one of its codes; every getter of an open reader returns a buffer exactly
// when it reports a size, and never more than a record may hold.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "apps/shared/PanoFileReader.h"
#include "apps/shared/utilities/PanoFileReader.h"
#include "tests/fuzz/FuzzScratch.h"

namespace {

// Bytes put ahead of the container in the embedded file; an open that ignored its offset would
// meet 0x5A filler instead of the container's start.
constexpr int kPrefix = 37;

void Require(bool condition) {
  if (!condition) std::abort();
}

// -5 and -6 are not accepted, so an open that returns either aborts the run.
bool IsOpenCode(int code) { return code == 0 || code == -1 || code == -2 || code == -3 || code == -4 || code == -7; }

void WriteFile(const std::string& path, int prefix, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  Require(f != nullptr);
  for (int i = 0; i < prefix; ++i) std::fputc(0x5A, f);
  Require(size == 0 || std::fwrite(data, 1, size, f) == size);
  Require(std::fclose(f) == 0);
}

// A getter's result: a buffer exactly when a size is reported, within limits.
void Check(unsigned char* buffer, int32_t size, int32_t limit) {
  // Takes ownership first, so each buffer a getter hands out is released with delete[] once
  // checked.
  std::unique_ptr<unsigned char[]> owned(buffer);
  Require((buffer != nullptr) == (size > 0));
  Require(size >= 0 && size <= limit);
}

// Serves both reader classes, which share only the names and call shapes used here.
template <typename Reader>
void ReadTiles(Reader& reader, int32_t limit) {
  const TagPanoramaFileInfo info = reader.GetPanoramaFileInfo();
  // Goes one step outside the range at both ends: a top level of 2 asks for levels -1 to 3, and
  // rows and columns are widened the same way.
  for (int level = -1; level <= info.max_zoom_level + 1; ++level) {
    // The level is tested before it indexes the 16-entry arrays; a level outside them still gets
    // columns and rows -1 to 1.
    const int columns = level >= 0 && level < 16 ? info.level_columns[level] : 1;
    const int rows = level >= 0 && level < 16 ? info.level_rows[level] : 1;
    for (int row = -1; row <= rows; ++row)
      for (int column = -1; column <= columns; ++column) {
        // Starts negative so that a getter which never sets the size fails the check.
        int32_t size = -1;
        unsigned char* buffer = reader.GetJpgDataBuf(&size, level, column, row);
        Check(buffer, size, limit);
      }
  }
}

void ReadFull(const std::string& path, int64_t offset, int32_t length) {
  PanoFileReader reader;
  const int code = reader.OpenPanoFileWithOffset(path.c_str(), offset, length);
  Require(IsOpenCode(code));
  Require(reader.IsValid() == (code == 0));
  if (code != 0) return;
  ReadTiles(reader, 0x100000);
  // The tile grid is 32 columns by 16 rows here, again with one step outside on each side.
  for (int row = -1; row <= 16; ++row)
    for (int column = -1; column <= 32; ++column) {
      int32_t size = -1;
      unsigned char* buffer = reader.GetPointCloudDataBuf(&size, column, row);
      Check(buffer, size, 0x100000);
    }
  int32_t size = -1;
  unsigned char* plan = reader.GetPlanPngDataBuf(&size);
  Check(plan, size, 0x10000000);
  unsigned char* model = reader.GetModel3DDataBuf(&size);
  Check(model, size, 0x10000000);
  // The result is dropped; the call only has to return on whatever the bytes hold.
  reader.GetRawImageInfo();
}

void ReadUtilities(const std::string& path, int32_t offset, int32_t length) {
  utilities::PanoFileReader reader;
  const int code = reader.OpenPanoFileWithOffset(path.c_str(), offset, length);
  Require(IsOpenCode(code));
  Require(reader.IsValid() == (code == 0));
  if (code != 0) return;
  ReadTiles(reader, utilities::PanoFileReader::kTileBufBytes);
  for (int n = -1; n <= 8; ++n) {
    int32_t size = -1;
    const unsigned char* cached = reader.GetJpgDataBuf(&size, n);
    // Slots 0 to 7 must give a pointer, and -1 and 8 must give null. The pointer is not passed to
    // Check, which would delete it.
    Require((cached != nullptr) == (n >= 0 && n <= 7));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string folder = fuzzsupport::ScratchSubfolder("pnoreader");
  const std::string whole = folder + "whole.pno", embedded = folder + "tour.roa";
  WriteFile(whole, 0, data, size);
  WriteFile(embedded, kPrefix, data, size);
  // The embedded copy is opened with its exact length, the whole file with -1.
  const int32_t length = static_cast<int32_t>(size);
  ReadFull(whole, 0, -1);
  ReadFull(embedded, kPrefix, length);
  ReadUtilities(whole, 0, -1);
  ReadUtilities(embedded, kPrefix, length);
  return 0;
}
