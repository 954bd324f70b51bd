/*
 * Renders the pictures a many-lens panorama camera would take of an artificial scene, with
 * calibration records and the exact geometry behind them. MakeSyntheticCapture leads the path:
 * options give a scene, true lens poses and records; worker threads trace each lens once into
 * square-root coded light, then tone and encode that light per exposure. RenderQueue holds the
 * shared progress under its lock, while scene and lens views are finished before the threads
 * start. RenderLensLight and RenderLibraryPreviews reuse the same set-up but deliver raw light or
 * planar previews. The truth functions carry the ground truth to and from a text file.
 */
#include "tests/support/SyntheticCapture.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "stitch/core/ColorProcessParams.h"
#include "stitch/core/LensPose.h"
#include "stitch/core/LensProjection.h"
#include "stitch/core/SphereProjection.h"
#include "stitch/core/TrigTables.h"
#include "stitch/engine/CameraLayout.h"
#include "stitch/engine/StitchTables.h"
#include "tests/support/NadirMarkerArt.h"

namespace testsupport {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kRecordScale = 1.02;          // record units to normalized units (padded / plain diagonal)
// In normalized units 1.0404. EncodeLensRecords divides by kRecordScale again and stores 1.02 as
// 102000000, inside the range it accepts for the focal.
constexpr double kNominalFocal = 1.02 * 1.02;  // relaFocus 1.02
constexpr double kHalfDiagonal = 999.25;       // preview pixels per normalized unit
// Curve samples stand at radius 0, 1/32, 2/32 and so on up to 1.
constexpr int kVignetPoints = 33;
constexpr int kThumbLens = 12;
// The order in which aims are stored: lens 3 has an absolute aim, and every later entry is stored
// relative to the entry before it, so 12 relative to 3 and 20 relative to 12. Encoder and decoder
// must walk the same order, and each lens must stand in it once.
constexpr int kChain[kOriLensCount] = {3, 12, 20, 13, 11, 17, 0, 2,  19, 10, 6,  23, 14,
                                       7, 24, 16, 5,  22, 8,  1, 18, 15, 4,  21, 9};

// The standard fixes the mt19937 sequence but not the results of the library's distributions, so
// this plain scaling keeps the numbers of a seed the same across standard libraries.
class Rng {
public:
  explicit Rng(uint32_t seed) : g_(seed) {}
  // The top 24 bits over 2^24: from 0 up to, but not including, 1.
  double Uniform() { return (g_() >> 8) * (1.0 / 16777216.0); }
  // Lies in -amount up to, but not including, amount; a Uniform of 0.25 gives half of -amount.
  double Symmetric(double amount) { return amount * (2 * Uniform() - 1); }

private:
  std::mt19937 g_;
};

// Turns a real value into a record's integer: 1.02 at scale 1e8 becomes 102000000. A failure
// leaves *out as it was and names the field and lens in the error.
bool ToRecordValue(double value, double scale, int64_t low, int64_t high, const char* what, int lens, int32_t* out,
                   std::string* error) {
  const double v = std::round(value * scale);
  // Written as a negated range test so that a NaN, which fails both comparisons, is refused as
  // well.
  if (!(v >= static_cast<double>(low) && v <= static_cast<double>(high))) {
    if (error) *error = std::string(what) + " of lens " + std::to_string(lens) + " is out of the records' range";
    return false;
  }
  *out = static_cast<int32_t>(v);
  return true;
}

// Bearing (0 toward the zenith, positive toward increasing longitude) and
// angular distance from one direction to another.
void BearingAndDistance(double phi0, double theta0, double phi, double theta, double* bearing, double* distance) {
  // Both directions become unit vectors, with the polar angle counted from +z, so that the wrap of
  // the longitude needs no care.
  const double p[3] = {std::sin(theta0) * std::cos(phi0), std::sin(theta0) * std::sin(phi0), std::cos(theta0)};
  const double q[3] = {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
  // North and east span the tangent plane at the start. From longitude 0 on the equator, north is
  // +z and east is +y; a target at longitude pi/2 on the equator then has bearing pi/2 and
  // distance pi/2.
  const double north[3] = {-std::cos(theta0) * std::cos(phi0), -std::cos(theta0) * std::sin(phi0), std::sin(theta0)};
  const double east[3] = {-std::sin(phi0), std::cos(phi0), 0};
  const double cross[3] = {p[1] * q[2] - p[2] * q[1], p[2] * q[0] - p[0] * q[2], p[0] * q[1] - p[1] * q[0]};
  // The distance is taken with atan2 from the sine and cosine parts: acos of the dot product alone
  // loses its digits for nearly equal or opposite directions, which would spoil small aim offsets.
  const double dot = p[0] * q[0] + p[1] * q[1] + p[2] * q[2];
  *distance = std::atan2(std::sqrt(cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2]), dot);
  *bearing =
      std::atan2(q[0] * east[0] + q[1] * east[1] + q[2] * east[2], q[0] * north[0] + q[1] * north[1] + q[2] * north[2]);
}

// 8-bit sRGB from the square-root coded irradiance of the render buffer.
constexpr double kIrradianceRange = 16.0;
constexpr double kGroundScale = 2.3136533880423835;  // nadir view units per (distance / height)
constexpr double kViewFocal = 1388.19203282543;       // nadir view pixels per unit of tan
// GroundAt varies the floor between 0.6 and 1.4 times kFloor, that is 0.18 to 0.42, so both marker
// shades lie outside the floor's range.
constexpr float kFloor = 0.3f, kMarkerBright = 0.85f, kMarkerDark = 0.04f;

// A count other than these two falls back to the 25-lens camera here; MakeSyntheticCapture refuses
// such a count unless it is 0.
bool ColumnCamera(const SyntheticOptions& o) {
  return o.columnImages == layout::kColumnImages || o.columnImages == layout::kNadirImages;
}
int ImageCount(const SyntheticOptions& o) { return ColumnCamera(o) ? o.columnImages : kOriLensCount; }

// The square root spends more codes on dark light than a linear code would. Light 1.0 gives
// sqrt(1/16) * 65535, code 16384; light of 16 or more is clipped to 65535.
uint16_t EncodeIrradiance(double v) {
  v = std::min(std::max(v, 0.0), kIrradianceRange);
  return static_cast<uint16_t>(std::sqrt(v / kIrradianceRange) * 65535.0 + 0.5);
}
// Undoes EncodeIrradiance for each possible code and applies the exposure, so that toning a pixel
// is one lookup. Code 16384 is light 1.0 again; with an exposure scale of 0.25 its entry is the
// sRGB byte of 0.25.
std::vector<uint8_t> ToneTable(double exposureScale) {
  std::vector<uint8_t> table(65536);
  for (int i = 0; i < 65536; ++i) {
    const double s = i / 65535.0;
    table[i] = static_cast<uint8_t>(LinearToSrgb(kIrradianceRange * s * s * exposureScale) * 255.0 + 0.5);
  }
  return table;
}

// One encoder with an output buffer for the largest frame, reused.
struct TjCompressor {
  tjhandle handle = tjInitCompress();
  unsigned char* buffer = nullptr;
  unsigned long capacity = 0;
  ~TjCompressor() {
    if (handle) tjDestroy(handle);
    tjFree(buffer);
  }
  // Expects w * h * 3 packed bytes. The result is copied into out, so the buffer can serve the
  // next frame; on failure out keeps its old content.
  bool Encode(const std::vector<uint8_t>& rgb, int w, int h, int quality, Bytes* out) {
    const unsigned long needed = tjBufSize(w, h, TJSAMP_420);
    // The buffer only grows. A failed allocation sets the capacity to 0, so the next call tries
    // again instead of writing to a null buffer.
    if (needed > capacity) {
      tjFree(buffer);
      buffer = tjAlloc(static_cast<int>(needed));
      capacity = buffer ? needed : 0;
    }
    if (!handle || !buffer) return false;
    // Goes in as the room in the buffer and comes back as the length of the JPEG. With
    // TJFLAG_NOREALLOC the library may not enlarge the buffer, hence the worst-case size from
    // tjBufSize above.
    unsigned long size = capacity;
    const int rc = tjCompress2(handle, rgb.data(), w, 0, h, TJPF_RGB, &buffer, &size, TJSAMP_420, quality,
                               TJFLAG_ACCURATEDCT | TJFLAG_NOREALLOC);
    if (rc == 0) out->assign(buffer, buffer + size);
    return rc == 0;
  }
};

// Averages 2 x 2 (or 4 x 4) blocks of packed RGB.
std::vector<uint8_t> Reduce(const std::vector<uint8_t>& rgb, int w, int h, int factor) {
  // Rows and columns left over when the size is no multiple of the factor are dropped.
  const int ow = w / factor, oh = h / factor, n = factor * factor;
  std::vector<uint8_t> out(static_cast<size_t>(ow) * oh * 3);
  for (int y = 0; y < oh; ++y) {
    for (int x = 0; x < ow; ++x) {
      for (int c = 0; c < 3; ++c) {
        int sum = 0;
        for (int j = 0; j < factor; ++j)
          for (int i = 0; i < factor; ++i)
            sum += rgb[((static_cast<size_t>(y) * factor + j) * w + x * factor + i) * 3 + c];
        // Half the divisor is added for rounding: four bytes with sum 10 give (10 + 2) / 4 = 3,
        // not 2.
        out[(static_cast<size_t>(y) * ow + x) * 3 + c] = static_cast<uint8_t>((sum + n / 2) / n);
      }
    }
  }
  return out;
}

// Makes one falloff record per lens, or one per row for the column camera, whose columns share
// them. The curve is the factor by which light at a radius is too weak; the renderer divides by
// it.
std::vector<TagCameraVignetInfo> MakeVignetRecords(const SyntheticOptions& options) {
  const int count = ColumnCamera(options) ? layout::kRows : kOriLensCount;
  std::vector<TagCameraVignetInfo> records(count);
  Rng rng(options.seed * 7919u + 17u);
  const double a[3] = {0.30, 0.24, 0.36}, b[3] = {0.12, 0.10, 0.15};
  for (int k = 0; k < count; ++k) {
    TagCameraVignetInfo& v = records[k];
    // Curve points that are not set below stay zero.
    std::memset(&v, 0, sizeof v);
    v.imgIdx = k;
    v.vignettingNum = kVignetPoints;
    for (int c = 0; c < 3; ++c) {
      // The first index is blue, then green, then red. Each lens and channel gets coefficients a
      // little off the base values, drawn from the seed.
      const double ak = a[c] + rng.Symmetric(0.04), bk = b[c] + rng.Symmetric(0.03);
      for (int j = 0; j < kVignetPoints; ++j) {
        // With a = 0.30 and b = 0.12, point 16 has rho 0.5 and the value 1 + 0.075 + 0.0075 =
        // 1.0825; the corner has 1.42.
        const double rho = static_cast<double>(j) / (kVignetPoints - 1);
        v.SetCurveValue(c, j, options.vignetting ? 1 + ak * rho * rho + bk * rho * rho * rho * rho : 1.0);
      }
    }
  }
  // Neutral white balance in point 63 of the first record.
  for (int c = 0; c < 3; ++c) records[0].SetCurveValue(c, 63, 1.0);
  return records;
}

// Besides the header this fills the exposure fields of the truth, which the tone tables, the frame
// count and the truth image depend on; it has to run before they are used.
TagRawImageInfo MakeHeader(const SyntheticOptions& options, SyntheticTruth* truth) {
  TagRawImageInfo h{};
  h.deviceId = 2;
  h.infoVersion = 1;
  h.shootDateYear = 2025;
  h.shootDateMon = 6;
  h.shootDateDay = 21;
  h.shootTimeHour = 12;
  h.shootTimeMin = 0;
  h.shootTimeSec = 0;
  h.shootTimeMS = 0;
  // Angles are stored in units of 1e-8 radian: a tilt of 0.01 becomes 1000000. The error is added
  // only here, so the scene itself keeps the true tilt.
  if (options.gyroAngles) {
    h.vertexX = static_cast<int32_t>(std::lround((options.cameraTilt[0] + options.gyroError[0]) * 1e8));
    h.vertexY = static_cast<int32_t>(std::lround((options.cameraTilt[1] + options.gyroError[1]) * 1e8));
  }
  if (ColumnCamera(options)) {
    h.deviceId = 10;
    // Bit 0 marks the capture with the extra nadir image, bit 1 the depth capture, so both can be
    // set together.
    h.multiShootMode = options.columnImages == layout::kNadirImages ? 1 : 0;
    if (options.depthCapture) {
      h.deviceId = 11;
      h.multiShootMode |= 2;
    }
  }
  const bool six = options.exposures == 6;
  h.hdrMode = options.hdrMode > 0 ? options.hdrMode : six ? 4 : 2;  // capture mode 2 or 0, plus 2
  h.oriQuality = 95;
  h.pnoQuality = 80;
  h.prevExpos = 32;
  const int e = options.baseExposure;
  // Only the first three entries count for a three-exposure capture; the others repeat the
  // longest. A base of 640 gives 160, 640 and 2560.
  const int three[6] = {e / 4, e, 4 * e, 4 * e, 4 * e, 4 * e};
  // A base of 640 gives 80, 160, 320, 640, 1280 and 2560.
  const int sixBrackets[6] = {e / 8, e / 4, e / 2, e, 2 * e, 4 * e};
  int chosen[6];
  std::copy(six ? sixBrackets : three, (six ? sixBrackets : three) + 6, chosen);
  // Given brackets replace the derived ones from the shortest on; a shorter list leaves the rest
  // as they are, and entries after the sixth are ignored.
  for (size_t i = 0; i < options.brackets.size() && i < 6; ++i) chosen[i] = options.brackets[i];
  for (int i = 0; i < 6; ++i) SetExposure(h, i, BracketExposure(chosen[i]));
  truth->exposures = six ? 6 : 3;
  // The index at which the base exposure stands in either list.
  truth->middleExposure = six ? 3 : 1;
  const OriExposure mid = GetExposure(h, truth->middleExposure);
  // The scale comes from the shutter and gain the header really holds, after the rounding in
  // BracketExposure, and not from the wanted values. For 160 against 640 that is 10 lines * gain
  // 16 over 40 * 16, or 0.25; the middle exposure gets exactly the brightness.
  for (int i = 0; i < 6; ++i) {
    const OriExposure x = GetExposure(h, i);
    truth->exposureScale[i] = options.brightness * (static_cast<double>(x.shutterLines) * x.totalRows * x.gain) /
                              (static_cast<double>(mid.shutterLines) * mid.totalRows * mid.gain);
  }
  return h;
}

// Moves the nominal lenses by seeded random errors. MakeCalibrationRecords and the render
// functions call it separately and rely on getting the same lenses, so the result must depend on p
// alone. The lens positions stay nominal; a change in the order of draws changes every capture of
// a seed.
std::vector<SyntheticLensGeometry> Perturb(const SyntheticPerturbation& p) {
  std::vector<SyntheticLensGeometry> lenses(kOriLensCount);
  Rng rng(p.seed * 40503u + 1u);
  for (int k = 0; k < kOriLensCount; ++k) {
    SyntheticLensGeometry g = NominalLens(k);
    // The aim moves by at most p.aim in a random direction over the sphere, which also works near
    // the poles, where a shift of the yaw would hardly move it.
    const double bearing = rng.Uniform() * 2 * kPi, offset = p.aim * rng.Uniform();
    RotateSphereAnglesExact(g.yaw, g.polar, bearing, offset, &g.yaw, &g.polar);
    g.tilt += rng.Symmetric(p.tilt);
    g.centreX += rng.Symmetric(p.centre);
    g.centreY += rng.Symmetric(p.centre);
    g.focal *= 1 + rng.Symmetric(p.focal);
    lenses[k] = g;
  }
  return lenses;
}

// One lens ready to render: its projection and pose after the true geometry.
struct LensView {
  // The pose is built with the address of this member, so a view has to stay where it was made;
  // MakeLensView hands it out on the heap for that reason.
  LensProjection projection;
  std::unique_ptr<LensPose> pose;
  double shading[3][4096];  // 1 / curve over rho = i / 4095
  // The column camera's ground, and for image 30 the mapping through the
  // nadir pose (view offset of lens 2 and lens 2's centre).
  const SyntheticGround* ground = nullptr;
  bool nadirImage = false;
  double nadirOffset = 0;
  // The lens centre in metres, from which image 30 measures its ground points.
  double groundOrigin[3] = {};
};

// Smooth value noise of the floor, 0 .. 1, over cells of 4 cm.
double FloorNoise(double x, double y) {
  // Gives each grid corner a fixed pseudo-random height. The arithmetic is unsigned, so overflow
  // wraps in a defined way; the low ten bits become a value from 0 to 1.
  auto hash = [](int64_t a, int64_t b) {
    uint32_t h = static_cast<uint32_t>(a) * 73856093u ^ static_cast<uint32_t>(b) * 19349663u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return static_cast<double>(h & 1023) / 1023.0;
  };
  // Metres become cells: x = 0.05 gives u = 10001.25, that is cell 10001 and a fraction of 0.25.
  const double u = x / 0.04 + 1e4, v = y / 0.04 + 1e4;
  const int64_t iu = static_cast<int64_t>(std::floor(u)), iv = static_cast<int64_t>(std::floor(v));
  const double fu = u - iu, fv = v - iv;
  const double a = hash(iu, iv) * (1 - fu) + hash(iu + 1, iv) * fu;
  const double b = hash(iu, iv + 1) * (1 - fu) + hash(iu + 1, iv + 1) * fu;
  // Bilinear between the four corner heights. Neighbouring cells share their corners, so the floor
  // has no steps at cell borders.
  return a * (1 - fv) + b * fv;
}

// Radiance of the ground point at (x, y) metres: a textured grey floor.
void GroundAt(const SyntheticGround& ground, double x, double y, float rgb[3]) {
  // The floor is the default; the first marker in the list that covers the point replaces it.
  float v = static_cast<float>(kFloor * (0.6 + 0.8 * FloorNoise(x, y)));
  for (const SyntheticGroundMarker& m : ground.markers) {
    // The point is given relative to the marker's centre, in marker units. A negative result means
    // outside the art, 0 dark and anything else bright.
    const int art = MarkerArt((x - m.x) / m.unit, (y - m.y) / m.unit, m.code, m.rotation);
    if (art >= 0) {
      v = art ? kMarkerBright : kMarkerDark;
      break;
    }
  }
  rgb[0] = rgb[1] = rgb[2] = v;
}

// The ground seen along `ray` from `origin`: true and its radiance when the
// ray meets the ground disc. Image 30 reads its ray as lens 2 does and finds
// the ground point through the inverse nadir transform.
bool GroundRadiance(const LensView& view, const double origin[3], const double ray[3], float rgb[3]) {
  const SyntheticGround& g = *view.ground;
  // A ray that is level or points up cannot meet the ground; this also keeps the divisions below
  // away from zero.
  if (!(ray[2] < 0)) return false;
  double x, y;
  if (view.nadirImage) {
    // Perspective position on a plane below the camera: the focal length times the tangent along x
    // and y. Only ratios of the ray are used, so it need not have unit length.
    const double vx = kViewFocal * ray[0] / -ray[2], vy = kViewFocal * ray[1] / -ray[2];
    double gx, gy;
    InvertNadirTransform(g.nadirPose, (vx - view.nadirOffset) / 600, vy / 600, &gx, &gy);
    // The ground lies at z = -height, so this is how far it is below the lens centre; it scales
    // the nadir units to metres.
    const double drop = g.height + view.groundOrigin[2];
    x = view.groundOrigin[0] + drop * gx / kGroundScale;
    y = view.groundOrigin[1] + drop * gy / kGroundScale;
  } else {
    // Solves origin z + t * ray z = -height. With height 1.5, origin z 0.1 and ray z -0.8 that is
    // t = 2.
    const double t = (-g.height - origin[2]) / ray[2];
    x = origin[0] + t * ray[0];
    y = origin[1] + t * ray[1];
  }
  // Outside the disc the caller shows the room or sphere instead.
  if (!std::isfinite(x) || !std::isfinite(y) || x * x + y * y > g.radius * g.radius) return false;
  GroundAt(g, x, y, rgb);
  return true;
}

// Hands out the work of a capture: the rows of each lens in bands, then, once
// all its rows are rendered, the lens's frames to encode. Encoding goes first;
// at most three lenses hold a render buffer at a time (open and close
// allocate and free it, under the queue's lock).
class RenderQueue {
public:
  // One piece of work for a thread. The lens is an index into the queue's own list, which the
  // caller maps to a lens number.
  struct Task {
    bool render = true;
    int lens = 0;
    int first = 0, last = 0;  // rows first .. last - 1, or the frame job `first`
  };
  // A multiple of the 8-pixel grid of RenderRows, so that neighbouring bands meet on a grid row
  // and both trace it to the same values.
  static constexpr int kBandRows = 64;
  // Limits the memory: a render buffer of 1600 x 1200 pixels with three 16-bit channels takes 11.5
  // million bytes. The caller keeps as many buffer slots as this.
  static constexpr int kMaxOpen = 3;

