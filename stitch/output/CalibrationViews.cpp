// The LiDAR calibration run: the five red disc targets found in the
// panorama, the boards that carry them found in each half of the sweep, the
// operator's view images and the fit.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/ReplacingFile.h"
#include "stitch/core/StitchContext.h"
#include "stitch/core/StitchStatus.h"
#include "stitch/core/TrigTables.h"
#include "stitch/output/CalibrationRecords.h"
#include "stitch/output/DepthModule.h"
#include "stitch/output/DepthRaster.h"
#include "stitch/output/JpegCodec.h"

namespace {

using trig::kPi;
using trig::kTwoPi;

constexpr int kMinRunRows = 60;
constexpr int kPoleMarginRows = 512;
constexpr int kMaxRunsPerColumn = 10;
constexpr int kTargetWindowReach = 256;  // the 513 x 513 window around a coarse target
constexpr double kRadiusPerSpan = 0.04716981132075471;
constexpr int kCrossReach = 9;  // a 19-pixel cross
constexpr int kViewCentre = kViewSide / 2;
// One grey level covers 20 codes: code 61436 gives 2000 / 20 = 100, and white is reached at 59436
// + 255 x 20 = 64536.
constexpr int kDepthViewBlack = 59436;  // raster code shown as black (about 3 m)

constexpr unsigned char kWhite[3] = {255, 255, 255};
constexpr unsigned char kYellow[3] = {0, 255, 255};
constexpr unsigned char kMagenta[3] = {255, 0, 255};

// Only the standard edition's branch of WriteViewOutputs calls this, hence the attribute.
[[maybe_unused]] void ReportStage(int stage) { StitchStatus::Instance()->WriteStatusByte(kStatusStage, stage); }

// Brings an angle into the turn that starts at low. fmod keeps the sign of its first argument, so
// a negative remainder needs one more turn: Wrap(-3 pi / 2, -pi) has remainder -pi / 2, which
// becomes 3 pi / 2 and ends as pi / 2.
double Wrap(double a, double low) {
  const double w = std::fmod(a - low, kTwoPi);
  return (w < 0 ? w + kTwoPi : w) + low;
}

void SetPixel(unsigned char* view, int x, int y, const unsigned char* colour) {
  if (x < 0 || y < 0 || x >= kViewSide || y >= kViewSide) return;
  std::memcpy(view + (static_cast<size_t>(y) * kViewSide + x) * 3, colour, 3);
}

void DrawCross(unsigned char* view, int x, int y, int reach, const unsigned char* colour) {
  for (int d = -reach; d <= reach; ++d) {
    SetPixel(view, x + d, y, colour);
    SetPixel(view, x, y + d, colour);
  }
}

// The colour differences that describe a target's red.
struct RedTone {
  double rg = 0, rb = 0, gb = 0;
  // Compares differences between channels, so a pixel that is lighter or darker by the same amount
  // in all three still matches. With means 150, 155 and 5, a pixel of blue 60, green 70 and red
  // 190 gives 120, 130 and 10 and matches.
  bool Matches(const unsigned char* p) const {
    const int b = p[0], g = p[1], r = p[2];
    return std::fabs(r - g - rg) <= 40 && std::fabs(r - b - rb) <= 40 && std::fabs(g - b - gb) <= 20;
  }
};

// The panorama picture of the run with its angle mapping.
struct Picture {
  const unsigned char* pixels;
  int width, height;
  double top, bottom;
  const unsigned char* At(int x, int y) const { return pixels + (static_cast<size_t>(y) * width + x) * 3; }
  double RowsPerRadian() const { return height / (bottom - top); }
  double PolarOfRow(double y) const { return top + y / RowsPerRadian(); }
  double RowOfPolar(double polar) const { return (polar - top) * RowsPerRadian(); }
};

// Finds one target around its coarse position; false when no pixel of the
// window is red or matches the red's tone.
bool LocateTarget(const Picture& pic, int x, int centre, const TargetSize& size, CalibTarget* target, double* gx,
                  double* gy, RedTone* tone) {
  // Three passes: red pixels by the fixed rule give the tone, matching pixels in the window give a
  // first centre, and matching pixels in an ellipse about it give the final one. The last pass
  // sheds red from neighbouring discs or other objects in the window. The window is cut at the
  // picture's edges and does not wrap.
  const int x0 = std::max(x - kTargetWindowReach, 0), x1 = std::min(x + kTargetWindowReach, pic.width - 1);
  const int y0 = std::max(centre - kTargetWindowReach, 0), y1 = std::min(centre + kTargetWindowReach, pic.height - 1);
  double rg = 0, rb = 0, gb = 0;
  long reds = 0;
  for (int y = y0; y <= y1; ++y)
    for (int i = x0; i <= x1; ++i) {
      const unsigned char* p = pic.At(i, y);
      if (!IsTargetRed(p)) continue;
      rg += p[2] - p[1];
      rb += p[2] - p[0];
      gb += p[1] - p[0];
      ++reds;
    }
  if (reds == 0) return false;
  *tone = RedTone{rg / reds, rb / reds, gb / reds};
  double sx = 0, sy = 0;
  long matches = 0;
  for (int y = y0; y <= y1; ++y)
    for (int i = x0; i <= x1; ++i)
      if (tone->Matches(pic.At(i, y))) {
        sx += i;
        sy += y;
        ++matches;
      }
  if (matches == 0) return false;
  const int ex = static_cast<int>(sx / matches + 0.5), ey = static_cast<int>(sy / matches + 0.5);
  const double latitude = pic.PolarOfRow(centre) - kPi / 2;
  const double cos2 = std::cos(latitude) * std::cos(latitude);
  // Columns per radian are width / 2 pi. With radius 0.02 and a picture 8192 wide and 4096 high
  // over pi, rx is 26.6 rounded to 27; at latitude 0.5 cos2 is 0.77 and ry is 20. The lower bound
  // of 1 keeps the divisions below defined.
  const int rx = std::max(static_cast<int>(size.radius * 1.02 * pic.width / kTwoPi + 0.5), 1);
  const int ry = std::max(static_cast<int>(size.radius * cos2 * 1.02 * pic.RowsPerRadian() + 0.5), 1);
  sx = sy = 0;
  matches = 0;
  for (int y = std::max(ey - ry, 0); y <= std::min(ey + ry, pic.height - 1); ++y)
    for (int i = std::max(ex - rx, 0); i <= std::min(ex + rx, pic.width - 1); ++i) {
      const double u = static_cast<double>(i - ex) / rx, v = static_cast<double>(y - ey) / ry;
      if (u * u + v * v <= 1 && tone->Matches(pic.At(i, y))) {
        sx += i;
        sy += y;
        ++matches;
      }
    }
  // The first centre can fall between separate patches of red, leaving the ellipse without a
  // match.
  if (matches == 0) return false;
  *gx = sx / matches;
  *gy = sy / matches;
  // Longitude falls as the column grows: the last column is -pi.
  target->longitude = kTwoPi * (pic.width - 1 - *gx) / pic.width - kPi;
  target->polar = pic.PolarOfRow(*gy);
  return true;
}

// The crop of a target: the panorama around it with the target's matching
// pixels inside the ellipse darkened and a white cross at its centre.
void CutCrop(const Picture& pic, int ox, int oy, double gx, double gy, const TargetSize& size, const RedTone& tone,
             unsigned char* view) {
  const double cos2 = size.radius > 0 ? size.reduced / size.radius : 1;
  const int ex = static_cast<int>(gx + 0.5), ey = static_cast<int>(gy + 0.5);
  const int rx = std::max(static_cast<int>(size.radius * 1.02 * pic.width / kTwoPi + 0.5), 1);
  const int ry = std::max(static_cast<int>(size.radius * cos2 * 1.02 * pic.RowsPerRadian() + 0.5), 1);
  for (int y = 0; y < kViewSide; ++y)
    for (int x = 0; x < kViewSide; ++x) {
      // Columns go round the seam, while rows repeat the edge row. The second modulo is for a
      // negative sum: -5 in a width of 8192 gives 8187. The ellipse test below uses the unwrapped
      // column, so it holds across the seam too.
      const int px = ((ox + x) % pic.width + pic.width) % pic.width;
      const int py = std::min(std::max(oy + y, 0), pic.height - 1);
      const unsigned char* p = pic.At(px, py);
      unsigned char* out = view + (static_cast<size_t>(y) * kViewSide + x) * 3;
      std::memcpy(out, p, 3);
      const double u = static_cast<double>(ox + x - ex) / rx, v = static_cast<double>(oy + y - ey) / ry;
      if (u * u + v * v <= 1 && tone.Matches(p))
        for (int c = 0; c < 3; ++c) out[c] = static_cast<unsigned char>(out[c] / 2);
    }
  DrawCross(view, kViewCentre, kViewCentre, kCrossReach, kWhite);
}

std::string ViewName(int half, int k) {
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, "_%d_%d.jpg", half, k);
  return DepthModule::OutputBase() + suffix;
}

