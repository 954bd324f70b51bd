/*
 * Turns the depth records of a panorama's point-cloud tiles into coloured samples and places
 * samples in space. DecodeCloudPoints reads the node file again and decodes the four picture tiles
 * over each cloud tile into buffers it reuses; DecodeCloudTile then walks the records against
 * them. Samples gather in a local array that is swapped into the node at the end.
 */
#include "libs/tessaro/PointSamples.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "libs/tessaro/DecodeJpegTile.h"
#include "libs/tessaro/LinkTables.h"
#include "libs/tessaro/PanoNode.h"

namespace tessaro {

namespace {

constexpr int kIndexRecordBytes = 20;
constexpr int kRecordBytes = 4;
constexpr int kTileBytes = kTileSide * kTileRowBytes;  // 196,608

uint32_t U32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

bool WideTile(const uint8_t* bytes, int64_t length) {
  return length >= 4 && bytes[0] == 0xFC && bytes[1] == 0xFC && bytes[2] == 0xFC && bytes[3] == 0xFC;
}

// Bit 8 of x and y picks one of the four picture tiles, the low eight bits the pixel, with columns
// mirrored. For x = 300, y = 10 that is tile 1, row 10, pixel column 255 - 44 = 211.
void AppendSample(int x, int y, int depth, const uint8_t* const colour[4], std::vector<CloudPoint>* out) {
  const int which = ((x >> 8) & 1) + 2 * ((y >> 8) & 1);
  const uint8_t* pixel = colour[which] + (y & 255) * kTileRowBytes + (255 - (x & 255)) * 3;
  if (pixel[0] == 0 && pixel[1] == 0 && pixel[2] == 0) return;
  CloudPoint p;
  p.x = static_cast<uint16_t>(x);
  p.y = static_cast<uint16_t>(y);
  p.depth = static_cast<uint16_t>(depth);
  p.blue = pixel[0];
  p.green = pixel[1];
  p.red = pixel[2];
  out->push_back(p);
}

}  // namespace

// The wide form, marked by four 0xFC bytes, has a 16-bit depth and only even x and y. The other
// form takes the low bits of bytes 2 and 3 as odd half-steps and the other 14 bits as depth:
// record {10, 20, 5, 3} in column 1, row 0 gives x = 533, y = 41, depth = 130. A trailing partial
// record is ignored.
void DecodeCloudTile(const uint8_t* bytes, int64_t length, int row, int column, const uint8_t* const colour[4],
                     std::vector<CloudPoint>* out) {
  if (!bytes || length <= 0) return;
  if (WideTile(bytes, length)) {
    const int64_t records = (length - 4) / kRecordBytes;
    for (int64_t i = 0; i < records; ++i) {
      const uint8_t* r = bytes + 4 + i * kRecordBytes;
      AppendSample((256 * column + r[0]) * 2, (256 * row + r[1]) * 2, r[2] | (r[3] << 8), colour, out);
    }
    return;
  }
  const int64_t records = length / kRecordBytes;
  for (int64_t i = 0; i < records; ++i) {
    const uint8_t* r = bytes + i * kRecordBytes;
    const int x = (256 * column + r[0]) * 2 + (r[2] & 1);
    const int y = (256 * row + r[1]) * 2 + (r[3] & 1);
    AppendSample(x, y, (r[3] >> 1) * 128 + (r[2] >> 1), colour, out);
  }
}

void PanoNode::DecodeCloudPoints() {
  // Emptied first, so a failed read leaves no samples of an earlier decode.
  std::vector<CloudPoint>().swap(cloudPoints);
  // A reader of its own: a file that changed or went away since the node
  // was read leaves the node's identity and file information as they were.
  PnoNodeReader reader;
  if (reader.Read(reader_.path) != kPnoReadOk || !reader.cloudIndex || !reader.cloudTiles) return;
  const int tileCount = kCloudDecodedRows * kPnoCloudColumns;
  int64_t total = 0;
  for (int n = 0; n < tileCount; ++n) total += U32(reader.cloudIndex + n * kIndexRecordBytes + 16);
  // Tiles may share bytes, so the sum can exceed the chunk; the reservation
  // never does and the array grows only for such files.
  std::vector<CloudPoint> points;
  points.reserve(static_cast<size_t>(std::min(total, reader.cloudTilesLength) / kRecordBytes));
  std::unique_ptr<uint8_t[]> buffers(new uint8_t[4 * static_cast<size_t>(kTileBytes)]);
  const uint8_t* colour[4];
  for (int k = 0; k < 4; ++k) colour[k] = buffers.get() + k * kTileBytes;
  for (int j = 0; j < kCloudDecodedRows; ++j)
    for (int l = 0; l < kPnoCloudColumns; ++l) {
      const uint8_t* r = reader.cloudIndex + (j * kPnoCloudColumns + l) * kIndexRecordBytes;
      // Held in 64 bits, so the sum of two 32-bit fields cannot wrap and slip through the bounds
      // test.
      const int64_t offset = U32(r + 12), length = U32(r + 16);
      if (length == 0 || offset + length > reader.cloudTilesLength) continue;
      for (int k = 0; k < 4; ++k) {
        uint8_t* tile = buffers.get() + k * kTileBytes;
        int jpegLength = 0;
        // k follows the order of `which` in AppendSample: bit 0 the column, bit 1 the row.
        const uint8_t* jpeg = reader.TileJpeg(kCloudColourLevel, 2 * l + (k & 1), 2 * j + (k >> 1), &jpegLength);
        // A tile that does not decode leaves black pixels, whose samples
        // are dropped.
        if (!jpeg || !DecodeJpegTile(jpeg, jpegLength, tile)) std::memset(tile, 0, kTileBytes);
      }
      DecodeCloudTile(reader.cloudTiles + offset, length, j, l, colour, &points);
    }
  cloudPoints.swap(points);
}

void CloudPointToFrame(const CloudPoint& point, const double m[9], const double position[3], double out[3]) {
  const TrigTables* t = LinkTables::Tables();
  double st, ct, sf, cf;
  t->SinCos(CloudPointPolar(point), &st, &ct);
  t->SinCos(CloudPointLongitude(point), &sf, &cf);
  // Depth 500 gives 1 metre. The polar angle starts at the zenith, so y = 0 lands on +z before the
  // rotation.
  const double d = point.depth / 500.0;
  const double v[3] = {d * st * cf, d * st * sf, d * ct};
  for (int r = 0; r < 3; ++r) out[r] = m[3 * r] * v[0] + m[3 * r + 1] * v[1] + m[3 * r + 2] * v[2] + position[r];
}

void PanoNode::CloudPointToWorld(const CloudPoint& point, double out[3]) const {
  double m[9];
  GetRotationMatrix(m);
  const double position[3] = {position_x, position_y, position_z};
  CloudPointToFrame(point, m, position, out);
}

}  // namespace tessaro