  // The number of bands is rounded up: 1200 rows make 19 bands, the last with 48 rows. The
  // callbacks get the queue index and run inside the lock, so they must not call the queue.
  RenderQueue(int lenses, int rows, int jobs, std::function<void(int)> open, std::function<void(int)> close)
      : rows_(rows),
        bands_((rows + kBandRows - 1) / kBandRows),
        jobs_(jobs),
        lenses_(lenses),
        open_(std::move(open)),
        close_(std::move(close)) {}

  // Waits for a task; false when everything is done.
  bool Next(Task* task) {
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
      // Encoding is looked for first because only finished frame jobs give a render buffer back. A
      // lens qualifies when its bands are done, not merely handed out, so no frame is made from a
      // half-rendered buffer.
      for (Lens& l : lenses_) {
        if (l.bandsDone == bands_ && l.jobsIssued < jobs_) {
          *task = Task{false, static_cast<int>(&l - lenses_.data()), l.jobsIssued++, 0};
          return true;
        }
      }
      for (Lens& l : lenses_) {
        if (l.bandsIssued == bands_) continue;
        if (!l.open) {
          // Lenses open in index order, so no open lens with bands left can follow the first
          // closed one, and the search may stop here.
          if (openCount_ == kMaxOpen) break;
          open_(static_cast<int>(&l - lenses_.data()));
          // Stays true after close, so it means that the lens was started and not that it still
          // holds a buffer.
          l.open = true;
          ++openCount_;
        }
        const int first = l.bandsIssued++ * kBandRows;
        *task = Task{true, static_cast<int>(&l - lenses_.data()), first, std::min(rows_, first + kBandRows)};
        return true;
      }
      // With no lenses this holds at once and the first call returns false.
      if (finished_ == static_cast<int>(lenses_.size())) return false;
      // Reached when the remaining work waits for other threads, for example when the last bands
      // are still being rendered. The wait releases the lock, and the loop searches again after
      // each wake-up, spurious ones included.
      wake_.wait(lock);
    }
  }

  // Each task taken with Next must be reported here once, or other threads wait forever. The lock
  // also makes the pixels written by one thread visible to the thread that encodes them.
  void Done(const Task& task) {
    std::lock_guard<std::mutex> lock(lock_);
    Lens& l = lenses_[task.lens];
    if (task.render) {
      ++l.bandsDone;
    } else if (++l.jobsDone == jobs_) {
      close_(task.lens);
      --openCount_;
      ++finished_;
    }
    // Wakes every waiter, because one finished lens or last band can make several tasks ready, and
    // the end of the work must reach all threads.
    wake_.notify_all();
  }

private:
  // For a lens, done never exceeds issued, and frame jobs are issued only after all bands are
  // done.
  struct Lens {
    int bandsIssued = 0, bandsDone = 0, jobsIssued = 0, jobsDone = 0;
    bool open = false;
  };
  const int rows_, bands_, jobs_;
  std::vector<Lens> lenses_;
  std::function<void(int)> open_, close_;
  int openCount_ = 0, finished_ = 0;
  std::mutex lock_;
  std::condition_variable wake_;
};

// Distance of every pixel from the image centre, 4095 at the corner.
std::vector<uint16_t> RingMap(int w, int h) {
  // The values index the shading tables, so the falloff costs a lookup per pixel. A pixel halfway
  // to the corner gets 0.5 * 4095 + 0.5 = 2048; the minimum keeps the corner itself, with its
  // rounding term, at 4095.
  std::vector<uint16_t> map(static_cast<size_t>(w) * h);
  const double cx = (w - 1) * 0.5, cy = (h - 1) * 0.5, corner = std::sqrt(cx * cx + cy * cy);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      map[static_cast<size_t>(y) * w + x] =
          static_cast<uint16_t>(std::min(4095.0, std::hypot(x - cx, y - cy) / corner * 4095 + 0.5));
  return map;
}