// Horizontal distance of a point from the camera's axis, in metres.
double HorizontalDistance(const DepthPoint& p) { return p.range * std::sin(p.polar); }

// Truncates and clamps to the 4096 bins of the near-limit histogram; the last bin gathers
// everything from 4.095 m on.
int Millimetres(double d) { return std::min(std::max(static_cast<int>(d * 1000), 0), 4095); }

// scale is the ratio of the longitude half-axis to the polar one, so the polar half-axis is radius
// / scale. The longitude difference is not wrapped; this relies on targets near longitude 0, where
// the picture's middle ninth of columns lies.
bool InsideEllipse(const DepthPoint& p, double c, double polar, double radius, double scale) {
  const double v = (p.polar - polar) * scale, u = p.longitude - c;
  return v * v + u * u < radius * radius;
}

}  // namespace

bool FindTargetColumn(const unsigned char* picture, int width, int height, int* column, int centres[kCalibTargets]) {
  const int first = static_cast<int>(4.0 * width / 9 + 0.5), last = static_cast<int>(5.0 * width / 9 + 0.5);
  long bestTotal = -1;
  // At least 7 entries, so that rows y - 3 to y + 3 exist even for a shorter picture; the spare
  // ones stay 0.
  std::vector<unsigned char> red(static_cast<size_t>(std::max(height, 7)), 0);
  for (int x = std::max(first, 0); x <= std::min(last, width - 1); ++x) {
    for (int y = 0; y < height; ++y) red[static_cast<size_t>(y)] = IsTargetRed(picture + (static_cast<size_t>(y) * width + x) * 3);
    int starts[kMaxRunsPerColumn], ends[kMaxRunsPerColumn], runs = 0;
    long total = 0;
    int start = -1;
    bool tooMany = false;
    const int lastRow = std::max(height, 7) - 4;
    for (int y = 3; y <= lastRow; ++y) {
      if (!red[static_cast<size_t>(y)]) continue;
      // A run opens below three rows without red and closes above three such rows, so gaps of one
      // or two rows do not split it: red in 600 to 640 and 643 to 700 is one run of 101 rows.
      if (!red[static_cast<size_t>(y - 3)] && !red[static_cast<size_t>(y - 2)] && !red[static_cast<size_t>(y - 1)])
        start = y;
      if (!red[static_cast<size_t>(y + 1)] && !red[static_cast<size_t>(y + 2)] && !red[static_cast<size_t>(y + 3)] &&
          start >= 0) {
        const int end = y;
        if (end + 1 - start >= kMinRunRows && start + end >= 2 * kPoleMarginRows &&
            (start + end) / 2 < height - kPoleMarginRows) {
          if (runs == kMaxRunsPerColumn) {
            tooMany = true;
          } else {
            starts[runs] = start;
            ends[runs] = end;
            ++runs;
            total += end + 1 - start;
          }
        }
        start = -1;
      }
    }
    // A tie keeps the column further left. The outputs are set only by a column that passes, so
    // they are untouched when the result is false.
    if (tooMany || runs != kCalibTargets || total <= bestTotal) continue;
    bestTotal = total;
    *column = x;
    for (int k = 0; k < kCalibTargets; ++k) centres[k] = (starts[k] + ends[k]) / 2;
  }
  return bestTotal >= 0;
}

