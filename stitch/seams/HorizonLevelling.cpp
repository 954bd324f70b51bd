// The levelling step of the mask post-processing: a grey image of the
// panorama, its straight lines, the inverse distance along horizontal lines
// and the level angles from the near-vertical ones.
#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "stitch/core/LevelRotation.h"
#include "stitch/core/StitchContext.h"
#include "stitch/core/TrigTables.h"
#include "stitch/engine/PanoCellGrid.h"
#include "stitch/seams/LineDetector.h"
#include "stitch/seams/MaskPostProcessor.h"

void LineDetector::BuildGridImage(const StitchContext& context, bool resample) {
  const int W = grid ? grid->colourImageWidth : 0;
  const int H = W / 2;
  Allocate(W + 8, H, W, static_cast<int>(H * 3.08 / trig::kPi + 0.5));
  const uint16_t* image = grid ? grid->colourImage.get() : nullptr;
  if (W < 2 || !image) return;
  const int rows = std::min(H, grid->colourImageHeight);
  const size_t w = static_cast<size_t>(W);
  const size_t stride = static_cast<size_t>(width);
  uint8_t* grey = Plane(0);
  // Green of colour-image pixel (x, y); rows past the image read as black.
  auto green = [&](int x, int y) -> double { return y < rows ? image[(y * w + x) * 3 + 1] : 0.0; };
  if (!resample) {
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < W; ++x) grey[y * stride + x] = static_cast<uint8_t>(image[(y * w + x) * 3 + 1] >> 8);
  } else {
    const double step = 2 * trig::kPi / W;
    for (int i = 0; i < H; ++i)
      for (int j = 0; j < W; ++j) {
        double lon, lat;
        ApplyLevelRotation(*tables, context, LevelWrapLongitude(j * step - trig::kPi), i * step, &lon, &lat);
        const double f = lat / step, h = (lon + trig::kPi) / step;
        const int g = std::max(0, std::min(static_cast<int>(f), H - 2));
        const int l = std::max(0, static_cast<int>(h)) % W;
        const int l1 = (l + 1) % W;
        const double a = f - g, b = h - l;
        const double top = green(l, g) + b * (green(l1, g) - green(l, g));
        const double bottom = green(l, g + 1) + b * (green(l1, g + 1) - green(l, g + 1));
        const double v = (top + a * (bottom - top)) / 256.0 + 0.5;
        // Rows beyond the clamp extrapolate; keep the byte range.
        grey[i * stride + j] = static_cast<uint8_t>(std::max(0.0, std::min(v, 255.0)));
      }
  }
  for (int y = 0; y < H; ++y) std::copy(grey + y * stride, grey + y * stride + 8, grey + y * stride + W);
}

namespace {

int AngleA(double a) { return static_cast<int>(a * 1e8 + 1000000000.5) - 1000000000; }
int AngleB(double b) { return static_cast<int>(b * 1e8 + 0.5); }

}  // namespace

void MaskPostProcessor::LevelHorizon() {
  StitchContext* context = StitchContext::Instance();
  const bool horizontalOnly = !context->levelAnglesSet && !context->depthMode;
  const bool is25 = LayoutLensCount() == 25;
  try {
    LineDetector detector(grid, horizontalOnly);
    detector.BuildGridImage(*context, is25);
    detector.DetectLines();
    if (!is25) {
      detector.FitDepthAlongLines();
      ResmoothDepthField();
    }
    if (horizontalOnly) return;
    double angles[2] = {0, 0};
    if (!detector.EstimateLevel(angles)) return;
    const TrigTables& tables = *detector.tables;
    if (is25) {
      // Compose with the levelling the grey image was resampled through.
      double lon, lat;
      ApplyLevelRotation(tables, *context, 0, 0, &lon, &lat);
      context->SetLevelAngles2(AngleA(angles[0]), AngleB(angles[1]));
      ApplyLevelRotation(tables, *context, lon, lat, &lon, &lat);
      double v[3];
      SphereToVector(tables, lon, lat, v);
      const double b = std::atan2(v[1], v[2]);
      const double a = std::atan2(-v[0], v[1] * std::sin(b) + v[2] * std::cos(b));
      context->SetLevelAngles2(AngleA(a), AngleB(b));
    } else if (context->levelAnglesSet) {
      context->SetLevelAngles2(AngleA(angles[0]), AngleB(angles[1]));
    } else {
      context->stitchTemplate.levelledAngles[0] = AngleA(angles[0]);
      context->stitchTemplate.levelledAngles[1] = AngleB(angles[1]);
    }
  } catch (const std::bad_alloc&) {
    // Levelling is an improvement only: without memory the job goes on unlevelled.
  }
}