// Renders rows y0 .. y1 - 1 of a lens image of w x h pixels. Viewing rays and
// the scene directions they meet are computed exactly every 8 pixels; inside
// a block of 8 x 8 pixels whose corners see one face of the scene away from
// the poles, the scene direction is interpolated between them (the error stays
// below a thousandth of a pixel), elsewhere every pixel is traced.
// Extras of a lens render: the bright region (in render pixels) and the
// destination of the linear radiance (w x h x 3 floats), when kept.
struct RenderExtras {
  // The region includes x0 and y0 but not x1 and y1.
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  // A gain of 0 switches the region off.
  double gain = 0;
  float* radiance = nullptr;
  // The scene mover: bit e of a pixel's byte is set when the pixel sees the
  // mover of exposure e.
  const SyntheticSceneMover* mover = nullptr;
  int exposures = 0;
  uint8_t* moverBits = nullptr;
};

// Rows are written at their place in the whole image, so out, rings and the extras' buffers span
// all rows, and threads with separate bands can share them without a lock. Without rings no
// shading at all is applied.
void RenderRows(const SyntheticScene& scene, const LensView& view, int w, int h, const uint16_t* rings, int y0, int y1,
                uint16_t* out, const RenderExtras& extras = RenderExtras()) {
  constexpr int kStep = 8;
  struct Node {
    double ray[3];
    double lon, polar;
    int face;
  };
  // Pixels per normalized unit at this width: 999.25 for 1600 pixels, twice that for 3200.
  const double d = kHalfDiagonal * w / kOriHalfWidth;
  const double cx = (w - 1) * 0.5, cy = (h - 1) * 0.5;
  const double* origin = view.pose->position;
  // The grid reaches past the last pixel, so that each pixel has a node on its right: 1600 pixels
  // give 201 nodes, at 0 to 1600.
  const int nodeColumns = (w - 1) / kStep + 2;
  // Rows work the same way within the band: rows 64 to 127 start at node row 8 and need 9 node
  // rows, the last at row 128.
  const int firstNodeRow = y0 / kStep, nodeRows = (y1 - 1) / kStep - firstNodeRow + 2;
  std::vector<Node> nodes(static_cast<size_t>(nodeColumns) * nodeRows);
  for (int j = 0; j < nodeRows; ++j) {
    for (int i = 0; i < nodeColumns; ++i) {
      Node& n = nodes[static_cast<size_t>(j) * nodeColumns + i];
      // The vertical term is turned round because image rows count downward while the lens's y
      // axis points up.
      LensPointToRay(*view.pose, (i * kStep - cx) / d, (cy - (firstNodeRow + j) * kStep) / d, n.ray);
      scene.Locate(origin, n.ray, &n.lon, &n.polar, &n.face);
    }
  }
  // Per block: interpolate (with the corner longitudes unwrapped) or trace.
  std::vector<char> smooth(static_cast<size_t>(nodeColumns) * nodeRows, 0);
  std::vector<double> lons(nodes.size() * 4);
  for (int j = 0; j + 1 < nodeRows; ++j) {
    for (int i = 0; i + 1 < nodeColumns; ++i) {
      const Node* c[4] = {&nodes[static_cast<size_t>(j) * nodeColumns + i],
                          &nodes[static_cast<size_t>(j) * nodeColumns + i + 1],
                          &nodes[static_cast<size_t>(j + 1) * nodeColumns + i],
                          &nodes[static_cast<size_t>(j + 1) * nodeColumns + i + 1]};
      // Each block keeps its own four longitudes, since one node may need a different turn in each
      // block that shares it.
      double* l = &lons[(static_cast<size_t>(j) * nodeColumns + i) * 4];
      bool ok = true;
      for (int k = 0; k < 4; ++k) {
        // Brings the longitudes within half a turn of the first corner. With 3.13 and -3.13 the
        // second becomes 3.153, so the block interpolates over 0.023 and not backwards round the
        // whole circle.
        l[k] = c[k]->lon;
        if (c[k]->lon < c[0]->lon - kPi) l[k] += 2 * kPi;
        if (c[k]->lon > c[0]->lon + kPi) l[k] -= 2 * kPi;
        // Interpolation needs one face, a small span of longitude and some distance to the poles,
        // where the longitude turns too fast for a linear blend. A block that fails is traced
        // pixel by pixel.
        ok = ok && c[k]->face == c[0]->face && std::fabs(l[k] - l[0]) < 0.2 && c[k]->polar > 0.1 &&
             c[k]->polar < kPi - 0.1;
      }
      smooth[static_cast<size_t>(j) * nodeColumns + i] = ok;
    }
  }
  for (int y = y0; y < y1; ++y) {
    // The node row is counted from the band's first one; fx and fy are the pixel's place in its
    // block in eighths, so column 13 lies in block 1 at 0.625.
    const int j = y / kStep - firstNodeRow;
    const double fy = (y % kStep) * (1.0 / kStep);
    const Node* top = &nodes[static_cast<size_t>(j) * nodeColumns];
    const Node* bottom = top + nodeColumns;
    uint16_t* row = out + static_cast<size_t>(y) * w * 3;
    const uint16_t* ringRow = rings ? rings + static_cast<size_t>(y) * w : nullptr;
    for (int x = 0; x < w; ++x) {
      const int i = x / kStep;
      const double fx = (x % kStep) * (1.0 / kStep);
      float rgb[3];
      bool onGround = false;
      // The ground is tried for each pixel before the scene because it hides what lies behind it.
      // It does not follow the smooth flag, which tells only about the scene's faces.
      if (view.ground) {
        double ray[3];
        for (int c = 0; c < 3; ++c) {
          const double a = top[i].ray[c] + (top[i + 1].ray[c] - top[i].ray[c]) * fx;
          const double b = bottom[i].ray[c] + (bottom[i + 1].ray[c] - bottom[i].ray[c]) * fx;
          ray[c] = a + (b - a) * fy;
        }
        onGround = GroundRadiance(view, origin, ray, rgb);
      }
      double lon = 0, polar = 0;  // the scene direction, when worked out
      bool located = false;
      if (onGround) {
        // rgb holds the ground.
      } else if (smooth[static_cast<size_t>(j) * nodeColumns + i]) {
        const double* l = &lons[(static_cast<size_t>(j) * nodeColumns + i) * 4];
        const double lt = l[0] + (l[1] - l[0]) * fx, lb = l[2] + (l[3] - l[2]) * fx;
        const double pt = top[i].polar + (top[i + 1].polar - top[i].polar) * fx;
        const double pb = bottom[i].polar + (bottom[i + 1].polar - bottom[i].polar) * fx;
        lon = lt + (lb - lt) * fy;
        polar = pt + (pb - pt) * fy;
        located = true;
        // Any corner's face would do here, since a smooth block has the same face at all four.
        scene.SampleOnFace(lon, polar, top[i].face, rgb);
      } else {
        double ray[3];
        for (int c = 0; c < 3; ++c) {
          const double a = top[i].ray[c] + (top[i + 1].ray[c] - top[i].ray[c]) * fx;
          const double b = bottom[i].ray[c] + (bottom[i + 1].ray[c] - bottom[i].ray[c]) * fx;
          ray[c] = a + (b - a) * fy;
        }
        scene.Radiance(origin, ray, rgb);
        // Radiance does not give back the direction, so it is worked out a second time, but only
        // when a mover needs it.
        if (extras.moverBits) {
          int face;
          scene.Locate(origin, ray, &lon, &polar, &face);
          located = true;
        }
      }
      if (extras.moverBits) {
        uint8_t bits = 0;
        // Ground pixels were never located, so they get no bits and the mover does not cover the
        // ground. One byte suffices, since there are at most 6 exposures.
        for (int e = 0; located && e < extras.exposures; ++e)
          if (extras.mover->Covers(e, lon, polar)) bits = static_cast<uint8_t>(bits | 1 << e);
        extras.moverBits[static_cast<size_t>(y) * w + x] = bits;
      }
      // The gain is applied before the radiance is kept and before the shading, so the bright
      // region counts as part of the scene.
      if (extras.gain > 0 && x >= extras.x0 && x < extras.x1 && y >= extras.y0 && y < extras.y1)
        for (float& v : rgb) v = static_cast<float>(v * extras.gain);
      // Kept before shading and coding, so it also holds light above the range at which
      // EncodeIrradiance clips.
      if (extras.radiance)
        std::copy(rgb, rgb + 3, extras.radiance + (static_cast<size_t>(y) * w + x) * 3);
      for (int c = 0; c < 3; ++c)
        row[x * 3 + c] = EncodeIrradiance(ringRow ? rgb[c] * view.shading[c][ringRow[x]] : rgb[c]);
    }
  }
}

// Tones an irradiance image into packed 8-bit RGB, reduced by 2 x 2 averaging
// when `reduce` is set.
void Tone(const uint16_t* irradiance, int w, int h, const std::vector<uint8_t>& table, bool reduce,
          std::vector<uint8_t>* rgb) {
  // The irradiance is read at full size in either case; rgb is resized to what comes out.
  if (!reduce) {
    const size_t n = static_cast<size_t>(w) * h * 3;
    rgb->resize(n);
    for (size_t i = 0; i < n; ++i) (*rgb)[i] = table[irradiance[i]];
    return;
  }
  const int ow = w / 2, oh = h / 2;
  rgb->resize(static_cast<size_t>(ow) * oh * 3);
  for (int y = 0; y < oh; ++y) {
    const uint16_t* a = &irradiance[static_cast<size_t>(2 * y) * w * 3];
    const uint16_t* b = a + static_cast<size_t>(w) * 3;
    uint8_t* o = &(*rgb)[static_cast<size_t>(y) * ow * 3];
    for (int x = 0; x < ow * 3; ++x) {
      // Index of the left source sample of output sample x. For x = 4 (pixel 1, green) it is 7,
      // the green of source pixel 2; 3 further on is the pixel to its right.
      const int i = (x / 3) * 6 + x % 3;
      // The bytes are averaged after toning, as a reduction of the finished full-size picture
      // would do; the 2 rounds to nearest.
      o[x] = static_cast<uint8_t>((table[a[i]] + table[a[i + 3]] + table[b[i]] + table[b[i + 3]] + 2) / 4);
    }
  }
}

// The camera response that the library's preview path inverts: light of a
// channel (1.0 white) becomes the level b + light (255 - b) of the library's
// linear domain (b its black offset), the colour matrix that the library's
// inverse matrix undoes mixes the channels, and the camera curve (the inverse
// of the library's inverse curve) codes the result in 8 bits.
class CameraResponse {
public:
  // Inverts the library's colour steps once, so that toning needs only a matrix product and a
  // table.
  CameraResponse() {
    const ColorProcessParams params;
    black_ = params.secondFactor;
    // The forward matrix: the inverse of the library's Q14 inverse matrix
    // (rows and columns red, green, blue).
    double m[3][3];
    // The matrix is held in units of 1/16384, so 16384 stands for 1.0.
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) m[i][j] = params.inverseColorMatrix[i][j] / 16384.0;
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) {
        // The cyclic indices bring out the signs of the cofactors by themselves. For i = j = 0 the
        // entry is m11 * m22 - m12 * m21 over the determinant. Row and column are exchanged, as an
        // inverse requires.
        const int a = (j + 1) % 3, b = (j + 2) % 3, c = (i + 1) % 3, d = (i + 2) % 3;
        forward_[i][j] = (m[a][c] * m[b][d] - m[a][d] * m[b][c]) / det;
      }
    // Nearest byte of every linear level code 0 .. 4080 (the curve is monotone).
    byteOf_.resize(4081);
    // The byte only moves forward as t grows, which relies on the rising curve and finds the whole
    // table in one pass. A tie goes to the higher byte.
    int byte = 0;
    for (int t = 0; t <= 4080; ++t) {
      while (byte < 255 && std::abs(params.inverseCurve[byte + 1] - t) <= std::abs(params.inverseCurve[byte] - t)) ++byte;
      byteOf_[t] = static_cast<uint8_t>(byte);
    }
  }
  // The linear level code of a channel's light.
  double Level(double light) const { return 16 * (black_ + std::max(light, 0.0) * (255 - black_)); }
  // Red, green, blue level codes to camera bytes.
  void CodeLevels(const double v[3], uint8_t out[3]) const {
    for (int i = 0; i < 3; ++i) {
      // Light 1.0 in all channels enters as level 4080, the top of the table; brighter light
      // enters above it and is cut only after the channels are mixed.
      const double t = forward_[i][0] * v[0] + forward_[i][1] * v[1] + forward_[i][2] * v[2];
      // The limits keep the index inside the 4081 entries: the matrix can give values below 0 or
      // above 4080.
      out[i] = byteOf_[static_cast<int>(std::min(std::max(t + 0.5, 0.0), 4080.0))];
    }
  }

