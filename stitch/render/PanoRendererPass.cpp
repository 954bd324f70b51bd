// The full-resolution render pass of the renderer: every lens's merged image
// is read back, unpacked and rendered into the level-0 tiles that it covers;
// then the panorama writers store the result.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "stitch/core/LensImageStore.h"
#include "stitch/core/NadirReprojection.h"
#include "stitch/core/RawFileReader.h"
#include "stitch/core/SphereProjection.h"
#include "stitch/core/StitchContext.h"
#include "stitch/core/StitchStatus.h"
#include "stitch/core/WorkerTeam.h"
#include "stitch/engine/LensPoseRecord.h"
#include "stitch/output/PanoramaWriters.h"
#include "stitch/render/FullResMergeEngine.h"
#include "stitch/render/PaintImagePool.h"
#include "stitch/render/PanoRenderer.h"
#include "stitch/seams/NadirShading.h"
#include "stitch/engine/StitchTables.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

bool CancelRequested() {
  const StitchContext* context = StitchContext::Existing();
  return context && context->reader && context->reader->CancelRequested();
}

// Working planes of one lens, owned by the pass.
struct LensPlanes {
  std::unique_ptr<uint16_t[]> y, uv;
  std::unique_ptr<uint8_t[]> packed;
  bool Allocate() {
    y.reset(new (std::nothrow) uint16_t[PanoRenderer::kPlaneSize]);
    uv.reset(new (std::nothrow) uint16_t[PanoRenderer::kPlaneSize / 2]);
    packed.reset(new (std::nothrow) uint8_t[FullResMergeEngine::kImageSize]);
    return y && uv && packed;
  }
};

}  // namespace

void PanoRenderer::UnpackLensImage(const uint8_t* packed, uint16_t* y, uint16_t* uv, int width, int height) {
  const size_t n = static_cast<size_t>(4) * width * height;  // Y samples
  const int W = 2 * width;
  const uint8_t* yHigh = packed;
  const uint8_t* uHigh = packed + n;
  const uint8_t* vHigh = packed + n * 5 / 4;
  const uint8_t* yLow = packed + n * 3 / 2;
  const uint8_t* uLow = packed + n * 2;
  const uint8_t* vLow = packed + n * 17 / 8;
  auto unpack = [](const uint8_t* high, const uint8_t* low, uint16_t* out, int rowLength, int rows) {
    for (int r = 0; r < rows; ++r) {
      const uint8_t* h = high + static_cast<size_t>(r) * rowLength;
      const uint8_t* l = low + static_cast<size_t>(r) * (rowLength / 2);
      uint16_t* o = out + static_cast<size_t>(r) * rowLength;
      const size_t pairs = static_cast<size_t>(rowLength / 2);
      size_t k = 0;
#if defined(__SSE2__)
      // Sixteen samples a step: their high bytes, and their eight bytes of
      // nibbles spread into sample order (low nibble first).
      const __m128i nibble = _mm_set1_epi8(15), zero = _mm_setzero_si128();
      for (; k + 8 <= pairs; k += 8) {
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(h + 2 * k));
        const __m128i lo = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(l + k));
        const __m128i nibbles =
            _mm_unpacklo_epi8(_mm_and_si128(lo, nibble), _mm_and_si128(_mm_srli_epi16(lo, 4), nibble));
        const __m128i first = _mm_slli_epi16(_mm_unpacklo_epi8(hi, zero), 4);
        const __m128i second = _mm_slli_epi16(_mm_unpackhi_epi8(hi, zero), 4);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 2 * k),
                         _mm_or_si128(first, _mm_unpacklo_epi8(nibbles, zero)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 2 * k + 8),
                         _mm_or_si128(second, _mm_unpackhi_epi8(nibbles, zero)));
      }
