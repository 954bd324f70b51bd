/*
 * Finds coded ring markers in a grey view and reads their codes. DetectNadirMarkers scans for
 * pixels that stand out against a surrounding ring, refines the centre with two centroid passes,
 * derives a unit radius F from bright pixels further out, and checks a dark ring before ReadCode
 * samples the sectors. Later stages take their brightness levels and radii from values measured
 * earlier, so the order is fixed. MarkerReader::At reads without a bounds check; the scan margin,
 * the clamping in Centroid and the Inside tests keep coordinates valid. Accepted centres suppress
 * later seeds close to them.
 */
#include "stitch/engine/NadirMarkers.h"

#include <algorithm>
#include <cmath>

#include "stitch/engine/ByteImage.h"

namespace {

constexpr int kScales = 12;
constexpr int kCodeSectors = 15;
constexpr int kBrightSectors = 8;
constexpr int kCodeSamples = 1024;
constexpr double kTwoPi = 6.28318530717959;

struct Offset {
  int dx, dy;
};

// Ring templates of the twelve seed scales, and the largest half-size.
struct RingTemplates {
  std::vector<Offset> rings[kScales];
  int margin = 0;

  RingTemplates() {
    for (int s = 0; s < kScales; ++s) {
      const double f = std::pow(2.0, s / 4.0);
      const double ro = 3 * 1.08 * f;
      // Scale 1 needs the wider ring: dividing by 1.13 lowers ri * ri to about 9.97, which admits
      // the offsets with d2 = 10 beside those with d2 = 13. With 1.08 it would be about 10.9 and
      // only the latter would remain.
      const double ri = 3 * f / (s == 1 ? 1.13 : 1.08);
      // Always even, so a step of 2 still passes through offset 0 and reaches both ends. The last
      // scale has ro of about 21.8, giving hs = 22, which becomes the margin.
      const int hs = 2 * static_cast<int>((ro + 2) / 2);
      const int step = s < 6 ? 1 : 2;
      for (int dy = -hs; dy <= hs; dy += step)
        for (int dx = -hs; dx <= hs; dx += step) {
          const double d2 = static_cast<double>(dx) * dx + static_cast<double>(dy) * dy;
          if (ri * ri <= d2 && d2 < ro * ro) rings[s].push_back({dx, dy});
        }
      margin = std::max(margin, hs);
    }
  }
};

// Built on the first call and shared by later ones; the language makes this initialisation happen
// once even with several threads.
const RingTemplates& Templates() {
  static const RingTemplates templates;
  return templates;
}

// Smallest angular distance between two angles, in [0, pi].
double AngleGap(double a, double b) {
  double d = std::fmod(std::fabs(a - b), kTwoPi);
  return d > kTwoPi / 2 ? kTwoPi - d : d;
}

class MarkerReader {
public:
  MarkerReader(const ByteImage& view, int threshold) : view_(view), t_(threshold) {}

  // The caller must keep x and y inside the view.
  int At(int x, int y) const { return view_.data[static_cast<size_t>(y) * view_.width + x]; }

  // A seed's first fitting ring scale, or -1; *mean is that ring's mean.
  int SeedScale(int x, int y, int v, double* mean) const {
    const RingTemplates& templates = Templates();
    for (int s = 0; s < kScales; ++s) {
      const std::vector<Offset>& ring = templates.rings[s];
      // An empty ring must not fit, because the mean divides by its size.
      bool fits = !ring.empty();
      long sum = 0;
      for (const Offset& o : ring) {
        const int p = At(x + o.dx, y + o.dy);
        // Every ring sample has to be at least t_ darker than the seed; one brighter sample rules
        // out this scale.
        if (p > v - t_) {
          fits = false;
          break;
        }
        sum += p;
      }
      if (fits) {
        *mean = static_cast<double>(sum) / static_cast<double>(ring.size());
        return s;
      }
    }
    return -1;
  }

  // True when a square of half-size margin around the point, including the extra pixel the scan
  // loops add at the upper end, lies within the view.
  bool Inside(double x, double y, double margin) const {
    return margin + 1 < x && x < (view_.width - 2) - margin && margin + 1 < y && y < (view_.height - 2) - margin;
  }

