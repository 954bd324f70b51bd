/*
 * Turns corners of a level's smoothed image into keypoints. ComputeOrientation averages the
 * gradients around a corner and passes their angle to Describe, which resamples a patch turned by
 * that angle, derives both descriptor and signature from it and appends the result to the caller's
 * list. Either step returns without appending when the corner or patch lies too near the border.
 * The weight tables are filled in the constructor and only read afterwards.
 */
#include "libs/zentrava/KeypointDescriber.h"

#include <cmath>

#include "libs/zentrava/LevelImage.h"

namespace zentrava {

namespace {

constexpr double kPi = trig::kPi;
constexpr double kTwoPi = trig::kTwoPi;
constexpr double kMaxOrientation = 6.28318530617959;  // 2 pi - 1e-9
constexpr double kClip1 = 0.2;
constexpr double kClip2 = 0.25;
constexpr double kDescriptorScale = 32768.0;

// The weights are divided by their sum, so they add up to 1. exp(-falloff d²) has sigma = sqrt(1 /
// (2 falloff)): 2.5 samples for 0.08, 8 for 0.0078125.
template <int N>
void GaussianWeights(double (&weights)[N][N], double falloff, double centre) {
  double sum = 0;
  for (int i = 0; i < N; ++i)
    for (int j = 0; j < N; ++j) {
      weights[i][j] = std::exp(-falloff * ((i - centre) * (i - centre) + (j - centre) * (j - centre)));
      sum += weights[i][j];
    }
  for (auto& row : weights)
    for (double& v : row) v /= sum;
}

// Normalises to unit length and limits every value to at most `clip`.
void NormaliseAndClip(double* values, int n, double clip) {
  double sum = 0;
  for (int i = 0; i < n; ++i) sum += values[i] * values[i];
  // The 1e-9 keeps the divisor above zero for a patch without gradients, whose values then stay 0.
  const double norm = std::sqrt(1e-9 + sum);
  for (int i = 0; i < n; ++i) values[i] = std::fmin(values[i] / norm, clip);
}

// Starts the read of the table entry Atan2FromTable(x, y) interpolates from
// (nothing for the cases that take no table entry).
void PrefetchAtan2(const double* atanTable, double x, double y) {
  if (!(std::fabs(x) >= 1e-10)) return;
  const double r = y / x;
  if (!(std::fabs(r) < 1.999)) return;
  __builtin_prefetch(atanTable + trig::TruncIndex(r * 131072.0 + 262144.0));
}

}  // namespace

double Atan2FromTable(const TrigTables& tables, double x, double y) {
  // A nearly vertical vector skips the division and gets pi / 2 or 3 pi / 2; the zero vector, with
  // y > 0 false, gets 3 pi / 2.
  if (std::fabs(x) < 1e-10) return y > 0 ? 1.5707963267949 : 4.71238898038469;
  double a = tables.AtanRatio(y / x);
  // The ratio is the same for opposite vectors, so the left half-plane is turned by pi. The floor
  // then wraps into one turn: (1, -1) gives -pi / 4, then 7 pi / 4.
  if (x < 0) a += kPi;
  return a - std::floor(a / kTwoPi) * kTwoPi;
}

Point2 PatchSamplePosition(const Point2& centre, int k, int j, double s, const AngleSinCos& angle) {
  // 8.5 is the middle of 0 .. 17, so with s = 2 the samples run from -17 to 17 pixels and none
  // falls on the centre itself.
  return centre + Point2((k - 8.5) * s, (j - 8.5) * s).Rotated(angle);
}

KeypointDescriber::KeypointDescriber(const TrigTables* tables, const LevelImage* smoothed,
                                     std::vector<std::unique_ptr<LensKeypoint>>* keypoints, double coordScale)
    : tables_(tables), smoothed_(smoothed), keypoints_(keypoints), coordScale_(coordScale) {
  GaussianWeights(weights11_, 0.08, 5.0);
  GaussianWeights(weights16_, 0.0078125, 7.5);
}

void KeypointDescriber::ComputeOrientation(int x, int y, double ox, double oy) {
  const LevelImage& S = *smoothed_;
  const int w = S.width, h = S.height;
  // The gradients reach 12 pixels from the corner, within this margin; a turned patch can reach 17
  // sqrt(2), about 24, so Describe makes its own test.
  if (x < 18 || x >= w - 18 || y < 18 || y >= h - 18) return;
  double sx = 0, sy = 0, sw = 0;
  for (int i = 0; i <= 10; ++i) {
    const int r = y - 10 + 2 * i;
    for (int j = 0; j <= 10; ++j) {
      const int c = x - 10 + 2 * j;
      const double gx = S.At(c + 2, r) - S.At(c - 2, r);
      const double gy = S.At(c, r + 2) - S.At(c, r - 2);
      sx += weights11_[i][j] * gx;
      sy += weights11_[i][j] * gy;
      sw += weights11_[i][j];
    }
  }
  Describe(x + ox, y + oy, Atan2FromTable(*tables_, sx / sw, sy / sw), 2.0);
}

void KeypointDescriber::Describe(double px, double py, double theta, double s) {
  const LevelImage& S = *smoothed_;
  const int w = S.width, h = S.height;
  const Point2 centre(px, py);
  const AngleSinCos angle(theta);
  // Strictly below w - 1 and h - 1, so that the interpolation's right and lower neighbours, ix + 1
  // and iy + 1, still exist.
  auto inside = [&](const Point2& p) { return p.x > 0 && p.x < w - 1 && p.y > 0 && p.y < h - 1; };
  const int last = kPatch - 1;
  // The patch is a turned square and the image a rectangle, so four corners inside put every
  // sample inside.
  if (!inside(PatchSamplePosition(centre, 0, 0, s, angle)) || !inside(PatchSamplePosition(centre, last, 0, s, angle)) ||
      !inside(PatchSamplePosition(centre, 0, last, s, angle)) ||
      !inside(PatchSamplePosition(centre, last, last, s, angle)))
    return;

  double V[kPatch][kPatch];
  for (int j = 0; j < kPatch; ++j)
    for (int k = 0; k < kPatch; ++k) {
      const Point2 p = PatchSamplePosition(centre, k, j, s, angle);
      const int ix = static_cast<int>(std::floor(p.x)), iy = static_cast<int>(std::floor(p.y));
      const double fx = p.x - ix, fy = p.y - iy;
      V[j][k] = (1 - fy) * (1 - fx) * S.At(ix, iy) + (1 - fy) * fx * S.At(ix + 1, iy) +
                fy * (1 - fx) * S.At(ix, iy + 1) + fy * fx * S.At(ix + 1, iy + 1);
    }

  // The gradients' arctangent entries read ahead, all at once: those reads
  // rarely hit the cache, and started together they overlap.
  const double* atanTable = tables_->AtanTable();
  for (int j = 1; j <= 16; ++j)
    for (int k = 1; k <= 16; ++k) PrefetchAtan2(atanTable, V[j][k + 1] - V[j][k - 1], V[j + 1][k] - V[j - 1][k]);
  // Gradient histogram of 4 x 4 spatial cells of 8 orientation bins.
  double H[4][4][8] = {};
  for (int j = 1; j <= 16; ++j) {
    // Position in cells, measured from the first cell's centre at sample 1.5. For j = 1, u =
    // -0.375, rb = -1 and fr = 0.625: cell 0 takes 0.625 and the share of cell -1 is dropped
    // below.
    const double u = (j - 1 - 1.5) * 0.25;
    const int rb = static_cast<int>(std::floor(u));
    const double fr = u - rb;
    for (int k = 1; k <= 16; ++k) {
      const double gx = V[j][k + 1] - V[j][k - 1];
      const double gy = V[j + 1][k] - V[j - 1][k];
      const double m = std::sqrt(gx * gx + gy * gy) * weights16_[j - 1][k - 1];
      const double phi = std::fmin(Atan2FromTable(*tables_, gx, gy), kMaxOrientation);
      double b = phi / kTwoPi * 8;
      if (b < 1e-9) b = 1e-9;
      const int ob = static_cast<int>(std::floor(b));
      const double fo = b - ob;
      const double v = (k - 1 - 1.5) * 0.25;
      const int cb = static_cast<int>(std::floor(v));
      const double fc = v - cb;
      for (int dr = 0; dr < 2; ++dr) {
        const int row = rb + dr;
        if (row < 0 || row > 3) continue;
        const double wr = dr ? fr : 1 - fr;
        for (int dc = 0; dc < 2; ++dc) {
          const int col = cb + dc;
          if (col < 0 || col > 3) continue;
          const double wc = dc ? fc : 1 - fc;
          // Orientation is circular, unlike the rows and columns: b = 7.25 gives 0.75 to bin 7 and
          // 0.25 to bin 0.
          H[row][col][ob % 8] += m * wr * wc * (1 - fo);
          H[row][col][(ob + 1) % 8] += m * wr * wc * fo;
        }
      }
    }
  }
  double* values = &H[0][0][0];
  NormaliseAndClip(values, LensKeypoint::kDescriptorSize, kClip1);
  // Clipping shortens the vector, so it is normalised again; the cap of 0.25 bounds the stored
  // values at 0.25 x 32768 = 8192, kDescriptorMax.
  NormaliseAndClip(values, LensKeypoint::kDescriptorSize, kClip2);

  // Signature: contrasts of the normalised inner 16 x 16 samples.
  double mean = 0;
  for (int j = 1; j <= 16; ++j)
    for (int k = 1; k <= 16; ++k) mean += V[j][k];
  mean /= 256;
  double squares = 0;
  for (int j = 1; j <= 16; ++j)
    for (int k = 1; k <= 16; ++k) squares += (V[j][k] - mean) * (V[j][k] - mean);
  const double sigma = std::sqrt((1e-9 + squares) / 256);
  double quarter[2][2] = {};  // [bottom][right]
  for (int j = 1; j <= 16; ++j)
    for (int k = 1; k <= 16; ++k) quarter[j > 8][k > 8] += (V[j][k] - mean) / sigma;

  auto keypoint = std::make_unique<LensKeypoint>();
  keypoint->x = (px - (w - 1) / 2.0) / coordScale_;
  keypoint->y = (py - (h - 1) / 2.0) / coordScale_;
  // Each contrast is one half of the patch minus the other, over all 256 samples, which keeps it
  // within -1 .. 1.
  keypoint->sigH = (quarter[0][1] + quarter[1][1] - quarter[0][0] - quarter[1][0]) / 256;
  keypoint->sigV = (quarter[1][0] + quarter[1][1] - quarter[0][0] - quarter[0][1]) / 256;
  keypoint->sigD = (quarter[0][0] + quarter[1][1] - quarter[0][1] - quarter[1][0]) / 256;
  for (int i = 0; i < LensKeypoint::kDescriptorSize; ++i)
    keypoint->descriptor[i] = static_cast<uint16_t>(std::trunc(values[i] * kDescriptorScale));
  keypoints_->push_back(std::move(keypoint));
}

}  // namespace zentrava