private:
  double black_ = 0;
  double forward_[3][3] = {};
  std::vector<uint8_t> byteOf_;
};

// Tones an irradiance image through the camera response at an exposure
// scale, reduced by 2 x 2 averaging when `reduce` is set.
void ToneThroughCamera(const uint16_t* irradiance, int w, int h, double exposureScale, const CameraResponse& camera,
                       bool reduce, std::vector<uint8_t>* rgb) {
  std::vector<uint8_t> full;
  // Without reduction the result goes straight into *rgb; otherwise into a temporary picture that
  // is reduced at the end.
  std::vector<uint8_t>& out = reduce ? full : *rgb;
  out.resize(static_cast<size_t>(w) * h * 3);
  // The level code of every irradiance code, found once for the exposure.
  std::vector<double> level(65536);
  // Unlike in Tone, the table cannot end in bytes: the matrix has to mix the three channels first,
  // so it holds levels.
  for (int code = 0; code < 65536; ++code) {
    const double s = code / 65535.0;
    level[code] = camera.Level(kIrradianceRange * s * s * exposureScale);
  }
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
    const double v[3] = {level[irradiance[i * 3]], level[irradiance[i * 3 + 1]], level[irradiance[i * 3 + 2]]};
    camera.CodeLevels(v, &out[i * 3]);
  }
  // Reduced after the camera coding, so a half-size frame is the average of the full-size one's
  // bytes.
  if (reduce) *rgb = Reduce(full, w, h, 2);
}

}  // namespace

// Tells whether a direction lies in the round patch the mover covers at exposure e; the patch
// advances by a fixed step per exposure.
bool SyntheticSceneMover::Covers(int e, double lon, double polar) const {
  // The members need this-> because the parameters have the same names.
  const double cl = this->lon + e * stepLon, cp = this->polar + e * stepPolar;
  // The difference in polar angle is never larger than the angle between two directions, so this
  // discards most directions cheaply without losing a covered one.
  if (std::fabs(polar - cp) >= radius) return false;
  // Cosine of the angle between the two directions. The longitudes enter only through a cosine, so
  // a patch across the wrap needs no special case.
  const double cosine = std::sin(polar) * std::sin(cp) * std::cos(lon - cl) + std::cos(polar) * std::cos(cp);
  return cosine > std::cos(radius);
}

namespace {

// Paints the scene mover of exposure e into an irradiance image: every pixel
// whose bit e is set in `bits`.
void PaintSceneMover(const SyntheticSceneMover& mover, int e, size_t pixels, const uint8_t* bits,
                     const uint16_t* rings, const LensView& view, uint16_t* irradiance) {
  // The bits come from RenderRows, which marks all exposures in one pass over the lens.
  for (size_t i = 0; i < pixels; ++i) {
    if (!(bits[i] >> e & 1)) continue;
    // The background is replaced, shading included, so the mover's light has to pass through the
    // lens's shading again.
    for (int c = 0; c < 3; ++c)
      irradiance[i * 3 + c] = EncodeIrradiance(rings ? mover.radiance[c] * view.shading[c][rings[i]] : mover.radiance[c]);
  }
}

// Paints the mover at its place in exposure e into an irradiance image of
// w x h pixels (positions in preview pixels).
void PaintMover(const SyntheticMover& mover, int e, int w, int h, const uint16_t* rings, const LensView& view,
                uint16_t* irradiance) {
  const double scale = static_cast<double>(w) / kOriHalfWidth;
  const double cx = mover.x + e * mover.stepX, cy = mover.y + e * mover.stepY;
  // The search box is a little wider than the disc, so that rounding cuts off no edge pixel, and
  // is limited to the image. A mover wholly outside leaves the loops empty.
  const int x0 = std::max(0, static_cast<int>((cx - mover.radius) * scale) - 1);
  const int x1 = std::min(w, static_cast<int>((cx + mover.radius) * scale) + 2);
  const int y0 = std::max(0, static_cast<int>((cy - mover.radius) * scale) - 1);
  const int y1 = std::min(h, static_cast<int>((cy + mover.radius) * scale) + 2);
  for (int y = y0; y < y1; ++y) {
    for (int x = x0; x < x1; ++x) {
      // The pixel centre is taken back to preview pixels: at twice the preview width, column 101
      // lies at 101.5 / 2 = 50.75. The same mover thus covers the same part of the view at either
      // size.
      const double u = (x + 0.5) / scale - cx, v = (y + 0.5) / scale - cy;
      if (u * u + v * v >= mover.radius * mover.radius) continue;
      const size_t i = static_cast<size_t>(y) * w + x;
      for (int c = 0; c < 3; ++c)
        irradiance[i * 3 + c] = EncodeIrradiance(rings ? mover.radiance[c] * view.shading[c][rings[i]] : mover.radiance[c]);
    }
  }
}

// Averages 2 x 2 blocks of a float RGB image.
std::vector<float> HalveRadiance(const std::vector<float>& full, int w, int h) {
  // Works on linear light in floats, so there is no rounding and nothing is clipped.
  const int ow = w / 2, oh = h / 2;
  std::vector<float> out(static_cast<size_t>(ow) * oh * 3);
  for (int y = 0; y < oh; ++y)
    for (int x = 0; x < ow; ++x)
      for (int c = 0; c < 3; ++c) {
        auto at = [&](int xx, int yy) { return full[(static_cast<size_t>(yy) * w + xx) * 3 + c]; };
        out[(static_cast<size_t>(y) * ow + x) * 3 + c] =
            0.25f * (at(2 * x, 2 * y) + at(2 * x + 1, 2 * y) + at(2 * x, 2 * y + 1) + at(2 * x + 1, 2 * y + 1));
      }
  return out;
}

std::vector<uint8_t> MakeThumbnail(const std::vector<uint8_t>& half) {
  // Brings the 1600 x 1200 picture to 400 x 300.
  std::vector<uint8_t> small = Reduce(half, kOriHalfWidth, kOriHalfHeight, 4);
  // Turned by half a turn.
  const size_t n = small.size() / 3;
  // Swapping pixel i with pixel n - 1 - i reverses rows and columns at once: pixel 0 trades places
  // with pixel 119999.
  for (size_t i = 0; i < n / 2; ++i)
    for (int c = 0; c < 3; ++c) std::swap(small[i * 3 + c], small[(n - 1 - i) * 3 + c]);
  return small;
}

std::string SceneName(SyntheticSceneKind kind) { return kind == SyntheticSceneKind::kRoom ? "room" : "sphere"; }

// Runs `worker` on `requested` threads (0: one per core), at most 8, the
// caller's thread among them.
void RunWorkers(int requested, const std::function<void()>& worker) {
  // hardware_concurrency may return 0 when it does not know, so at least one thread is enforced
  // below.
  int threads = requested > 0 ? requested : static_cast<int>(std::thread::hardware_concurrency());
  threads = std::max(1, std::min(threads, 8));
  std::vector<std::thread> pool;
  // Each thread gets a copy of the function, but the workers here capture by reference and so
  // share their state. The joins at the end keep that state alive for as long as a thread uses it.
  for (int i = 1; i < threads; ++i) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
}

// Divides the shading of ring index i (4095 = the frame's corner) of a frame
// of w x h pixels by the colour shading 1 + s g(rho) / 65536. Channels of the
// render are red, green, blue; the tables are blue, green, red.
void ApplyColourShading(const SyntheticOptions& options, const std::vector<uint16_t>& table, int w, int h,
                        double shading[3][4096]) {
  if (options.colourShading == 0) return;
  // Ring indices are relative to the frame's corner, the table to the normalized radius, so the
  // index is converted through pixels.
  const double d = kHalfDiagonal * w / kOriHalfWidth;
  const double corner = std::hypot((w - 1) * 0.5, (h - 1) * 0.5);
  for (int i = 0; i < 4096; ++i) {
    const double rho = i / 4095.0 * corner / d;
    // The table has 32768 steps per normalized unit: radius 0.5 reads entry 16384. A radius past
    // the table takes its last entry.
    const int index = std::min(static_cast<int>(rho * 32768), StitchTables::kShadingSize - 1);
    for (int c = 0; c < 3; ++c)
      shading[c][i] /= 1 + options.colourShading * table[(2 - c) * StitchTables::kShadingSize + index] / 65536.0;
  }
}

// Multiplies the shading of lens k by its gain error (render channel c is
// red, green, blue; the gains are blue, green, red).
void ApplyLensGain(const SyntheticOptions& options, int k, double shading[3][4096]) {
  // A list shorter than the number of lenses leaves the remaining lenses unchanged.
  if (k < 0 || k >= static_cast<int>(options.lensGains.size())) return;
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 4096; ++i) shading[c][i] *= options.lensGains[static_cast<size_t>(k)][2 - c];
}

// MakeSyntheticCapture uses this to decide whether a ring map is needed at all.
bool HasColourCast(const SyntheticOptions& options) {
  return options.colourCast[0] != 1.0 || options.colourCast[1] != 1.0 || options.colourCast[2] != 1.0;
}

// Multiplies the shading of every ring by the colour cast. Channels of the
// render are red, green, blue; the cast is blue, green, red.
void ApplyColourCast(const SyntheticOptions& options, double shading[3][4096]) {
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 4096; ++i) shading[c][i] *= options.colourCast[2 - c];
}

// The lens type's shading tables, blue, green, red one after the other.
std::vector<uint16_t> LensTypeShading(int lensType) {
  std::vector<uint16_t> table(3 * StitchTables::kShadingSize);
  // The three tables lie one after the other in the vector, so its memory can be filled as an
  // array of three rows.
  StitchTables::FillLensTypeShading(lensType, reinterpret_cast<uint16_t(*)[StitchTables::kShadingSize]>(table.data()));
  return table;
}

// Sets up the scene in order of precedence: colour areas, then the procedural texture when no path
// is given, then the image file, the only case that can fail. All render functions call it, so
// equal options show them the same scene.
bool MakeScene(const SyntheticOptions& options, SyntheticScene* scene, std::string* texture, std::string* error) {
  if (options.colourAreas) {
    *scene = SyntheticScene::ColourAreas(options.seed, options.textureWidth, options.colourAreaSaturation);
    *texture = "colour-areas";
  } else if (options.texturePath.empty()) {
    *scene = SyntheticScene::Procedural(options.seed, options.textureWidth);
    *texture = "procedural";
  } else {
    if (!SyntheticScene::FromImageFile(options.texturePath, scene, error)) return false;
    *texture = options.texturePath;
  }
  // Colour areas keep their colours even when neutral grey is asked for; the truth's neutralGrey
  // follows the same condition.
  if (options.neutralGrey && !options.colourAreas) scene->MakeNeutral();
  const SyntheticBrightArea& a = options.brightArea;
  if (a.gain > 0) scene->SetBrightArea(SyntheticLight{a.lonMin, a.lonMax, a.polarMin, a.polarMax, {}}, a.gain);
  scene->SetKind(options.scene);
  scene->SetRoom(options.room);
  scene->SetTilt(options.cameraTilt[0], options.cameraTilt[1]);
  return true;
}