bool RenderViews(CalibTarget targets[kCalibTargets], TargetSize sizes[kCalibTargets], CalibrationCrops& crops) {
  const StitchContext* context = StitchContext::Existing();
  if (!context) return false;
  int result = 0;
  const std::unique_ptr<PanoramaColours> colours =
      ReadContainerColours(context->outputPath.c_str(), nullptr, false, 0, 90, &result);
  if (!colours || result < 0 || colours->width < 14) return false;
  const Picture pic{colours->pixels.get(), colours->width, colours->height, colours->polarTop, colours->polarBottom};
  crops.width = pic.width;
  crops.height = pic.height;
  crops.polarTop = pic.top;
  crops.polarBottom = pic.bottom;

  int x = 0, centres[kCalibTargets];
  if (!FindTargetColumn(pic.pixels, pic.width, pic.height, &x, centres)) return false;
  const double span = pic.PolarOfRow(centres[4]) - pic.PolarOfRow(centres[0]);
  const double radius = std::tan(span / 2) * kRadiusPerSpan;
  for (int k = 0; k < kCalibTargets; ++k) {
    // A disc on an upright board spans the same longitude at any height, but its polar extent
    // shrinks with cos^2 of the latitude: a radius of 0.0323 at latitude 0.5 gives 0.0323 x 0.77 =
    // 0.0249.
    const double latitude = pic.PolarOfRow(centres[k]) - kPi / 2;
    sizes[k] = TargetSize{radius, radius * std::cos(latitude) * std::cos(latitude)};
  }
  for (int k = 0; k < kCalibTargets; ++k) {
    double gx = 0, gy = 0;
    RedTone tone;
    if (!LocateTarget(pic, x, centres[k], sizes[k], &targets[k], &gx, &gy, &tone)) return false;
    crops.originX[k] = static_cast<int>(gx + 0.5) - kViewCentre;
    crops.originY[k] = static_cast<int>(gy + 0.5) - kViewCentre;
    CutCrop(pic, crops.originX[k], crops.originY[k], gx, gy, sizes[k], tone, crops.View(k));
  }
  return true;
}

