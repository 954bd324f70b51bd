// The render pass of one tile and, in the standard edition, its completion:
// logo, 2:1 merge into the parent two levels up, JPEG encoding.
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "stitch/core/BlockArena.h"
#include "stitch/render/PanoTile.h"
#include "stitch/render/TileBlockAdd.h"

#if !defined(LUMISK_PRO_EDITION)
namespace {

// Used by the logo painter, which only the standard edition has.
constexpr double kPi = 3.14159265358979323846;
// Upper bound on the panorama columns PaintLogo looks up in columnSines and columnCosines; pixels
// of a column past it keep their colour.
constexpr int kColumnTableSize = 32768;

}  // namespace
#endif

bool PanoTile::AnyLens() const {
  for (uint8_t b : lensMask)
    if (b) return true;
  return false;
}

// A lens without a map here, or without tables or source planes, draws nothing, yet its bit is
// still cleared so that the tile can finish.
void PanoTile::RenderLens() {
  const int s = input.lens;
  const TileLensMap* own = nullptr;
  for (const TileLensMap* m : maps)
    if (m->lens == s) {
      own = m;
      break;
    }
#if !defined(LUMISK_PRO_EDITION)
  EnsureImage();
  const int stride = Stride();
#endif
  const int T = tileSize, n = T / 4;
  if (own && tables && input.y && input.uv) {
    // A block's colours into the tile (or the Pro edition's panorama).
    const auto write = [&](int bl, int bc, const int* weight, const int (*colour)[3]) {
#if defined(LUMISK_PRO_EDITION)
      for (int j = 0; j < 4; ++j) {
        const int y = 4 * bl + j;
        for (int k = 0; k < 4; ++k) {
          const int x = 4 * bc + k;
          // Clipping here also keeps the address inside the panorama when panoOriginX is negative.
          // With T = 512 and an origin of -256, x = 0 lands on pixel column 255 and x = 255 on
          // column 0.
          if (x > lastValidX || y > lastValidY) continue;
          if (weight[4 * j + k] < 1) continue;
          const int* out = colour[4 * j + k];
          uint16_t* px16 =
              panorama + (static_cast<size_t>(panoOriginY + y) * panoRowLength + (panoOriginX + T - 1 - x)) * 3;
          tilerender::AddCapped(px16 + 0, out[2]);
          tilerender::AddCapped(px16 + 1, out[1]);
          tilerender::AddCapped(px16 + 2, out[0]);
        }
      }
#else
      // The block's right pixel (x = 4 bc + 3) of its top row.
      tilerender::AddBlock(image.data() + static_cast<size_t>(4 * bl) * stride + 3 * (T - 4 - 4 * bc), stride, weight,
                           colour);
#endif
    };
    // The blocks go to the colour steps two at a time (the lens's last one
    // may go alone); each block has pixels of its own, so the order of the
    // writes does not matter.
    std::optional<tilerender::BlockBlend> blends[2];
    // Both blocks share these arrays: block b has its corners at e[4 b], its 16 weights at
    // weight[16 b] and its colours at colour[16 b].
    const TileLensMapEntry* e[8];
    int place[2][2], pending = 0;
    int weight[32], colour[32][3];
    // Colours and writes the one or two waiting blocks, then empties the slots; it must run before
    // a third block is queued.
    const auto flush = [&]() {
      if (pending == 2) {
        const tilerender::BlockBlend* const both[2] = {&*blends[0], &*blends[1]};
        tilerender::BlockColoursPair(*tables, input, e, both, weight, colour);
      } else {
        tilerender::BlockColours(*tables, input, e, *blends[0], weight, colour);
      }
      for (int b = 0; b < pending; ++b) write(place[b][0], place[b][1], weight + 16 * b, colour + 16 * b);
      pending = 0;
    };
    for (int bl = 0; bl < n; ++bl) {
      for (int bc = 0; bc < n; ++bc) {
        const TileLensMapEntry* corner[4] = {&own->At(bl, bc), &own->At(bl, bc + 1), &own->At(bl + 1, bc),
                                             &own->At(bl + 1, bc + 1)};
        // All four corners need weight. AddLensMapFromTemplate checks the source range only for
        // entries with weight, so a corner without it may hold a position unfit for interpolation.
        if (!corner[0]->weight || !corner[1]->weight || !corner[2]->weight || !corner[3]->weight) continue;
        for (int c = 0; c < 4; ++c) e[4 * pending + c] = corner[c];
        blends[pending].emplace(maps.data(), static_cast<int>(maps.size()), *own, bc, bl);
        place[pending][0] = bl;
        place[pending][1] = bc;
        if (++pending == 2) flush();
      }
    }
    // An odd number of drawn blocks leaves one waiting: of three, the first two go as a pair and
    // the third goes here.
    if (pending) flush();
  }
  if (s >= 0 && s < lensCount) ClearLens(s);
#if !defined(LUMISK_PRO_EDITION)
  // The edges must be filled before FinishTile, which merges and encodes the pixels. Repeating
  // this after each lens is harmless, because the fill overwrites and does not add.
  if (lastValidX < T - 1 || lastValidY < T - 1) FillEdges();
  FinishTile();
#endif
}