  // Mean position of the pixels of value >= level within radius r of (x, y),
  // over the rows and columns lo .. hi around it; false when there are none.
  bool Centroid(double x, double y, int x0, int x1, int y0, int y1, double r, int level, double* cx, double* cy,
                int* count, int histogram[256]) const {
    double sx = 0, sy = 0;
    int n = 0;
    x0 = std::max(x0, 0), y0 = std::max(y0, 0);
    x1 = std::min(x1, view_.width - 1), y1 = std::min(y1, view_.height - 1);
    for (int yy = y0; yy <= y1; ++yy)
      for (int xx = x0; xx <= x1; ++xx) {
        const double dx = xx - x, dy = yy - y;
        const int p = At(xx, yy);
        if (dx * dx + dy * dy < r * r && p >= level) {
          sx += xx, sy += yy, ++n;
          if (histogram) ++histogram[p];
        }
      }
    // The count is written even when no pixel qualifies, while *cx and *cy are then left
    // untouched.
    if (count) *count = n;
    if (n == 0) return false;
    *cx = sx / n, *cy = sy / n;
    return true;
  }

  // Samples the nearest pixel at a polar position; positions outside the view count as dark.
  bool Bright(double qx, double qy, double radius, double angle, int level) const {
    const int x = static_cast<int>(qx + radius * std::cos(angle) + 0.5);
    const int y = static_cast<int>(qy + radius * std::sin(angle) + 0.5);
    if (x < 0 || y < 0 || x >= view_.width || y >= view_.height) return false;
    return At(x, y) > level;
  }

private:
  const ByteImage& view_;
  int t_;
};

// The 15-bit code read around (qx, qy) at radius r, or -1 when the ring does
// not hold exactly eight bright sectors.
int ReadCode(const MarkerReader& reader, double qx, double qy, double r, int level) {
  std::vector<double> transitions;
  bool previous = reader.Bright(qx, qy, r, 0.0, level);
  // The last step, k = 1024, returns to angle 0, so a change between the final sample and the
  // first is also recorded. Each transition is placed midway between its two samples.
  for (int k = 1; k <= kCodeSamples; ++k) {
    const bool bright = reader.Bright(qx, qy, r, k * kTwoPi / kCodeSamples, level);
    if (bright != previous) transitions.push_back((k - 0.5) * kTwoPi / kCodeSamples);
    previous = bright;
  }
  const double sector = kTwoPi / kCodeSectors;
  const double phaseStep = 1.5 * kTwoPi / 360;
  double bestPhase = 0, bestClearance = -1;
  // Tries the 16 phases 0, 1.5 .. 22.5 degrees within one 24 degree sector. The 1e-9 keeps
  // rounding from adding a 17th phase that would repeat the first.
  for (int i = 0; i * phaseStep < sector - 1e-9; ++i) {
    const double phase = i * phaseStep;
    double clearance = kTwoPi;
    for (int j = 0; j < kCodeSectors; ++j)
      for (double t : transitions) clearance = std::min(clearance, AngleGap(j * sector + phase, t));
    // Keeps the phase whose worst sample lies furthest from any transition, so that the bits are
    // read near sector middles rather than on edges.
    if (clearance > bestClearance) bestClearance = clearance, bestPhase = phase;
  }
  int code = 0, bright = 0;
  for (int j = 0; j < kCodeSectors; ++j) {
    const int bit = reader.Bright(qx, qy, r, j * sector + bestPhase, level) ? 1 : 0;
    code = 2 * code + bit;
    bright += bit;
  }
  return bright == kBrightSectors ? code : -1;
}

}  // namespace