bool WriteViewJpgFile(const char* path, const unsigned char* view) {
  JpgStream jpeg;
  // Encoding comes first so that a failure there creates no file.
  if (!path || !EncodeJpgPixels(jpeg, view, kViewSide, kViewSide, 1, 99)) return false;
  ReplacingFile file(path);
  return file.Create() && file.Write(jpeg.data.get(), jpeg.size) && file.Commit();
}

// Measures the boards in one half of the sweep and queues a depth view of each. mesh_ must already
// hold that half's mesh. targets is read as the place to search, and each entry is replaced by the
// board's direction as the LiDAR saw it; a board that is not found keeps its entry and measure,
// and the loop goes on to the next.
bool DepthModule::WriteViewDepthJpgs(int half, TargetMeasure measures[kCalibTargets],
                                     CalibTarget targets[kCalibTargets], const TargetSize sizes[kCalibTargets]) {
  int W, H;
  ContextPanoramaSize(&W, &H);
  std::vector<uint16_t> raster;
  try {
    raster.resize(static_cast<size_t>(W) * H);
  } catch (const std::bad_alloc&) {
    return false;
  }
  RasterizeMeshDepth(mesh_, raster.data(), W, H);

  // This is 24 steps of the search grid below (pi / 512): trial centres move up to 16 steps, which
  // leaves 8, about 0.049 rad, for the ellipse around them.
  const double near = 3 * kPi / 64;
  std::vector<const DepthPoint*> lists[kCalibTargets];
  for (auto& list : lists) list.reserve(10000);
  for (const DepthPoint& p : points_) {
    if (p.flags & (kDepthInvalid | kDepthIsolated | kDepthOccluded)) continue;
    if (((p.flags & kDepthBackHalf) != 0) != (half == 1)) continue;
    for (int k = 0; k < kCalibTargets; ++k)
      if (std::fabs(Wrap(p.longitude - targets[k].longitude, -kPi)) <= near &&
          std::fabs(p.polar - targets[k].polar) <= near)
        lists[k].push_back(&p);
  }

  // Near limit: the board is the nearest thing around the middle target.
  double nearLimit = 0.149;
  {
    std::vector<int> histogram(4096, 0);
    for (const DepthPoint* p : lists[2]) ++histogram[static_cast<size_t>(Millimetres(HorizontalDistance(*p)))];
    // The limit lies 0.15 m beyond the nearest hundredth of the points: with 2000 points the 20th,
    // say in bin 1500, gives 1.65 m. Under 50 points wanted is 0, and bin 0 gives 0.15 m at once.
    const int wanted = static_cast<int>(0.01 * lists[2].size() + 0.5);
    int count = 0;
    for (int bin = 0; bin < 4096; ++bin) {
      count += histogram[static_cast<size_t>(bin)];
      if (count >= wanted) {
        nearLimit = 0.15 + bin * 0.001;
        break;
      }
    }
  }

  const unsigned char* own = half == 0 ? kYellow : kMagenta;
  const unsigned char* other = half == 0 ? kMagenta : kYellow;
  const double e = kPi / 512;
  bool allFound = true;
  std::vector<int> millimetres;
  for (int k = 0; k < kCalibTargets; ++k) {
    const double A = sizes[k].radius, reduced = sizes[k].reduced;
    const double scale = (A - e) / (reduced - e);
    const std::vector<const DepthPoint*>& list = lists[k];
    // The board: the ellipse position whose nearest surface holds most points.
    int bestScore = 0;
    double bc = 0, bp = 0, m = 0;
    for (int i = -16; i <= 16; ++i)
      for (int j = -16; j <= 16; ++j) {
        const double p = targets[k].polar + i * e, c = targets[k].longitude + j * e;
        millimetres.clear();
        for (const DepthPoint* q : list)
          if (InsideEllipse(*q, c, p, A - e, scale)) millimetres.push_back(Millimetres(HorizontalDistance(*q)));
        if (millimetres.empty()) continue;
        const size_t middle = (millimetres.size() + 1) / 2 - 1;
        std::nth_element(millimetres.begin(), millimetres.begin() + static_cast<std::ptrdiff_t>(middle),
                         millimetres.end());
        const double median = millimetres[middle] * 0.001;
        // Drops positions where at least half of the points lie at or beyond the near limit.
        if (!(median < nearLimit)) continue;
        int score = 0;
        for (const DepthPoint* q : list)
          if (InsideEllipse(*q, c, p, A - e, scale) && std::fabs(HorizontalDistance(*q) - median) < 0.01) ++score;
        if (score > bestScore) {
          bestScore = score;
          bc = c;
          bp = p;
          m = median;
        }
      }
    // The small trial ellipse can shift without losing points, so the centre is taken again as the
    // mean of the points in an ellipse three steps larger, within 4 cm of the board's distance.
    const double R = A + 3 * e, wide = R / (reduced + 3 * e);
    double sumLon = 0, sumPolar = 0;
    int n = 0;
    for (const DepthPoint* q : list)
      if (InsideEllipse(*q, bc, bp, R, wide) && std::fabs(HorizontalDistance(*q) - m) <= 0.04) {
        sumLon += q->longitude;
        sumPolar += q->polar;
        ++n;
      }
    if (bestScore == 0 || n == 0) {
      allFound = false;
      continue;
    }
    const double mc = sumLon / n, mp = sumPolar / n;
    auto onBoard = [&](const DepthPoint& q) {
      return InsideEllipse(q, mc, mp, R, wide) && std::fabs(HorizontalDistance(q) - m) <= 0.05;
    };
    double motor = 0, sweep = 0, distance = 0, lon = 0, polar = 0;
    int samples = 0;
    for (const DepthPoint* q : list) {
      if (!onBoard(*q)) continue;
      // A mean goes wrong if samples fall on both sides of the wrap: 0.01 and 6.27 would average
      // to 3.14. The front half therefore breaks at pi and the back half at 0, and longitude is
      // unrolled around the target.
      motor += Wrap(q->motorAngle, half == 0 ? -kPi : 0);
      sweep += Wrap(q->sweepAngle, -kPi / 2);
      distance += q->distance * 0.001;
      lon += Wrap(q->longitude, targets[k].longitude - kPi);
      polar += q->polar;
      ++samples;
    }
    if (samples == 0) {
      allFound = false;
      continue;
    }
    measures[k] = TargetMeasure{motor / samples, sweep / samples, distance / samples};
    // Must follow the sums, which unroll longitude around the old target; the view below is
    // centred on the new direction.
    targets[k] = CalibTarget{Wrap(lon / samples, -kPi), polar / samples};

    // The depth view around the board.
    std::vector<unsigned char> view(kViewBytes);
    const int cx = W - 1 - static_cast<int>((targets[k].longitude + kPi) * W / kTwoPi + 0.5);
    const int cy = static_cast<int>(targets[k].polar * H / kPi + 0.5);
    // Keeps the crop inside the raster, so near an edge the cross is drawn away from the view's
    // centre.
    const int ox = std::min(std::max(cx - kViewCentre, 0), std::max(W - kViewSide, 0));
    const int oy = std::min(std::max(cy - kViewCentre, 0), std::max(H - kViewSide, 0));
    for (int y = 0; y < kViewSide; ++y)
      for (int x = 0; x < kViewSide; ++x) {
        const int rx = std::min(ox + x, W - 1), ry = std::min(oy + y, H - 1);
        const int grey = std::min(std::max((raster[static_cast<size_t>(ry) * W + rx] - kDepthViewBlack) / 20, 0), 255);
        std::memset(&view[(static_cast<size_t>(y) * kViewSide + x) * 3], grey, 3);
      }
    DrawCross(view.data(), cx - ox, cy - oy, kCrossReach, own);
    for (const DepthPoint* q : list) {
      const int px = W - 1 - static_cast<int>((q->longitude + kPi) * W / kTwoPi + 0.5) - ox;
      const int py = static_cast<int>(q->polar * H / kPi + 0.5) - oy;
      if (px < 1 || py < 1 || px > kViewSide - 2 || py > kViewSide - 2) continue;
      DrawCross(view.data(), px, py, 1, onBoard(*q) ? other : own);
    }
    pendingViews_.emplace_back(ViewName(half + 1, k), std::move(view));
  }
  return allFound;
}