// The column camera's ground for lens view k (nothing without a ground).
// Image 30 holds lens 2's view: its rays, and the view offset of the middle
// of lens 2's right image edge that the library's placement uses.
void AttachGround(const SyntheticOptions& options, int k, LensView* view) {
  // Without a ground height the view keeps its null pointer and RenderRows skips the ground test.
  if (!ColumnCamera(options) || !(options.ground.height > 0)) return;
  // Points into the options, which therefore have to outlive the view.
  view->ground = &options.ground;
  view->nadirImage = k == layout::kNadirImage;
  std::copy(view->pose->position, view->pose->position + 3, view->groundOrigin);
  double edge[3];
  // First to last pixel of a 1600 x 1200 image. The middle of the right edge is then at 1599 /
  // 1998.6, about 0.8 of the half diagonal, on the horizontal axis.
  const double w = 1599, h = 1199;
  LensPointToRay(*view->pose, w / std::sqrt(w * w + h * h), 0, edge);
  // The edge's own view position is added to 1120, since its ray points down and the division
  // turns the sign. Once GroundRadiance subtracts the offset, the edge lands at -1120.
  view->nadirOffset = 1120 - kViewFocal * edge[0] / edge[2];
}

// A lens ready to render with the given true geometry.
std::unique_ptr<LensView> MakeLensView(const SyntheticLensGeometry& g, int lensType) {
  static const double kRange[4] = {-kPi, 0, kPi, kPi};
  auto view = std::make_unique<LensView>();
  // The size is the preview's whatever the frames' size is: centre and focal are in normalized
  // units, and RenderRows brings in the real width.
  view->projection.Init(1600, 1200, g.centreX, g.centreY, g.focal);
  view->projection.distortion.SetLensType(lensType);
  view->projection.distortion.BuildRadialLut();
  double position[3];
  g.Position(position);
  view->pose = std::make_unique<LensPose>(&view->projection, position, g.yaw, g.polar, g.tilt, kRange);
  // Starts as no shading, so the Apply functions can multiply or divide in any order.
  for (auto& channel : view->shading)
    for (double& v : channel) v = 1.0;
  return view;
}

}  // namespace

// Polar angle 0 is straight up: an angle of pi/2 with yaw 0 gives (radius, 0, 0).
void SyntheticLensGeometry::Position(double xyz[3]) const {
  xyz[0] = positionRadius * std::sin(positionPolar) * std::cos(positionYaw);
  xyz[1] = positionRadius * std::sin(positionPolar) * std::sin(positionYaw);
  xyz[2] = positionRadius * std::cos(positionPolar);
}

// Lenses 0 and 1 stand opposite each other near the top, 23 and 24 near the bottom, and 2 to 22 in
// three rings of seven between them.
SyntheticLensGeometry NominalLens(int k) {
  SyntheticLensGeometry g;
  if (k < 2) {
    g.positionYaw = kPi / 2 - k * kPi;
    g.positionPolar = 0.19065555555555555 * kPi;
    g.positionRadius = 0.142722;
  } else if (k < 23) {
    // Lens 12 is in ring 1 at place 3, so its yaw is pi - 6 pi / 7 = pi / 7.
    const int ring = (k - 2) / 7, i = (k - 2) % 7;
    g.positionYaw = kPi - i * 2 * kPi / 7;
    g.positionPolar = (ring == 0 ? 0.305 : ring == 1 ? 0.5 : 0.695) * kPi;
    g.positionRadius = ring == 1 ? 0.1605 : 0.180114;
  } else {
    g.positionYaw = kPi / 2 - (k - 23) * kPi;
    g.positionPolar = 0.80934444444444453 * kPi;
    g.positionRadius = 0.142722;
  }
  // Each lens looks straight out from the centre through its own position.
  g.yaw = g.positionYaw;
  g.polar = g.positionPolar;
  g.tilt = (k >= 2 && k <= 22) ? -kPi / 2 : kPi / 2;
  g.focal = kNominalFocal;
  return g;
}

SyntheticLensGeometry NominalColumnLens(int k) {
  // Numbers outside the camera's images are clamped, so the lookups below stay in range.
  const int image = std::min(std::max(k, 0), static_cast<int>(layout::kNadirImage));
  SyntheticLensGeometry g;
  const LensPosition p = NominalLensPosition(layout::kNadirImages, image == layout::kNadirImage ? 2 : image);
  g.positionYaw = p.yaw;
  g.positionPolar = p.polar;
  g.positionRadius = p.radius;
  // Images run down a column before the next one starts: image 7 is row 1 of column 2. Image 30
  // counts as the bottom row of column 0 and, above, takes lens 2's position.
  const int row = image == layout::kNadirImage ? layout::kBottomRow : image % layout::kRows;
  const double polars[layout::kRows] = {45 * kPi / 180, 95 * kPi / 180, 140 * kPi / 180};
  g.yaw = ColumnYaw(image == layout::kNadirImage ? 0 : image / layout::kRows);
  g.polar = polars[row];
  g.tilt = -kPi / 2;
  g.focal = kNominalFocal;
  return g;
}

// Lays out two markers per column at different distances from the point below the camera. Lengths
// grow with the height, so the markers look the same from the camera centre at any height.
SyntheticGround NadirMarkerGround(double height) {
  SyntheticGround ground;
  ground.height = height;
  // Four view pixels of the nadir view per marker unit.
  const double unit = 4.0 / 600 * height / kGroundScale;
  for (int c = 0; c < layout::kColumns; ++c)
    for (int ring = 0; ring < 2; ++ring) {
      // In nadir view units the radii are 0.47 and 0.8: at a height of 1.5 m that is about 0.30 m
      // and 0.52 m, with a marker unit of about 4.3 mm.
      const double yaw = ColumnYaw(c), r = (ring ? 0.8 : 0.47) * height / kGroundScale;
      SyntheticGroundMarker m;
      m.x = r * std::cos(yaw);
      m.y = r * std::sin(yaw);
      m.unit = unit;
      m.rotation = 0.7 * c + ring;
      // Column 3, outer ring, takes index 7; no two markers share an index.
      m.code = MarkerCode(2 * c + ring);
      ground.markers.push_back(m);
    }
  return ground;
}

// Applies rotation, a scale change per axis, a stretch that grows with x, a shear and a shift, in
// that order. A pose of zeros changes nothing. InvertNadirTransform must undo the same steps
// backwards, so the two have to change together.
void ApplyNadirTransform(const double pose[7], double gx, double gy, double* x, double* y) {
  const double s = std::sin(pose[0]), c = std::cos(pose[0]);
  const double x1 = gx * c - gy * s, y1 = gx * s + gy * c;
  const double x2 = (1 + pose[1]) * x1, y2 = (1 + pose[2]) * y1;
  // With pose[3] = 0.1 and the point at (1, 1) after scaling, k is 1.1 and the point moves to
  // (1.1, 1.1).
  const double k = 1 + pose[3] * x2;
  *x = k * x2 + pose[4] * k * y2 + pose[5];
  *y = k * y2 + pose[6];
}

void InvertNadirTransform(const double pose[7], double x, double y, double* gx, double* gy) {
  // The y shift goes first, because the shear in x was taken from the stretched y that this
  // yields.
  const double y3 = y - pose[6];
  const double x3 = x - pose[5] - pose[4] * y3;
  const double c = pose[3];
  // Solves c * x2 * x2 + x2 = x3 for the root that tends to x3 as c tends to 0: c = 0.1 and x3 =
  // 1.1 give (1.2 - 1) / 0.2 = 1. An exact 0 is handled apart to avoid dividing by it, and the
  // maximum keeps the root real.
  const double x2 = c == 0 ? x3 : (-1 + std::sqrt(std::max(0.0, 1 + 4 * c * x3))) / (2 * c);
  const double y2 = y3 / (1 + c * x2);
  const double x1 = x2 / (1 + pose[1]), y1 = y2 / (1 + pose[2]);
  const double sn = std::sin(pose[0]), cs = std::cos(pose[0]);
  *gx = x1 * cs + y1 * sn;
  *gy = -x1 * sn + y1 * cs;
}

// Points to a static table of 25 entries, which the caller must not free.
const int* AimChainOrder() { return kChain; }

// Writes the lens geometry into calibration records, with the aims chained along kChain. Yaw and
// polar here collect the aims as DecodeLensRecords will rebuild them. The records are handed over
// only at the end, so a value out of range leaves *records unchanged.
bool EncodeLensRecords(const std::vector<SyntheticLensGeometry>& lenses, int lensType,
                       std::vector<TagCameraConfInfo>* records, std::string* error) {
  if (lenses.size() != kOriLensCount) {
    if (error) *error = "25 lenses expected";
    return false;
  }
  const TrigTableRef* ref = TrigTableRef::Second();
  std::vector<TagCameraConfInfo> out(kOriLensCount);
  std::vector<double> yaw(kOriLensCount), polar(kOriLensCount);
  // A full and a half turn in units of 1e-8 radian, just above the exact values, so that an angle
  // of exactly pi is not refused after rounding.
  constexpr int64_t kTurn = 628318532, kHalfTurn = 314159266;
  for (int i = 0; i < kOriLensCount; ++i) {
    const int m = kChain[i];
    const SyntheticLensGeometry& g = lenses[m];
    TagCameraConfInfo& r = out[m];
    std::memset(&r, 0, sizeof r);
    r.imgIdx = static_cast<int16_t>(m);
    r.lensType = static_cast<int16_t>(lensType);
    r.sensorScale = 100000000;
    double storedYaw = g.yaw, storedPolar = g.polar;
    // From the second entry on, the fields hold a bearing and a distance from the previous aim
    // instead of a yaw and a polar angle.
    if (i > 0) {
      const int o = kChain[i - 1];
      BearingAndDistance(yaw[o], polar[o], g.yaw, g.polar, &storedYaw, &storedPolar);
    }
    if (!ToRecordValue(storedYaw, 1e8, -kTurn, kTurn, "aim yaw", m, &r.aimInfoDirX, error) ||
        !ToRecordValue(storedPolar, 1e8, 0, kHalfTurn, "aim polar angle", m, &r.aimInfoDirY, error) ||
        !ToRecordValue(g.tilt, 1e8, -kTurn, kTurn, "tilt", m, &r.aimInfoTilt, error) ||
        !ToRecordValue(g.centreX / kRecordScale, 1e8, -30000000, 30000000, "centre x", m, &r.centerP2DX, error) ||
        !ToRecordValue(g.centreY / kRecordScale, 1e8, -30000000, 30000000, "centre y", m, &r.centerP2DY, error) ||
        !ToRecordValue(g.focal / kRecordScale, 1e8, 100000000, 150000000, "focal", m, &r.relaFocus, error))
      return false;
    // Continue the chain from what a reader reconstructs, so that rounding
    // does not accumulate along it.
    if (i == 0) {
      yaw[m] = r.aimInfoDirX * 1e-8;
      polar[m] = r.aimInfoDirY * 1e-8;
    } else {
      const int o = kChain[i - 1];
      // Uses the same rotation and trigonometric tables as the decoder, so both sides arrive at
      // the same aim, and the next offset also makes up for this one's rounding.
      RotateSphereAngles(ref, yaw[o], polar[o], r.aimInfoDirX * 1e-8, r.aimInfoDirY * 1e-8, &yaw[m], &polar[m]);
    }
  }
  *records = std::move(out);
  return true;
}

// The reverse of EncodeLensRecords, up to rounding. With too few records it returns lenses of
// default geometry instead of reading past the end.
std::vector<SyntheticLensGeometry> DecodeLensRecords(const std::vector<TagCameraConfInfo>& records) {
  std::vector<SyntheticLensGeometry> lenses(kOriLensCount);
  if (records.size() < kOriLensCount) return lenses;
  const TrigTableRef* ref = TrigTableRef::Second();
  for (int i = 0; i < kOriLensCount; ++i) {
    const int m = kChain[i];
    const TagCameraConfInfo& r = records[m];
    // The records hold no lens position, so that part comes from the nominal camera.
    SyntheticLensGeometry g = NominalLens(m);
    if (i == 0) {
      g.yaw = r.aimInfoDirX * 1e-8;
      g.polar = r.aimInfoDirY * 1e-8;
    } else {
      // Already decoded, because the loop follows the chain.
      const SyntheticLensGeometry& o = lenses[kChain[i - 1]];
      RotateSphereAngles(ref, o.yaw, o.polar, r.aimInfoDirX * 1e-8, r.aimInfoDirY * 1e-8, &g.yaw, &g.polar);
    }
    g.tilt = r.aimInfoTilt * 1e-8;
    g.centreX = kRecordScale * 1e-8 * r.centerP2DX;
    g.centreY = kRecordScale * 1e-8 * r.centerP2DY;
    // A stored 102000000 becomes 1.02 * 1.02 = 1.0404, the nominal focal.
    g.focal = kRecordScale * 1e-8 * r.relaFocus;
    lenses[m] = g;
  }
  return lenses;
}