#if defined(LUMISK_PRO_EDITION)

// The Pro edition renders into its full-size panorama and never finishes
// tiles.
void PanoTile::EnsureImage() {}
void PanoTile::FinishTile() {}
void PanoTile::MergeChild(PanoTile*) {}
void PanoTile::FillEdges() {}
void PanoTile::PaintLogo() {}
bool PanoTile::EncodeJpg(int, int) { return false; }

#else

void PanoTile::EnsureImage() {
  if (image.empty()) image.assign(static_cast<size_t>(Stride()) * tileSize, 0);
}

// Control climbs the pyramid from here: MergeChild on a parent may finish that parent in turn, so
// the ancestors completed by this tile are encoded before it is.
void PanoTile::FinishTile() {
  if (finished) return;
  if (level == 0 ? AnyLens() : !children.empty()) return;
  finished = true;
  // A tile that no lens drew has no image yet; it gets a black one, so the merge and the encoder
  // still have pixels.
  EnsureImage();
  if (logoAngle > 1e-9 && logo && logoWidth > 0 && logoHeight > 0) PaintLogo();
  for (PanoTile* parent : parents) parent->MergeChild(this);
  parents.clear();
  const int q = tilerender::EncodeAtFallingQuality(quality, [this](int attempt) { return EncodeJpg(attempt, jpgType); });
  encodeFailed = q < 0;
  // The parents and the encoder read the image, so it goes last. Swapping with an empty vector
  // releases the memory, which clear() would not have to do.
  std::vector<uint8_t>().swap(image);
}

// The lock covers both the pixels and the pending list, so when children finish at the same time
// only the one that empties the list completes this tile.
void PanoTile::MergeChild(PanoTile* child) {
  std::lock_guard<std::recursive_mutex> hold(lock);
  EnsureImage();
  const int T = tileSize, h = T / 2, stride = Stride();
  if (level == child->level + 2 && h > 0 && child->image.size() >= image.size()) {
    // Images are mirrored, so an even child column fills the right half. With T = 512, child
    // column 4, row 7 goes to x0 = 256, y0 = 256.
    const int x0 = child->column % 2 == 0 ? h : 0, y0 = child->row % 2 == 1 ? h : 0;
    const uint8_t* src = child->image.data();
    for (int i = 0; i < h; ++i) {
      // Each output pixel is the rounded mean of a 2 x 2 square from rows 2 i and 2 i + 1: values
      // 10, 11, 11, 11 give 45 >> 2 = 11.
      const uint8_t* a = src + static_cast<size_t>(2 * i) * stride;
      const uint8_t* b = a + stride;
      uint8_t* dst = image.data() + static_cast<size_t>(y0 + i) * stride + 3 * x0;
      for (int j = 0; j < h; ++j)
        for (int c = 0; c < 3; ++c)
          dst[3 * j + c] = static_cast<uint8_t>((a[6 * j + c] + a[6 * j + 3 + c] + b[6 * j + c] + b[6 * j + 3 + c] + 2) >> 2);
    }
  }
  // The child is dropped even when its pixels were not usable, otherwise this tile would wait for
  // it forever.
  const auto it = std::find(children.begin(), children.end(), child);
  if (it != children.end()) children.erase(it);
  FinishTile();
}

void PanoTile::FillEdges() {
  if (image.empty()) return;
  const int T = tileSize, stride = Stride();
  const int lx = std::max<int>(lastValidX, 0), ly = std::max<int>(lastValidY, 0);
  // Columns come first, so that the row copied downwards below is already complete and fills the
  // corner too. With T = 512 and lx = 499, the source pixel is at byte 36 and the copies go to
  // bytes 33 down to 0.
  if (lx < T - 1)
    for (int y = 0; y <= ly && y < T; ++y) {
      uint8_t* row = image.data() + static_cast<size_t>(y) * stride;
      const uint8_t* src = row + 3 * (T - 1 - lx);
      for (int x = lx + 1; x < T; ++x) std::memcpy(row + 3 * (T - 1 - x), src, 3);
    }
  if (ly < T - 1)
    for (int y = ly + 1; y < T; ++y)
      std::memcpy(image.data() + static_cast<size_t>(y) * stride, image.data() + static_cast<size_t>(ly) * stride,
                  static_cast<size_t>(3 * T));
}