#endif
      for (; k < pairs; ++k) {
        const uint8_t* pair = h + 2 * k;
        uint16_t* samples = o + 2 * k;
        samples[0] = static_cast<uint16_t>((pair[0] << 4) | (l[k] & 15));
        samples[1] = static_cast<uint16_t>((pair[1] << 4) | (l[k] >> 4));
      }
    }
  };
  unpack(yHigh, yLow, y, W, 2 * height);
  unpack(uHigh, uLow, uv, width, height);
  unpack(vHigh, vLow, uv + static_cast<size_t>(width) * height, width, height);
}

void PanoRenderer::PlaceNadirLens(uint16_t* y, uint16_t* uv) {
  if (!lensPoses || LensCount() <= 30) return;
  auto lensOf = [](const LensPose& pose) {
    NadirLens lens;
    lens.orientation[0] = pose.orientation.yaw;
    lens.orientation[1] = pose.orientation.polar;
    lens.orientation[2] = pose.orientation.roll;
    lens.focal = pose.projection->focal;
    lens.principal[0] = pose.projection->principal[0];
    lens.principal[1] = pose.projection->principal[1];
    std::copy(pose.position, pose.position + 3, lens.position);
    return lens;
  };
  const LensPose& nadir = *(*lensPoses)[30];
  const LensPose& reference = *(*lensPoses)[2];
  if (!nadir.projection || !reference.projection) return;
  ReprojectNadirImageFull(y, uv, lensOf(nadir), lensOf(reference), StitchContext::Instance()->nadirPose,
                          NadirShadingOf(*StitchTables::Instance()));
}