double VignetCurve(const TagCameraVignetInfo& record, int channel, double rho) {
  const int n = record.vignettingNum;
  // One point makes no segment to interpolate on, so such a record counts as flat.
  if (n < 2) return 1.0;
  rho = std::min(std::max(rho, 0.0), 1.0);
  // With 33 points, rho 0.51 lies in segment 16 at 0.32. The limit n - 2 puts rho 1 at the end of
  // the last segment, so point j + 1 always exists.
  const int j = std::min(static_cast<int>(rho * (n - 1)), n - 2);
  const double f = (rho - static_cast<double>(j) / (n - 1)) * (n - 1);
  return record.CurveValue(channel, j) * (1 - f) + record.CurveValue(channel, j + 1) * f;
}

// Splits an exposure value into shutter lines and gain so that their product stays close to e: 640
// gives 40 lines at gain 16.
OriExposure BracketExposure(int e) {
  // Keeps the shutter at one line or more, so the division for the gain is defined.
  e = std::max(e, 16);
  int lines;
  if (e <= 16383)
    lines = e / 16;
  else
    lines = e < 20736   ? 1024
            : e < 25600 ? 1152
            : e < 36864 ? 1280
            : e < 50176 ? 1536
            : e < 65536 ? 1792
            : e < 82944 ? 2048
                        : 2320;
  // Below 16384 the gain comes out between 16 and 31; above that the shutter grows in steps and
  // the gain takes up the rest.
  int gainB = e / lines, gainA = 1;
  // The fine gain may not exceed 31, so it is halved, rounding up, against a doubled coarse gain:
  // 43 becomes 22 * 2 = 44.
  while (gainB > 31) {
    gainB = (gainB + 1) / 2;
    gainA *= 2;
  }
  const int gain = gainA * gainB;
  // The shutter is worked out anew from the final gain, which makes up for its rounding. For e =
  // 100000 and gain 44 that gives 2272 lines and a product of 99968. The floor of 32 means at
  // least two lines.
  const int shutterValue = std::max(e * 16 / gain, 32);
  OriExposure x;
  x.shutterLines = shutterValue / 16;
  // The frame is at least 2470 lines long and otherwise 6 longer than the shutter; the two cases
  // meet at 2464.
  x.totalLines = x.shutterLines > 2464 ? x.shutterLines + 6 : 2470;
  x.totalRows = 2 * 1944;
  x.gain = gain;
  return x;
}

// The three records of the column camera: the aims of column 0 chained in
// the library's order (1, 2, 0).
bool EncodeColumnRecords(int lensType, std::vector<TagCameraConfInfo>* records, std::string* error) {
  // Row 1 carries the absolute aim, row 2 is relative to it and row 0 relative to row 2.
  // DecodeColumnRecords uses the same order.
  const int chain[layout::kRows] = {1, 2, 0};
  const TrigTableRef* ref = TrigTableRef::Second();
  std::vector<TagCameraConfInfo> out(layout::kRows);
  double yaw[layout::kRows], polar[layout::kRows];
  constexpr int64_t kTurn = 628318532, kHalfTurn = 314159266;
  for (int i = 0; i < layout::kRows; ++i) {
    const int m = chain[i];
    // The column camera is always nominal here; the perturbation in the options does not reach it.
    const SyntheticLensGeometry g = NominalColumnLens(m);
    TagCameraConfInfo& r = out[m];
    // The centre fields are not written below and keep this zero.
    std::memset(&r, 0, sizeof r);
    r.imgIdx = static_cast<int16_t>(m);
    r.lensType = static_cast<int16_t>(lensType);
    r.sensorScale = 100000000;
    double storedYaw = g.yaw, storedPolar = g.polar;
    if (i > 0) BearingAndDistance(yaw[chain[i - 1]], polar[chain[i - 1]], g.yaw, g.polar, &storedYaw, &storedPolar);
    if (!ToRecordValue(storedYaw, 1e8, -kTurn, kTurn, "aim yaw", m, &r.aimInfoDirX, error) ||
        !ToRecordValue(storedPolar, 1e8, 0, kHalfTurn, "aim polar angle", m, &r.aimInfoDirY, error) ||
        !ToRecordValue(g.tilt, 1e8, -kTurn, kTurn, "tilt", m, &r.aimInfoTilt, error) ||
        !ToRecordValue(g.focal / kRecordScale, 1e8, 100000000, 150000000, "focal", m, &r.relaFocus, error))
      return false;
    if (i == 0) {
      yaw[m] = r.aimInfoDirX * 1e-8;
      polar[m] = r.aimInfoDirY * 1e-8;
    } else {
      // Follows the rebuilt aims, as in EncodeLensRecords, so that the next offset starts where a
      // reader stands.
      RotateSphereAngles(ref, yaw[chain[i - 1]], polar[chain[i - 1]], r.aimInfoDirX * 1e-8, r.aimInfoDirY * 1e-8,
                         &yaw[m], &polar[m]);
    }
  }
  *records = std::move(out);
  return true;
}

// What the library makes of the column records, image by image.
std::vector<SyntheticLensGeometry> DecodeColumnRecords(const std::vector<TagCameraConfInfo>& records, int images) {
  std::vector<SyntheticLensGeometry> lenses(images);
  if (records.size() < static_cast<size_t>(layout::kRows)) return lenses;
  const int chain[layout::kRows] = {1, 2, 0};
  const TrigTableRef* ref = TrigTableRef::Second();
  double yaw[layout::kRows], polar[layout::kRows];
  // Rebuilds the three aims of column 0 first; the images of other columns are turned copies of
  // them.
  yaw[chain[0]] = records[chain[0]].aimInfoDirX * 1e-8;
  polar[chain[0]] = records[chain[0]].aimInfoDirY * 1e-8;
  for (int i = 1; i < layout::kRows; ++i)
    RotateSphereAngles(ref, yaw[chain[i - 1]], polar[chain[i - 1]], records[chain[i]].aimInfoDirX * 1e-8,
                       records[chain[i]].aimInfoDirY * 1e-8, &yaw[chain[i]], &polar[chain[i]]);
  for (int k = 0; k < images; ++k) {
    SyntheticLensGeometry g = NominalColumnLens(k);
    const int r = k == layout::kNadirImage ? layout::kBottomRow : k % layout::kRows;
    const TagCameraConfInfo& rec = records[r];
    if (k == layout::kNadirImage) {
      // Image 30 has a fixed aim straight from the layout; only its centre and focal come from the
      // bottom row's record.
      g.yaw = 0, g.polar = layout::kNadirPolar, g.tilt = -kPi / 2;
    } else {
      // The division drops the row, so the parentheses matter: image 7 is in column 2 and is
      // turned by -0.2 of a turn, 72 degrees.
      g.yaw = RaiseBelowHalfTurn(yaw[r] + (k / layout::kRows) * -0.1 * (2 * kPi));
      g.polar = polar[r];
      g.tilt = rec.aimInfoTilt * 1e-8;
    }
    g.centreX = kRecordScale * 1e-8 * rec.centerP2DX;
    g.centreY = kRecordScale * 1e-8 * rec.centerP2DY;
    g.focal = kRecordScale * 1e-8 * rec.relaFocus;
    lenses[k] = g;
  }
  return lenses;
}

bool MakeCalibrationRecords(const SyntheticOptions& options, std::vector<TagCameraConfInfo>* lenses,
                            std::vector<TagCameraVignetInfo>* vignets, std::string* error) {
  if (ColumnCamera(options)) {
    if (!EncodeColumnRecords(options.lensType, lenses, error)) return false;
    *vignets = MakeVignetRecords(options);
    return true;
  }
  // Gives the same lenses as the renderer's own call, because the options carry the seed.
  const std::vector<SyntheticLensGeometry> truth = Perturb(options.perturbation);
  std::vector<SyntheticLensGeometry> calibration(kOriLensCount);
  // Without recordsFromTruth the records describe the nominal camera while the pictures follow the
  // perturbed one, so the calibration is off by the perturbation; with it they agree to rounding.
  for (int k = 0; k < kOriLensCount; ++k) calibration[k] = options.recordsFromTruth ? truth[k] : NominalLens(k);
  if (!EncodeLensRecords(calibration, options.lensType, lenses, error)) return false;
  *vignets = MakeVignetRecords(options);
  return true;
}