void DepthModule::WriteViewJpgs(const CalibTarget camera[kCalibTargets], const CalibTarget front[kCalibTargets],
                                const CalibTarget back[kCalibTargets], CalibrationCrops& crops) {
  for (const auto& view : pendingViews_) WriteViewJpgFile(view.first.c_str(), view.second.data());
  pendingViews_.clear();
  // Only the angle mapping is used here; with no pixels behind it, At must not be called.
  const Picture pic{nullptr, crops.width, crops.height, crops.polarTop, crops.polarBottom};
  if (pic.width <= 0 || pic.height <= 0) return;
  for (int k = 0; k < kCalibTargets; ++k) {
    // The same shift for both marks takes out their mean polar difference to the camera and leaves
    // the gap between front and back: camera 1.50, front 1.52 and back 1.56 give o = -0.04 and
    // marks at 1.48 and 1.52.
    const double o = camera[k].polar - (front[k].polar + back[k].polar) / 2;
    const CalibTarget* marks[2] = {&front[k], &back[k]};
    const unsigned char* colours[2] = {kYellow, kMagenta};
    for (int s = 0; s < 2; ++s) {
      const int x = pic.width - 1 - static_cast<int>((marks[s]->longitude + kPi) * pic.width / kTwoPi + 0.5);
      const int y = std::min(std::max(static_cast<int>(pic.RowOfPolar(marks[s]->polar + o) + 0.5), 0), pic.height - 1);
      DrawCross(crops.View(k), x - crops.originX[k], y - crops.originY[k], kCrossReach, colours[s]);
    }
    WriteViewJpgFile(ViewName(0, k).c_str(), crops.View(k));
  }
}