void PanoRenderer::PatchBottomLens(int lens, uint16_t* y, uint16_t* uv, int width, int height) {
  if (!lensPoses || lens < 0 || lens >= LensCount() || LensCount() <= 2 || width < 8 || height < 8) return;
  const LensPose& pose = *(*lensPoses)[lens];
  const LensPose& reference = *(*lensPoses)[2];
  if (!pose.projection || !pose.tables || !reference.projection || !reference.tables) return;
  const NadirPose& nadir = StitchContext::Instance()->nadirPose;
  const int markers = nadir.markerCount;
  const double rho = nadir.markerSize;
  if (markers < 1 || markers > NadirPose::kMaxMarkers || !std::isfinite(rho) || rho <= 0 || rho > 1e3) return;

  double x0, x1, py, radius;
  ProjectSphereToLens(reference, 0.0, kPi - std::atan(0.22475276663631094), &x0, &py, &radius);
  ProjectSphereToLens(reference, 0.0, kPi - std::atan(rho * 0.4322168589159826 + 0.22475276663631094), &x1, &py,
                      &radius);
  const double v = 2 * pose.projection->halfDiagonal;
  const double w = (x1 - x0) * v, D = std::fabs(w);
  // A ring wider than a tenth of the image is no marker patch.
  if (!std::isfinite(D) || D < 1 || D > std::min(width, height) / 10.0) return;
  const int F = static_cast<int>(std::floor(1.5 * D));
  const double G = 1.25 * D, outer2 = 2.25 * D * D;

  std::vector<std::pair<int, int>> ring;  // (dy, dx)
  for (int dy = -F - 1; dy <= F + 1; dy += 2)
    for (int dx = -F - 1; dx <= F + 1; dx += 2) {
      const double r2 = static_cast<double>(dx) * dx + static_cast<double>(dy) * dy;
      if (G * G < r2 && r2 < outer2) ring.emplace_back(dy, dx);
    }
  const int cw = width / 2, chromaPlane = cw * (height / 2);
  auto Y = [&](int x, int yy) -> uint16_t& { return y[static_cast<size_t>(yy) * width + x]; };
  std::vector<int> own(ring.size());
  struct PatchSample {
    int dx, dy;
    double r;
    uint16_t y, u, v;
  };
  std::vector<PatchSample> source;

  for (int m = 0; m < markers; ++m) {
    const double mx = nadir.markers[m][0], my = nadir.markers[m][1];
    if (!std::isfinite(mx) || !std::isfinite(my) || std::fabs(mx) > 10 || std::fabs(my) > 10) continue;
    const double psi = std::atan2(600 * my, 600 * mx);
    double diff = std::fmod(psi - pose.orientation.yaw + kPi, 2 * kPi);
    if (diff < 0) diff += 2 * kPi;
    if (std::fabs(diff - kPi) >= kPi / 6) continue;
    double lx, ly;
    ProjectSphereToLens(pose, psi, kPi - std::atan(600 * std::sqrt(mx * mx + my * my) * 0.0007203614315266376), &lx,
                        &ly, &radius);
    const double fx = lx * v + width / 2.0, fy = ly * v + height / 2.0;
    if (!std::isfinite(fx) || !std::isfinite(fy)) continue;
    const int X = static_cast<int>(fx), Yc = static_cast<int>(fy);
    if (X <= F + 1 || Yc <= F + 1 || X >= width - F - 2 || Yc >= height - F - 2) continue;

    for (size_t i = 0; i < ring.size(); ++i) own[i] = Y(X + ring[i].second, Yc + ring[i].first);
    int bestX = -1, bestY = -1;
    int64_t best = -1;
    for (int r = std::max(Yc - 3 * F - 3, F + 1); r <= std::min(Yc + 3 * F + 3, height - F - 2); ++r)
      for (int c = std::max(X - 3 * F - 3, F + 1); c <= std::min(X + 3 * F + 3, width - F - 2); ++c) {
        const double dist2 = static_cast<double>(c - X) * (c - X) + static_cast<double>(r - Yc) * (r - Yc);
        if (dist2 <= D * D) continue;
        int64_t ssd = 0;
        for (size_t i = 0; i < ring.size(); ++i) {
          const int64_t d = Y(c + ring[i].second, r + ring[i].first) - own[i];
          ssd += d * d;
        }
        if (best < 0 || ssd < best) {
          best = ssd;
          bestX = c;
          bestY = r;
        }
      }
    if (best < 0) continue;

    // The winner's patch is read whole before the marker's is written: the
    // two overlap when the winner lies closer than 3 D.
    source.clear();
    for (int dy = -F - 1; dy <= F + 1; ++dy)
      for (int dx = -F - 1; dx <= F + 1; ++dx) {
        const double r2 = static_cast<double>(dx) * dx + static_cast<double>(dy) * dy;
        if (r2 >= outer2) continue;
        PatchSample s{dx, dy, std::sqrt(r2), Y(bestX + dx, bestY + dy), 0, 0};
        if (dx % 2 == 0 && dy % 2 == 0) {
          const size_t from = static_cast<size_t>(bestY / 2 + dy / 2) * cw + (bestX / 2 + dx / 2);
          s.u = uv[from];
          s.v = uv[from + chromaPlane];
        }
        source.push_back(s);
      }
    auto blend = [&](uint16_t& target, int winner, double r) {
      if (r <= G) {
        target = static_cast<uint16_t>(winner);
      } else {
        const double value = winner + (target - winner) * (r - G) * 4 / D;
        target = static_cast<uint16_t>(std::min(4095.0, std::max(0.0, std::floor(value + 0.5))));
      }
    };
    for (const PatchSample& s : source) {
      blend(Y(X + s.dx, Yc + s.dy), s.y, s.r);
      if (s.dx % 2 == 0 && s.dy % 2 == 0) {
        const size_t at = static_cast<size_t>(Yc / 2 + s.dy / 2) * cw + (X / 2 + s.dx / 2);
        blend(uv[at], s.u, s.r);
        blend(uv[at + chromaPlane], s.v, s.r);
      }
    }
  }
}