// Checks the options first, then builds everything the threads read, renders and encodes, and last
// orders the frames and makes the thumbnail. A refused option leaves *out untouched; a later
// failure leaves it partly filled.
bool MakeSyntheticCapture(const SyntheticOptions& options, SyntheticCapture* out, std::string* error) {
  if (options.exposures != 3 && options.exposures != 6) {
    if (error) *error = "exposures must be 3 or 6";
    return false;
  }
  if (!options.halfSize && !options.fullSize) {
    if (error) *error = "no frame size selected";
    return false;
  }
  for (int i = 0; i < 3; ++i) {
    // The camera stands at the origin, so each wall must lie strictly on its own side of it; a NaN
    // is refused too.
    if (!(options.room.min[i] < 0 && options.room.max[i] > 0)) {
      if (error) *error = "the room must enclose the camera";
      return false;
    }
  }
  if (options.columnImages != 0 && !ColumnCamera(options)) {
    if (error) *error = "the column camera makes 30 or 31 images";
    return false;
  }
  if (options.depthCapture) {
    const bool flat = options.cameraTilt[0] == 0 && options.cameraTilt[1] == 0;
    if (!ColumnCamera(options) || options.scene != SyntheticSceneKind::kRoom || options.room.pillarRadius > 0 || !flat) {
      if (error) *error = "a depth capture is the column camera in a room without pillar or tilt";
      return false;
    }
  }
  const int images = ImageCount(options);
  // An empty list selects every image. Flags are used, so a lens listed twice is rendered once.
  std::vector<char> render(images, options.lenses.empty() ? 1 : 0);
  for (int k : options.lenses) {
    if (k < 0 || k >= images) {
      if (error) *error = "lens " + std::to_string(k) + " does not exist";
      return false;
    }
    render[k] = 1;
  }

  SyntheticCapture& result = *out;
  result = SyntheticCapture();
  SyntheticTruth& truth = result.truth;
  if (!MakeScene(options, &result.scene, &truth.texture, error)) return false;
  truth.scene = options.scene;
  truth.room = options.room;
  truth.cameraTilt[0] = options.cameraTilt[0];
  truth.cameraTilt[1] = options.cameraTilt[1];
  truth.seed = options.seed;
  truth.neutralGrey = options.neutralGrey && !options.colourAreas;
  truth.brightArea = options.brightArea;
  // A width of at least 2 leaves a height of at least 1; the truth image covers twice as much
  // longitude as latitude.
  truth.truthWidth = std::max(2, options.truthWidth);
  truth.truthHeight = truth.truthWidth / 2;

  // Geometry: the truth renders the images, the records carry the calibration.
  if (ColumnCamera(options)) {
    for (int k = 0; k < images; ++k) truth.lenses.push_back(NominalColumnLens(k));
  } else {
    truth.lenses = Perturb(options.perturbation);
  }
  OriCapture& cap = result.capture;
  // Comes before the frame list and the tone tables, since it settles how many exposures there
  // are.
  cap.header = MakeHeader(options, &truth);
  if (!MakeCalibrationRecords(options, &cap.lenses, &cap.vignets, error)) return false;
  // Decoded from the finished records and not copied from the input, so it shows what a reader
  // gets, rounding included.
  truth.recorded =
      ColumnCamera(options) ? DecodeColumnRecords(cap.lenses, images) : DecodeLensRecords(cap.lenses);
  // Sized before the threads start: each frame job writes its own entry, which needs no lock as
  // long as the list itself does not move.
  cap.frames.assign(cap.EntryCount(), Bytes());
  if (options.depthCapture) {
    // The laser sweep sees the same room as the lenses, whatever room its own options name.
    LidarSceneOptions sweep = options.lidar;
    sweep.room = options.room;
    result.lidar = MakeLidarStream(sweep);
    cap.lidar = result.lidar.Chunk();
  }

  // Projections and poses are built before the workers start (the tables are
  // created on first use).
  const int w = options.fullSize ? kOriFullWidth : kOriHalfWidth;
  const int h = options.fullSize ? kOriFullHeight : kOriHalfHeight;
  const std::vector<uint16_t> colourShading = LensTypeShading(options.lensType);
  std::vector<std::unique_ptr<LensView>> views(images);
  for (int k = 0; k < images; ++k) {
    if (!render[k]) continue;
    auto view = MakeLensView(truth.lenses[k], options.lensType);
    // Render channel c (red, green, blue) takes the record's curve 2 - c
    // (the records hold blue, green, red); the column camera's images take
    // their row's record, image 30 the bottom row's.
    const int record = !ColumnCamera(options) ? k : k == layout::kNadirImage ? layout::kBottomRow : k % layout::kRows;
    for (int c = 0; c < 3; ++c)
      for (int i = 0; i < 4096; ++i)
        view->shading[c][i] = 1.0 / VignetCurve(cap.vignets[record], 2 - c, i / 4095.0);
    AttachGround(options, k, view.get());
    // The half-size frames are reduced from the full-size ones when those are made.
    ApplyColourShading(options, colourShading, w, h, view->shading);
    ApplyLensGain(options, k, view->shading);
    ApplyColourCast(options, view->shading);
    views[k] = std::move(view);
  }
  const int exposures = truth.exposures;
  const CameraResponse camera;
  std::vector<std::vector<uint8_t>> tones(exposures);
  for (int e = 0; e < exposures; ++e) tones[e] = ToneTable(truth.exposureScale[e]);
  // The thumbnail shows lens 12 when it is rendered, otherwise the first rendered image.
  int thumbLens = render[kThumbLens] ? kThumbLens : -1;
  for (int k = 0; k < images && thumbLens < 0; ++k)
    if (render[k]) thumbLens = k;
  std::vector<uint8_t> thumbSource;

  const auto start = std::chrono::steady_clock::now();
  // RenderRows ignores the shading without a ring map, so each option that changes the shading has
  // to be named in this condition; if none is set, the map and its lookups are saved.
  const std::vector<uint16_t> rings =
      options.vignetting || options.colourShading != 0 || !options.lensGains.empty() || HasColourCast(options)
          ? RingMap(w, h)
          : std::vector<uint16_t>();
  // The queue numbers lenses by their place in this list: views and extras go by image number,
  // irradiance and owner by place.
  std::vector<int> order;
  for (int k = 0; k < images; ++k)
    if (render[k]) order.push_back(k);
  // Render buffers, one per open lens, reused from lens to lens (every pixel
  // is written before it is read).
  std::vector<std::unique_ptr<uint16_t[]>> buffers(RenderQueue::kMaxOpen);
  // Which lens holds each buffer slot, -1 for a free one.
  std::vector<int> owner(RenderQueue::kMaxOpen, -1);
  std::vector<uint16_t*> irradiance(order.size(), nullptr);
  const double pixelScale = static_cast<double>(w) / kOriHalfWidth;
  std::vector<RenderExtras> extras(images);
  if (options.keepLensRadiance) result.lensRadiance.resize(images);
  // Mover bits of the open lenses, one buffer per render buffer.
  const bool sceneMover = options.sceneMover.radius > 0;
  std::vector<std::vector<uint8_t>> moverBits(RenderQueue::kMaxOpen);
  for (int k : order) {
    RenderExtras& x = extras[k];
    const SyntheticBrightRegion& b = options.brightRegion;
    x.gain = b.gain;
    // The region is given in preview pixels and grows with the frame: at twice the width, column
    // 100 becomes 200.
    x.x0 = static_cast<int>(b.x0 * pixelScale);
    x.x1 = static_cast<int>(b.x1 * pixelScale);
    x.y0 = static_cast<int>(b.y0 * pixelScale);
    x.y1 = static_cast<int>(b.y1 * pixelScale);
    if (options.keepLensRadiance) {
      result.lensRadiance[k].resize(static_cast<size_t>(w) * h * 3);
      x.radiance = result.lensRadiance[k].data();
    }
  }
  // A lens has one frame job per exposure and size: three exposures in both sizes make 6 jobs.
  RenderQueue queue(
      static_cast<int>(order.size()), h, exposures * ((options.fullSize ? 1 : 0) + (options.halfSize ? 1 : 0)),
      [&](int lens) {
        // A free slot exists here, because the queue opens at most as many lenses as there are
        // slots. The queue's lock guards owner and buffers, so these callbacks need none of their
        // own.
        const int slot = static_cast<int>(std::find(owner.begin(), owner.end(), -1) - owner.begin());
        if (!buffers[slot]) buffers[slot].reset(new uint16_t[static_cast<size_t>(w) * h * 3]);
        owner[slot] = lens;
        irradiance[lens] = buffers[slot].get();
        if (sceneMover) {
          moverBits[slot].resize(static_cast<size_t>(w) * h);
          // Set before the first band of the lens is handed out, so each band sees the bits'
          // address. The size is the same for all lenses, so the slot's memory stays in place when
          // reused.
          RenderExtras& x = extras[order[lens]];
          x.mover = &options.sceneMover;
          x.exposures = exposures;
          x.moverBits = moverBits[slot].data();
        }
      },
      [&](int lens) { *std::find(owner.begin(), owner.end(), lens) = -1; });
  std::atomic<bool> failed{false};
  auto worker = [&]() {
    // One encoder per thread, since the handle and its buffer serve one call at a time.
    TjCompressor jpeg;
    std::vector<uint8_t> rgb;
    RenderQueue::Task task;
    while (queue.Next(&task)) {
      const int k = order[task.lens];
      // Read without a lock: the slot was set inside Next before any task of this lens went out,
      // and it is not freed until its last job is done.
      uint16_t* buffer = irradiance[task.lens];
      if (task.render) {
        RenderRows(result.scene, *views[k], w, h, rings.empty() ? nullptr : rings.data(), task.first, task.last,
                   buffer, extras[k]);
      } else {
        // Jobs of a lens: per exposure the full size (when made), then the half size.
        const int perExposure = (options.fullSize ? 1 : 0) + (options.halfSize ? 1 : 0);
        // With both sizes, job 3 is exposure 1 at half size: 3 / 2 = 1 with remainder 1. With one
        // size the job number is the exposure.
        const int e = task.first / perExposure;
        const bool fullFrame = options.fullSize && task.first % perExposure == 0;
        // The mover is painted into a copy: the lens's other exposures read
        // the same render buffer.
        const uint16_t* source = buffer;
        std::vector<uint16_t> moved;
        if (options.mover.radius > 0 || sceneMover) {
          moved.assign(buffer, buffer + static_cast<size_t>(w) * h * 3);
          if (options.mover.radius > 0)
            PaintMover(options.mover, e, w, h, rings.empty() ? nullptr : rings.data(), *views[k], moved.data());
          if (sceneMover)
            PaintSceneMover(options.sceneMover, e, static_cast<size_t>(w) * h, extras[k].moverBits,
                            rings.empty() ? nullptr : rings.data(), *views[k], moved.data());
          source = moved.data();
        }
        // The picture is halved only when a half-size frame comes from a full-size render; if half
        // size is all that is made, the render already has that size.
        if (options.cameraResponse)
          ToneThroughCamera(source, w, h, truth.exposureScale[e], camera, !fullFrame && options.fullSize, &rgb);
        else
          Tone(source, w, h, tones[e], !fullFrame && options.fullSize, &rgb);
        const int kind = fullFrame ? 2 : 1;
        if (!jpeg.Encode(rgb, fullFrame ? kOriFullWidth : kOriHalfWidth, fullFrame ? kOriFullHeight : kOriHalfHeight,
                         fullFrame ? 95 : 85, &cap.frames[cap.Entry(kind, k, e)]))
          failed = true;
        // Only one job meets this condition, the half-size frame when there is one and the
        // full-size one otherwise, so a single thread writes thumbSource.
        if (k == thumbLens && e == truth.middleExposure && (!fullFrame || !options.halfSize))
          thumbSource = fullFrame ? Reduce(rgb, kOriFullWidth, kOriFullHeight, 2) : rgb;
      }
      // Reported after the frame is stored and the buffer is no longer read, because this call may
      // free the buffer for another lens.
      queue.Done(task);
    }
  };
  RunWorkers(options.threads, worker);
  // Looked at only after all threads have ended; a failed frame does not stop the other jobs.
  if (failed) {
    if (error) *error = "JPEG encoding failed";
    return false;
  }
  // Kept radiance is handed out at preview size whatever size was rendered.
  if (options.keepLensRadiance && w != kOriHalfWidth)
    for (int k : order) result.lensRadiance[k] = HalveRadiance(result.lensRadiance[k], w, h);
  // The frames stand in the data lens by lens, as the encoders deliver them.
  for (int k = 0; k < images; ++k)
    for (int e = 0; e < exposures; ++e)
      for (int kind = 1; kind <= 2; ++kind)
        if (!cap.frames[cap.Entry(kind, k, e)].empty()) cap.dataOrder.push_back(cap.Entry(kind, k, e));

  TjCompressor jpeg;
  if (thumbSource.empty()) thumbSource.assign(static_cast<size_t>(kOriHalfWidth) * kOriHalfHeight * 3, 128);
  if (!jpeg.Encode(MakeThumbnail(thumbSource), kOriHalfWidth / 4, kOriHalfHeight / 4, 80, &cap.thumbnail)) {
    if (error) *error = "JPEG encoding failed";
    return false;
  }
  // Covers rendering, encoding and the thumbnail, but not the building of scene, records and
  // views.
  result.renderSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return true;
}

// Renders the shaded light of each lens without exposure, toning or JPEG, for the 25-lens camera
// only. Each lens is handed to take as square-root coded values, and a false from take ends the
// run.
bool RenderLensLight(const SyntheticOptions& options, int w, int h,
                     const std::function<bool(int lens, const std::vector<uint16_t>& light)>& take, double* reference,
                     std::string* error) {
  SyntheticScene scene;
  std::string texture;
  if (!MakeScene(options, &scene, &texture, error)) return false;
  SyntheticTruth truth;
  const TagRawImageInfo header = MakeHeader(options, &truth);
  // The product of the middle exposure is what exposure scales are measured against; it is set
  // before the first lens is rendered.
  const OriExposure mid = GetExposure(header, truth.middleExposure);
  *reference = static_cast<double>(mid.shutterLines) * mid.totalRows * mid.gain;
  const std::vector<SyntheticLensGeometry> lenses = Perturb(options.perturbation);
  std::vector<TagCameraConfInfo> records;
  std::vector<TagCameraVignetInfo> vignets;
  if (!MakeCalibrationRecords(options, &records, &vignets, error)) return false;
  const std::vector<uint16_t> colourShading = LensTypeShading(options.lensType);
  // Only these two effects are applied to the light here, so the condition is shorter than in
  // MakeSyntheticCapture.
  const std::vector<uint16_t> rings =
      options.vignetting || options.colourShading != 0 ? RingMap(w, h) : std::vector<uint16_t>();
  // A given list is followed as it stands, in its own order and with repeats.
  std::vector<int> order = options.lenses;
  if (order.empty())
    for (int k = 0; k < kOriLensCount; ++k) order.push_back(k);
  // One buffer for all lenses: take has to copy what it wants to keep, because the next lens
  // overwrites it.
  std::vector<uint16_t> light(static_cast<size_t>(w) * h * 3);
  for (int k : order) {
    // Checked as the list is walked, so lenses before a wrong number have already been handed
    // over.
    if (k < 0 || k >= kOriLensCount) {
      if (error) *error = "lens " + std::to_string(k) + " does not exist";
      return false;
    }
    auto view = MakeLensView(lenses[k], options.lensType);
    for (int c = 0; c < 3; ++c)
      for (int i = 0; i < 4096; ++i) view->shading[c][i] = 1.0 / VignetCurve(vignets[k], 2 - c, i / 4095.0);
    ApplyColourShading(options, colourShading, w, h, view->shading);
    RenderRows(scene, *view, w, h, rings.empty() ? nullptr : rings.data(), 0, h, light.data());
    if (!take(k, light)) {
      // A message that take has put into *error is kept.
      if (error && error->empty()) *error = "lens " + std::to_string(k) + " was not taken";
      return false;
    }
  }
  return true;
}

std::string TruthPathFor(const std::string& oriPath) {
  std::string base = oriPath;
  const size_t slash = base.find_last_of('/');
  const size_t dot = base.find_last_of('.');
  // Only a dot after the last slash starts an extension: "a/cap.ori" becomes "a/cap.truth.txt",
  // while "runs.v2/cap" keeps its folder name whole.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) base.resize(dot);
  return base + ".truth.txt";
}