int DepthModule::WriteViewOutputs(const char* outputFolder, int extrinsicsSource) {
#if LUMISK_PRO_EDITION
  // The calibration reads the tiled container, which only the standard
  // edition writes.
  (void)outputFolder;
  (void)extrinsicsSource;
  return kCalibrationFailed;
#else
  CalibTarget camera[kCalibTargets], front[kCalibTargets], back[kCalibTargets];
  TargetSize sizes[kCalibTargets];
  TargetMeasure frontMeasures[kCalibTargets] = {}, backMeasures[kCalibTargets] = {};
  std::unique_ptr<CalibrationCrops> crops(new CalibrationCrops);
  if (!RenderViews(camera, sizes, *crops)) return kCalibrationFailed;
  ReportStage(24);
  // Both halves start their search at the camera's directions, and each overwrites its own copy,
  // so camera stays as it was for the fit and the marks.
  std::copy(camera, camera + kCalibTargets, front);
  std::copy(camera, camera + kCalibTargets, back);

  pendingViews_.clear();
  // WriteViewDepthJpgs draws from mesh_, which both halves share, so the front's views have to be
  // made before the back's mesh is built. A front that fails does not stop the back's pass.
  const bool frontBuilt = BuildMesh(0, false);
  ReportStage(25);
  const bool frontFound = frontBuilt && WriteViewDepthJpgs(0, frontMeasures, front, sizes);
  ReportStage(26);
  const bool backBuilt = BuildMesh(1, false);
  ReportStage(27);
  const bool backFound = backBuilt && WriteViewDepthJpgs(1, backMeasures, back, sizes);
  mesh_.Clear();
  // The queued views reach the disk only after both halves and the calibration files have
  // succeeded; otherwise they are dropped here.
  if (!frontFound || !backFound ||
      !WriteLidarConfFiles(camera, frontMeasures, front, backMeasures, back, outputFolder, extrinsicsSource)) {
    pendingViews_.clear();
    return kCalibrationFailed;
  }
  WriteViewJpgs(camera, front, back, *crops);
  ReportStage(28);
  return kDepthOutputsDone;
#endif
}