int PanoRenderer::AwaitLensImage(int position) const {
  const LensImageStore& store = *LensImageStore::Instance();
  for (;;) {
    const uint8_t state = store.FullResState(position);
    // A cancel ends the lens loop also when the image is there.
    if (state == LensImageStore::kFullResReady) return CancelRequested() ? 0 : 1;
    if (state == LensImageStore::kFullResFailed) return -1;
    if (CancelRequested()) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void PanoRenderer::StartLensTiles(PaintImagePool& pool, int lens, const uint16_t* y, const uint16_t* uv,
                                  TileLensInput* input, int group) {
  const LensPoseRecord& pose = *(*lensPoses)[lens];
  input->lens = lens;
  input->y = y + 24 * kPlaneWidth + 32;
  input->uv = uv + 12 * (kPlaneWidth / 2) + 16;
  input->yRowLength = kPlaneWidth;
  input->yPlaneSize = kPlaneSize;
  input->width = pose.projection ? pose.projection->width : 1600;
  input->height = pose.projection ? pose.projection->height : 1200;
  for (int c = 0; c < 3; ++c) input->gains[c] = pose.gainQ14[c];
  std::vector<PanoTile*> covered;
  for (auto& tile : tiles_[0])
    if (tile->HasLens(lens)) covered.push_back(tile.get());
  pool.AddLensBatch(covered, input, group);
}

PanoRenderer::PreparedLens PanoRenderer::PrepareLens(int from, uint8_t* packed, uint16_t* y, uint16_t* uv) {
  const StitchContext& context = *StitchContext::Instance();
  const int lenses = LensCount();
  PreparedLens p;
  for (p.position = from; p.position < lenses; ++p.position) {
    const int i = p.position;
    const int t = i < context.LensOrderCapacity() ? context.lensOrder[static_cast<size_t>(i)] : i;
    if (t < 0 || t >= lenses) continue;
    p.lens = t;
    // The full-resolution thread appends the images and marks them in the
    // lens order: image i of the temporary file is lens t.
    const int state = AwaitLensImage(i);
    if (state <= 0) {
      p.state = state == 0 ? 0 : kFullResLensFailed;
      return p;
    }
    if (!LensImageStore::Instance()->ReadFromTempFile(i, packed, FullResMergeEngine::kImageSize)) {
      p.state = kLensImageUnreadable;
      return p;
    }
    UnpackLensImage(packed, y, uv, kPlaneWidth / 2, kPlaneHeight / 2);
    // The nadir lens of the 31-image layouts is remapped onto the ground
    // with its markers covered; its bottom-row neighbours are patched.
    if (lenses == 31 && t == 30) PlaceNadirLens(y, uv);
    if (lenses == 31 && t != 30 && t % 3 == 2) PatchBottomLens(t, y, uv, kPlaneWidth, kPlaneHeight);
    p.state = 1;
    return p;
  }
  p.state = 2;
  return p;
}

bool PanoRenderer::CollectTiles() {
#if defined(LUMISK_PRO_EDITION)
  return true;
#else
  for (int v = 0; v <= pyramid.lastLevel; v += 2) {
    std::vector<PanoTileJpeg>& out = pyramid.levels[v].tiles;
    if (out.size() != tiles_[v].size()) return false;
    for (size_t i = 0; i < out.size(); ++i) {
      const PanoTile& tile = *tiles_[v][i];
      if (!tile.jpeg || tile.encodeFailed) return false;
      out[i].data = tile.jpeg;
      out[i].size = tile.jpegSize;
    }
  }
  return true;
#endif
}

int PanoRenderer::RenderFullRes(int threads, WorkerTeam* team) {
  StitchStatus& status = *StitchStatus::Instance();
  LensImageStore& store = *LensImageStore::Instance();
  const StitchContext& context = *StitchContext::Instance();
  renderTables_ = TileRenderTables::FromJob(*StitchTables::Instance(), context);

#if !defined(LUMISK_PRO_EDITION)
  for (auto& tile : tiles_[0]) tile->FinishTile();
#endif
  status.WriteStatusByte(kStatusStage, 18);

  int result = 0;
  bool cancelled = false;
  {
    // Two sets of planes: with more than one thread the next lens is read
    // and unpacked into the other set while the jobs of the current lens
    // run, and the jobs of two lenses may run at once (a tile still takes
    // its lenses one at a time, in the lens order: its sums do not depend on
    // which tile goes first). The lens count in the status advances in the
    // lens order, as each lens's last tile is done.
    LensPlanes planes[2];
    TileLensInput inputs[2];
    const bool overlap = threads > 1;
    std::unique_ptr<PaintImagePool> pool;
    if (!planes[0].Allocate() || (overlap && !planes[1].Allocate())) {
      result = kPyramidNoMemory;
    } else {
      pool.reset(new PaintImagePool(threads, 0));
      if (!pool->Started()) result = kPyramidWorkersFailed;
    }
    // The pool has at most four workers: the threads beyond them (this one
    // and helpers of the team) render too while this one waits for a lens's
    // tiles.
    const int extra = pool ? threads - pool->WorkerCount() : 0;
    // The lens order position whose jobs run in each set of planes (-1: none).
    int running[2] = {-1, -1};
    auto finish = [&](int set) {
      if (running[set] < 0) return;
      if (team && extra > 1) team->For(extra, [&](int) { pool->WaitGroup(set, true); });
      else pool->WaitGroup(set, extra > 0);
      status.WriteStatusByte(kStatusLensesDone, running[set] + 1);
      running[set] = -1;
    };
    uint8_t* const packed = planes[0].packed.get();
    int b = 0;
    PreparedLens current;
    if (result == 0) current = PrepareLens(0, packed, planes[0].y.get(), planes[0].uv.get());
    while (result == 0 && current.state == 1) {
      StartLensTiles(*pool, current.lens, planes[b].y.get(), planes[b].uv.get(), &inputs[b], b);
      running[b] = current.position;
      const int nb = overlap ? 1 - b : b;
      // The set the next lens goes into is free once its lens is drawn.
      finish(nb);
      current = PrepareLens(current.position + 1, packed, planes[nb].y.get(), planes[nb].uv.get());
      b = nb;
    }
    if (pool) {
      // The older lens first, so that the count stays in the lens order.
      if (running[1 - b] >= 0 && running[b] >= 0 && running[b] < running[1 - b]) finish(b);
      finish(1 - b);
      finish(b);
    }
    if (result == 0 && current.state == 0) cancelled = true;
    else if (result == 0 && current.state < 0) result = current.state;
    for (LensPlanes& p : planes) p.packed.reset();
    store.RemoveTempFile();
    if (pool) pool->JoinAll();
  }
  status.WriteStatusByte(kStatusStage, 19);

  if (cancelled) {
    result = -1;
  } else if (result == 0) {
    if (!CollectTiles()) {
      result = kTileNotEncoded;
    } else {
      store.Clear();
#if defined(LUMISK_PRO_EDITION)
      fullSize_.samples = panorama_.get();
      fullSize_.width = panoWidth_;
      fullSize_.height = panoHeight_;
      fullSize_.baseWidth = pyramid.levels[0].width;
      fullSize_.pixelScale = pyramid.scale * pyramid.cellStep;
      fullSize_.logo = logo_.empty() ? nullptr : logo_.data();
      fullSize_.logoWidth = logoWidth_;
      fullSize_.logoHeight = logoHeight_;
      fullSize_.columnSine = columnSines_.data();
      fullSize_.columnCosine = columnCosines_.data();
      pyramid.fullSize = &fullSize_;
#endif
      result = WritePanoramaFiles(pyramid);
      // The template the job asked for is an output too: the panorama is
      // written, the job still fails.
      if (result == 0 && !templateWritten_) result = kTemplateNotWritten;
    }
  }
  status.WriteStatusByte(kStatusStage, 20);
#if defined(LUMISK_PRO_EDITION)
  pyramid.fullSize = nullptr;
#endif
  FreeTiles();
  return result;
}