double DetectNadirMarkers(std::vector<NadirMarkerPosition>* positions, std::vector<uint16_t>* codes,
                          const ByteImage& view, int threshold, double scale) {
  const int m = Templates().margin;
  const int W = view.width, H = view.height;
  // Written as a negation so that a NaN scale is rejected too.
  if (!view.data || W <= 2 * m || H <= 2 * m || !(scale > 0)) return 0;
  const MarkerReader reader(view, threshold);
  std::vector<NadirMarkerPosition> accepted;
  double gmax = 0;

  for (int y = m; y < H - m; ++y)
    for (int x = m; x < W - m; ++x) {
      const int v = reader.At(x, y);
      if (v <= threshold) continue;
      double ringMean = 0;
      const int s = reader.SeedScale(x, y, v, &ringMean);
      if (s < 0) continue;
      const double r3 = 3 * std::pow(2.0, s / 4.0);

      // Skips seeds within 3 * gmax of an accepted centre, mostly further pixels of the same
      // marker. gmax is the largest size so far, not that of the marker compared.
      bool near = false;
      for (const NadirMarkerPosition& c : accepted) {
        const double dx = c.x - x, dy = c.y - y;
        if (dx * dx + dy * dy < 9 * gmax * gmax) near = true;
      }
      if (near) continue;

      // First centroid and the upper quartile level of the disc.
      const int t1 = static_cast<int>((v + ringMean) / 2 + 0.5);
      const int o = std::min(static_cast<int>(1.08 * r3 + 1), m);
      int histogram[256] = {};
      int n = 0;
      double cx, cy;
      if (!reader.Centroid(x, y, x - o, x + o, y - o, y + o, r3, t1, &cx, &cy, &n, histogram)) continue;
      int p75 = 0, sum = 0;
      // Walks down from the brightest level until a quarter of the disc pixels is covered: with n
      // = 30 it stops at the level of the 7th brightest.
      for (int level = 255; level >= 0; --level) {
        sum += histogram[level];
        if (sum >= n / 4) {
          p75 = level;
          break;
        }
      }
      const double u = 4.08 * r3;
      if (!reader.Inside(cx, cy, u)) continue;

      // Marker centre.
      const int t2 = static_cast<int>((p75 + ringMean) / 2 + 0.5);
      // The second pass starts from the first centroid and uses the quartile level, so the result
      // depends less on which pixel was the seed.
      double qx, qy;
      if (!reader.Centroid(cx, cy, static_cast<int>(cx - o), static_cast<int>(cx + o + 1), static_cast<int>(cy - o),
                           static_cast<int>(cy + o + 1), r3, t2, &qx, &qy, nullptr, nullptr))
        continue;
      if (!reader.Inside(qx, qy, u)) continue;

      // Unit radius from the first bright pixels beyond the disc.
      std::vector<int> bins(32768, 0);
      // Histogram of squared distance in sixteenths, from the disc edge r3 out to u. Pixels beyond
      // about 45.25 share the last bin, which keeps the index in range.
      for (int yy = static_cast<int>(qy - u); yy <= static_cast<int>(qy + u + 1); ++yy)
        for (int xx = static_cast<int>(qx - u); xx <= static_cast<int>(qx + u + 1); ++xx) {
          const double dx = xx - qx, dy = yy - qy, d2 = dx * dx + dy * dy;
          if (r3 * r3 <= d2 && d2 < u * u && reader.At(xx, yy) >= t2)
            ++bins[std::min(static_cast<int>(16 * d2 + 0.5), 32767)];
        }
      // Asking for a number of bright pixels that grows with the radius keeps a few stray ones
      // from setting the size.
      const int wanted = static_cast<int>(4.3 * r3 + 0.5);
      int bin = -1;
      for (int b = 0, count = 0; b < 32768; ++b) {
        count += bins[b];
        if (count >= wanted) {
          bin = b;
          break;
        }
      }
      if (bin < 0) continue;
      // The radius found is taken as 6.5 F. Bin 6084 gives sqrt(380.25) = 19.5, so F = 3, the dark
      // ring spans 12 to 15 pixels and the code is read at 24.9.
      const double F = std::sqrt(bin / 16.0) / 6.5;
      const double G = 10.2 * F;
      // G exceeds both 5 F and 8.3 F, so this one test covers the dark ring scan and the code
      // samples.
      if (!reader.Inside(qx, qy, G)) continue;

      // Dark ring between 4 F and 5 F.
      bool dark = true;
      long darkSum = 0;
      int darkCount = 0;
      // The break below leaves only the inner loop; testing dark here ends the outer one.
      for (int yy = static_cast<int>(qy - 5 * F); dark && yy <= static_cast<int>(qy + 5 * F + 1); ++yy)
        for (int xx = static_cast<int>(qx - 5 * F); xx <= static_cast<int>(qx + 5 * F + 1); ++xx) {
          const double dx = xx - qx, dy = yy - qy, d2 = dx * dx + dy * dy;
          if (d2 < 16 * F * F || d2 >= 25 * F * F) continue;
          const int p = reader.At(xx, yy);
          if (p > t2) {
            dark = false;
            break;
          }
          darkSum += p, ++darkCount;
        }
      if (!dark || darkCount == 0) continue;
      const double D = static_cast<double>(darkSum) / darkCount;

      // The sector level lies midway between the disc's quartile and this marker's own dark ring.
      const int t3 = static_cast<int>((p75 + D) / 2 + 0.5);
      const int code = ReadCode(reader, qx, qy, 8.3 * F, t3);
      if (code < 0) continue;

      // Kept in view pixels for the distance test above, whereas the output positions are centred
      // and scaled.
      accepted.push_back({qx, qy});
      if (G >= gmax) gmax = G;
      positions->push_back({(qx - W / 2.0) / scale, (qy - H / 2.0) / scale});
      codes->push_back(static_cast<uint16_t>(code));
    }
  return gmax / scale;
}