bool WriteSyntheticCapture(const SyntheticCapture& capture, const std::string& oriPath, std::string* error) {
  if (!WriteOriFile(oriPath, capture.capture)) {
    if (error) *error = "cannot write " + oriPath;
    return false;
  }
  const std::string truthPath = TruthPathFor(oriPath);
  // A copy, so that the name of the picture can be filled in while the capture stays const.
  SyntheticTruth truth = capture.truth;
  // Takes off ".txt", so "cap.truth.txt" gets the picture "cap.truth.png" beside it. The truth
  // stores the name without the folder, so the files can be moved together.
  const std::string imagePath = truthPath.substr(0, truthPath.size() - 4) + ".png";
  truth.truthImage =
      imagePath.substr(imagePath.find_last_of('/') == std::string::npos ? 0 : imagePath.find_last_of('/') + 1);

  // The scene from the camera centre at the middle exposure, sRGB.
  const std::vector<float> radiance = capture.scene.EquirectRadiance(truth.truthWidth);
  std::vector<uint8_t> pixels(radiance.size());
  // Brings the scene's light to the middle exposure, so the picture matches those frames apart
  // from the lens shading.
  const double scale = truth.exposureScale[truth.middleExposure];
  for (size_t i = 0; i < radiance.size(); ++i)
    pixels[i] = static_cast<uint8_t>(LinearToSrgb(radiance[i] * scale) * 255.0 + 0.5);
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(truth.truthWidth);
  image.height = static_cast<png_uint_32>(truth.truthHeight);
  image.format = PNG_FORMAT_RGB;
  image.flags = PNG_IMAGE_FLAG_FAST;
  if (!png_image_write_to_file(&image, imagePath.c_str(), 0, pixels.data(), 0, nullptr)) {
    if (error) *error = "cannot write " + imagePath;
    return false;
  }
  return WriteSyntheticTruth(truth, truthPath, error);
}

// Writes one key and its values per line, in the form ReadSyntheticTruth parses; a change to a
// line has to be made in both.
bool WriteSyntheticTruth(const SyntheticTruth& truth, const std::string& path, std::string* error) {
  std::ofstream f(path, std::ios::trunc);
  if (!f) {
    if (error) *error = "cannot write " + path;
    return false;
  }
  // Long enough for the longest line: nine numbers of at most 24 characters with their key.
  // Texture and picture names can have any length, so they bypass this buffer.
  char line[512];
  auto put = [&](const char* format, auto... values) {
    // 17 significant digits bring a double back unchanged when it is read.
    std::snprintf(line, sizeof line, format, values...);
    f << line << '\n';
  };
  f << "# Ground truth of a synthetic capture. Angles in radians; centre and focal in units of\n"
       "# the half diagonal of the 1600 x 1200 preview (999.25 pixels); distances in metres.\n"
       "# Pixels hold sRGB(radiance * exposure-scale / vignetting curve).\n";
  f << "synthetic-capture 1\n";
  f << "scene " << SceneName(truth.scene) << '\n';
  put("room %.17g %.17g %.17g %.17g %.17g %.17g", truth.room.min[0], truth.room.min[1], truth.room.min[2],
      truth.room.max[0], truth.room.max[1], truth.room.max[2]);
  put("camera-tilt %.17g %.17g", truth.cameraTilt[0], truth.cameraTilt[1]);
  put("seed %u", truth.seed);
  f << "texture " << truth.texture << '\n';
  if (truth.neutralGrey) f << "neutral-grey 1\n";
  const SyntheticBrightArea& area = truth.brightArea;
  // Optional lines are left out when unused, and the reader then keeps its defaults.
  if (area.gain > 0)
    put("bright-area %.17g %.17g %.17g %.17g %.17g", area.lonMin, area.lonMax, area.polarMin, area.polarMax, area.gain);
  put("exposures %d %d", truth.exposures, truth.middleExposure);
  for (int e = 0; e < 6; ++e) put("exposure-scale %d %.17g", e, truth.exposureScale[e]);
  f << "truth-image " << truth.truthImage << ' ' << truth.truthWidth << ' ' << truth.truthHeight << '\n';
  f << "# lens k position-yaw position-polar position-radius yaw polar tilt centre-x centre-y focal\n";
  auto putLens = [&](const char* key, int k, const SyntheticLensGeometry& g) {
    put("%s %d %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g", key, k, g.positionYaw, g.positionPolar,
        g.positionRadius, g.yaw, g.polar, g.tilt, g.centreX, g.centreY, g.focal);
  };
  for (size_t k = 0; k < truth.lenses.size(); ++k) putLens("lens", static_cast<int>(k), truth.lenses[k]);
  for (size_t k = 0; k < truth.recorded.size(); ++k) putLens("recorded", static_cast<int>(k), truth.recorded[k]);
  // Closed before the check, because buffered data may reach the disk only now and a full disk
  // would otherwise go unnoticed.
  f.close();
  if (!f) {
    if (error) *error = "cannot write " + path;
    return false;
  }
  return true;
}

// Renders the previews directly in the planar form, without JPEG: blue, green and red planes one
// after the other, the bottom row first. The vignetting curve is left out; the colour shading,
// lens gains and cast are applied.
bool RenderLibraryPreviews(const SyntheticOptions& options, const uint16_t* toneEncode,
                           const std::function<uint8_t*(int lens)>& planesOf, std::string* error) {
  SyntheticScene scene;
  std::string texture;
  if (!MakeScene(options, &scene, &texture, error)) return false;
  const int images = ImageCount(options);
  std::vector<SyntheticLensGeometry> lenses;
  if (ColumnCamera(options)) {
    for (int k = 0; k < images; ++k) lenses.push_back(NominalColumnLens(k));
  } else {
    lenses = Perturb(options.perturbation);
  }
  const int w = kOriHalfWidth, h = kOriHalfHeight;
  const std::vector<uint16_t> rings = RingMap(w, h);
  const std::vector<uint16_t> colourShading = LensTypeShading(options.lensType);
  std::vector<std::unique_ptr<LensView>> views(images);
  for (int k = 0; k < images; ++k) {
    views[k] = MakeLensView(lenses[k], options.lensType);
    AttachGround(options, k, views[k].get());
    ApplyColourShading(options, colourShading, w, h, views[k]->shading);
    ApplyLensGain(options, k, views[k]->shading);
    ApplyColourCast(options, views[k]->shading);
  }
  // Hands out the images: each thread takes the next number, so no image is done twice and a slow
  // one holds up nobody.
  std::atomic<int> next{0};
  auto worker = [&]() {
    std::vector<uint16_t> buffer(static_cast<size_t>(w) * h * 3);
    for (int k = next++; k < images; k = next++) {
      // Called from the worker threads, possibly several at once, so it has to cope with that. A
      // null skips the image before any rendering is spent on it.
      uint8_t* planes = planesOf(k);
      if (!planes) continue;
      RenderRows(scene, *views[k], w, h, rings.data(), 0, h, buffer.data());
      for (int y = 0; y < h; ++y) {
        const uint16_t* in = &buffer[static_cast<size_t>(y) * w * 3];
        // Turns the picture upside down: input row 0 goes to row 1199 of the plane.
        const size_t row = static_cast<size_t>(h - 1 - y) * w;
        for (int x = 0; x < w; ++x)
          for (int c = 0; c < 3; ++c) {
            const double s = in[x * 3 + c] / 65535.0;
            const double light = kIrradianceRange * s * s * options.brightness;
            // Light of 1.0 or more takes the last entry, so toneEncode needs kLinearSize entries.
            const int index = static_cast<int>(std::min(light * StitchTables::kLinearSize, StitchTables::kLinearSize - 1.0));
            // The table holds bytes in units of 1/256, and 128 rounds them: 25500 gives 100, where
            // plain cutting would give 99. Render channel 0, red, goes to the third plane.
            planes[static_cast<size_t>(2 - c) * w * h + row + x] = static_cast<uint8_t>((toneEncode[index] + 128) >> 8);
          }
      }
    }
  };
  RunWorkers(options.threads, worker);
  return true;
}

// Parses into a local truth and hands it over only at the end, so a broken file leaves *truth as
// it was. Without a null check by the caller it can also run with no error string.
bool ReadSyntheticTruth(const std::string& path, SyntheticTruth* truth, std::string* error) {
  std::ifstream f(path);
  if (!f) {
    if (error) *error = "cannot read " + path;
    return false;
  }
  SyntheticTruth t;
  // Lenses the file does not mention keep a default geometry.
  t.lenses.assign(kOriLensCount, SyntheticLensGeometry());
  t.recorded.assign(kOriLensCount, SyntheticLensGeometry());
  std::string text;
  bool versionSeen = false;
  int lineNumber = 0;
  while (std::getline(f, text)) {
    ++lineNumber;
    if (text.empty() || text[0] == '#') continue;
    std::istringstream in(text);
    std::string key;
    in >> key;
    // Stays true for a key that no branch knows, so unknown lines are skipped and not refused.
    bool ok = true;
    if (key == "synthetic-capture") {
      int version = 0;
      ok = static_cast<bool>(in >> version) && version == 1;
      // Makes the version line compulsory, though it may stand anywhere in the file.
      versionSeen = ok;
    } else if (key == "scene") {
      std::string name;
      in >> name;
      ok = name == "sphere" || name == "room";
      t.scene = name == "room" ? SyntheticSceneKind::kRoom : SyntheticSceneKind::kSphere;
    } else if (key == "room") {
      ok = static_cast<bool>(in >> t.room.min[0] >> t.room.min[1] >> t.room.min[2] >> t.room.max[0] >> t.room.max[1] >>
                             t.room.max[2]);
    } else if (key == "camera-tilt") {
      ok = static_cast<bool>(in >> t.cameraTilt[0] >> t.cameraTilt[1]);
    } else if (key == "seed") {
      ok = static_cast<bool>(in >> t.seed);
    } else if (key == "texture") {
      // Takes the rest of the line after the blanks, because a texture path may contain spaces.
      std::getline(in >> std::ws, t.texture);
    } else if (key == "neutral-grey") {
      int on = 0;
      ok = static_cast<bool>(in >> on);
      t.neutralGrey = on != 0;
    } else if (key == "bright-area") {
      SyntheticBrightArea& a = t.brightArea;
      ok = static_cast<bool>(in >> a.lonMin >> a.lonMax >> a.polarMin >> a.polarMax >> a.gain);
    } else if (key == "exposures") {
      ok = static_cast<bool>(in >> t.exposures >> t.middleExposure);
    } else if (key == "exposure-scale") {
      int e = -1;
      double v = 0;
      // The index is checked before it is used, so a wrong line cannot write outside the six
      // scales.
      ok = static_cast<bool>(in >> e >> v) && e >= 0 && e < 6;
      if (ok) t.exposureScale[e] = v;
    } else if (key == "truth-image") {
      // The name is empty when the truth image was written by the caller
      // (RenderedCapture keeps none): then only the size follows.
      std::vector<std::string> words;
      for (std::string word; in >> word;) words.push_back(word);
      // A line with only "2048 1024" gets an empty name put in front, so both forms continue as
      // three words; any other count is a bad line.
      if (words.size() == 2) words.insert(words.begin(), std::string());
      std::istringstream size(words.size() == 3 ? words[1] + ' ' + words[2] : std::string());
      ok = words.size() == 3 && static_cast<bool>(size >> t.truthWidth >> t.truthHeight);
      if (ok) t.truthImage = words[0];
    } else if (key == "lens" || key == "recorded") {
      int k = -1;
      SyntheticLensGeometry g;
      ok = static_cast<bool>(in >> k >> g.positionYaw >> g.positionPolar >> g.positionRadius >> g.yaw >> g.polar >>
                             g.tilt >> g.centreX >> g.centreY >> g.focal) &&
           k >= 0 && k < kOriLensCount;
      // The two kinds of line have the same layout and differ only in the list they fill.
      if (ok) (key == "lens" ? t.lenses : t.recorded)[k] = g;
    }
    if (!ok) {
      if (error) *error = path + ":" + std::to_string(lineNumber) + ": bad line";
      return false;
    }
  }
  if (!versionSeen) {
    if (error) *error = path + ": not a synthetic capture truth file";
    return false;
  }
  *truth = std::move(t);
  return true;
}

}  // namespace testsupport