// Maps the logo as a polar disc around the bottom pole: the distance from the pole gives the
// radius in the logo, the panorama column gives the angle.
void PanoTile::PaintLogo() {
  const int T = tileSize;
  const double delta = scale * cellStep, A = logoAngle;
  if (image.empty() || delta <= 0 || !columnSines || !columnCosines || logoWidth < 2 || logoHeight < 2) return;
  // The left side is the angle from the tile's bottom edge to the pole; at A / 2 or more the disc
  // does not reach this tile.
  if (kPi - (row + 1.0) * T * delta >= A / 2) return;
  const int i0 = std::max(0, static_cast<int>((kPi - A / 2) / delta - static_cast<double>(row) * T));
  if (i0 >= T) return;
  const int w = logoWidth, h = logoHeight, logoStride = (3 * w + 3) & ~3, stride = Stride();
  for (int i = i0; i < T; ++i) {
    // The radius uses the row's lower edge, which for i0 and later rows lies within A / 2 of the
    // pole. It thus stays below min(w, h) / 2 - 2, or 98 for a 200 x 200 logo.
    const double rho = (std::min(w, h) / 2.0 - 2) * (kPi - (i + static_cast<double>(row) * T + 1) * delta) / (A / 2);
    uint8_t* out = image.data() + static_cast<size_t>(i) * stride;
    for (int k = 0; k < T; ++k) {
      // Undoes the mirroring: with T = 512 and column 1, k = 0 is panorama column 1023 and k = 511
      // is column 512.
      const int J = T * (column + 1) - 1 - k;
      if (J < 0 || J >= kColumnTableSize) continue;
      const double sx = columnCosines[J] * rho + w / 2.0 - 0.5;
      const double sy = h / 2.0 - 0.5 - columnSines[J] * rho;
      const double fx0 = std::floor(sx), fy0 = std::floor(sy);
      const double fx = sx - fx0, fy = sy - fy0;
      // Stopping at w - 2 and h - 2 keeps the right and lower neighbours of the bilinear read
      // inside the logo, hence the minimum size of 2 checked above.
      const int x = std::min(std::max(static_cast<int>(fx0), 0), w - 2);
      const int y = std::min(std::max(static_cast<int>(fy0), 0), h - 2);
      const uint8_t* p00 = logo + static_cast<size_t>(y) * logoStride + 3 * x;
      const uint8_t* p01 = p00 + logoStride;
      for (int c = 0; c < 3; ++c) {
        const double v = (1 - fx) * (1 - fy) * p00[c] + fx * (1 - fy) * p00[3 + c] + (1 - fx) * fy * p01[c] +
                         fx * fy * p01[3 + c];
        out[3 * k + c] = static_cast<uint8_t>(std::min(255.0, v + 0.5));
      }
    }
  }
}

bool PanoTile::EncodeJpg(int q, int type) {
  if (image.empty() || !arena) return false;
  const int T = tileSize;
  const int subsampling = type == 0 ? TJSAMP_420 : TJSAMP_444;
  // TJFLAG_NOREALLOC makes the encoder write into the buffer supplied, so outData still points to
  // out, which keeps ownership.
  const int flags = TJFLAG_ACCURATEDCT | TJFLAG_NOREALLOC;
  tjhandle handle = tjInitCompress();
  if (!handle) return false;
  // The planes with rows unpadded (padding 1): every byte of the buffer is
  // a sample the conversion writes.
  const std::unique_ptr<unsigned char[]> yuv(new unsigned char[tjBufSizeYUV2(T, 1, T, subsampling)]);
  unsigned long size = tjBufSize(T, T, subsampling);
  // Room for the largest JPEG; only the bytes the encoder writes are read.
  const std::unique_ptr<unsigned char[]> out(new unsigned char[size]);
  unsigned char* outData = out.get();
  bool ok = tjEncodeYUV3(handle, image.data(), T, Stride(), T, TJPF_BGR, yuv.get(), 1, subsampling, flags) == 0 &&
            tjCompressFromYUV(handle, yuv.get(), T, 1, T, subsampling, &outData, &size, q, flags) == 0;
  tjDestroy(handle);
  // A JPEG larger than one arena block counts as a failure, which lets FinishTile's falling
  // quality try for a smaller one.
  if (!ok || size == 0 || size > static_cast<unsigned long>(BlockArena::kBlockSize)) return false;
  void* kept = arena->Allocate(static_cast<int>(size));
  if (!kept) return false;
  // The copy is needed because out is released on return; jpeg and jpegSize change only after
  // every step has succeeded.
  std::memcpy(kept, out.get(), size);
  jpeg = static_cast<const unsigned char*>(kept);
  jpegSize = static_cast<uint32_t>(size);
  return true;
}

#endif
