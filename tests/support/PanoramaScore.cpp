/*
 * Measures how closely a decoded panorama matches the synthetic scene it was stitched from. A zoom
 * level's tiles become one BGR picture, while the scene's texture, rendered once and cached, is
 * sampled in the direction each pixel shows to give a reference of the same size. Both use the
 * same row order and the same right-to-left longitude, so the scores compare them pixel by pixel,
 * weighting rows by the sines that the reference step fills in. The levelling has to be copied
 * from the job's context while that context still holds it, because the directions are computed
 * from the copy.
 */
#include "tests/support/PanoramaScore.h"

#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>

#include "stitch/core/StitchContext.h"
#include "stitch/output/PanoFileReading.h"
#include "stitch/render/RendererLevelRotation.h"
#include "stitch/engine/StitchTables.h"
#include "tests/support/SyntheticScene.h"

namespace testsupport {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Equirectangular sRGB truth of the scene (red, green, blue; column x at
// longitude 2 pi x / W - pi, row y at colatitude pi y / H).
struct Equirect {
  int width = 0, height = 0;
  std::vector<float> rgb;
  // Bilinear, longitude wrapped; blue, green, red.
  void Sample(double lon, double colat, double out[3]) const {
    // Longitude -pi gives x = 0 and +pi gives x = width, which the next line wraps back to 0.
    // Colatitude is clamped instead, as the rows do not join up across a pole.
    double x = (lon + kPi) * width / (2 * kPi), y = colat * height / kPi;
    x -= std::floor(x / width) * width;
    y = std::min(std::max(y, 0.0), height - 1.0);
    // The modulo on x1 blends the last column with column 0, so no seam shows at longitude pi.
    const int x0 = static_cast<int>(x) % width, x1 = (x0 + 1) % width;
    const int y0 = std::min(static_cast<int>(y), height - 1), y1 = std::min(y0 + 1, height - 1);
    const double fx = x - std::floor(x), fy = y - y0;
    for (int c = 0; c < 3; ++c) {
      // The image is stored red first and the output is blue first, so channel c = 0 reads offset
      // 2.
      auto v = [&](int xx, int yy) { return rgb[3 * (static_cast<size_t>(yy) * width + xx) + (2 - c)]; };
      out[c] = (1 - fy) * ((1 - fx) * v(x0, y0) + fx * v(x1, y0)) + fy * ((1 - fx) * v(x0, y1) + fx * v(x1, y1));
    }
  }
};

// What the scene's truth image depends on: the texture's seed, its neutral
// grey, the bright area, the middle exposure's level and the highlight
// compression (the image samples the texture by direction alone, so the
// scene's kind and room play no part).
struct EquirectKey {
  uint32_t seed = 0;
  bool neutralGrey = false;
  SyntheticBrightArea area;
  double scale = 0;
  bool compressHighlights = false;

  // Every field of the key has to be compared here, otherwise the cache hands back the image of a
  // different scene.
  bool operator==(const EquirectKey& o) const {
    return seed == o.seed && neutralGrey == o.neutralGrey && area.lonMin == o.area.lonMin &&
           area.lonMax == o.area.lonMax && area.polarMin == o.area.polarMin && area.polarMax == o.area.polarMax &&
           area.gain == o.area.gain && scale == o.scale && compressHighlights == o.compressHighlights;
  }
};

// The scene's truth as a 4096 x 2048 equirectangular sRGB image.
std::shared_ptr<const Equirect> RenderEquirect(const SyntheticTruth& truth, const EquirectKey& key) {
  std::shared_ptr<Equirect> scene = std::make_shared<Equirect>();
  SyntheticScene procedural = SyntheticScene::Procedural(key.seed, 8192);
  if (key.neutralGrey) procedural.MakeNeutral();
  const SyntheticBrightArea& a = key.area;
  if (a.gain > 0) procedural.SetBrightArea(SyntheticLight{a.lonMin, a.lonMax, a.polarMin, a.polarMax, {}}, a.gain);
  procedural.SetKind(truth.scene);
  procedural.SetRoom(truth.room);
  scene->width = 4096;
  scene->height = 2048;
  scene->rgb = procedural.EquirectRadiance(scene->width);
  // Turns linear radiance into sRGB on a 0 to 255 scale, kept as floats so that Sample
  // interpolates before anything is rounded. With compression, a scaled light of 1 becomes 0.5 and
  // 3 becomes 0.75, so values above white stay distinct.
  for (float& v : scene->rgb) {
    const double x = v * key.scale;
    v = static_cast<float>(LinearToSrgb(key.compressHighlights ? x / (1 + x) : x) * 255.0);
  }
  return scene;
}

// The truth image of the last scene asked for, kept for the process: a test
// scores several stitches of one capture against the same scene, and each
// image costs a full-size texture and 33 million samples.
std::shared_ptr<const Equirect> SceneEquirect(const SyntheticTruth& truth, bool compressHighlights) {
  EquirectKey key;
  key.seed = truth.seed;
  key.neutralGrey = truth.neutralGrey;
  key.area = truth.brightArea;
  key.scale = truth.exposureScale[truth.middleExposure];
  key.compressHighlights = compressHighlights;
  // The lock is held through the render as well, so a second thread asking for the same scene
  // waits and then shares the finished image.
  static std::mutex lock;
  static EquirectKey lastKey;
  static std::shared_ptr<const Equirect> last;
  const std::lock_guard<std::mutex> held(lock);
  if (!last || !(lastKey == key)) {
    // Only the cache's own reference is dropped; a caller still sampling the old image keeps it
    // alive through its shared_ptr. The key is stored after the render, so it never describes an
    // image that was not finished.
    last.reset();  // the old image's memory before the new one's
    last = RenderEquirect(truth, key);
    lastKey = key;
  }
  return last;
}

}  // namespace

void NeutraliseColourStage() {
  StitchContext& context = *StitchContext::Instance();
  StitchTables::Instance()->ApplyStoredChroma(nullptr, nullptr, 0, 0);
  for (auto& curve : context.colorModel)
    for (int i = 0; i < kColorModelCurveValues; ++i) curve[i] = static_cast<uint16_t>(std::min(65535, 256 * i));
}

// Takes plain values, so the levelling stays usable after the job's context has changed or gone.
void SceneLevelling::CopyFrom(const StitchContext& context) {
  set = context.levelAnglesSet != 0;
  sinA = context.levelSinA, cosA = context.levelCosA;
  sinB = context.levelSinB, cosB = context.levelCosB;
  compass = context.compassAngle;
}

Picture DecodePanoLevel(const PanoFileContents& pano, const std::string& path, int zoom, int scale, int* bad) {
  const TagPanoramaFileInfo& info = pano.info;
  // TurboJPEG shrinks while decoding to fit the requested t x t, so scale has to be a reduction it
  // supports, such as 1, 2, 4 or 8: a 256-pixel tile at scale 4 decodes to 64 x 64.
  const int T = info.mosaic_pixel_size, t = T / scale;
  const int W = info.level_width[zoom], H = info.level_height[zoom];
  Picture out;
  out.width = W / scale;
  out.height = H / scale;
  // Starts black, so a tile that fails leaves a black square at its place. A file that does not
  // open yields a wholly black picture and counts as one bad tile.
  out.bgr.assign(static_cast<size_t>(out.width) * out.height * 3, 0);
  FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) {
    *bad += 1;
    return out;
  }
  tjhandle handle = tjInitDecompress();
  std::vector<uint8_t> jpeg, tile(static_cast<size_t>(t) * t * 3);
  for (int r = 0; r < info.level_rows[zoom]; ++r)
    for (int c = 0; c < info.level_columns[zoom]; ++c) {
      const TagMosaicIndexInfo* e = pano.Tile(zoom, c, r);
      jpeg.resize(e ? e->size : 0);
      // The order of the tests matters: the record is checked before it is used, the seek precedes
      // the read, and only a complete read reaches the decoder. A size-0 record counts as bad too.
      if (!e || e->size == 0 || fseeko(file, static_cast<off_t>(pano.dataOffset + e->offset), SEEK_SET) != 0 ||
          std::fread(jpeg.data(), 1, jpeg.size(), file) != jpeg.size() ||
          tjDecompress2(handle, jpeg.data(), static_cast<unsigned long>(jpeg.size()), tile.data(), t, 3 * t, t,
                        TJPF_BGR, TJFLAG_ACCURATEDCT) != 0) {
        *bad += 1;
        continue;
      }
      // Tiles are laid from the right edge, so the leftmost one may stick out. With W = 1000, T =
      // 256 and scale 4, column 0 starts at x = 186 and column 3 at x = -6, where the copy below
      // skips the first six pixels of each row.
      const int x0 = (W - (c + 1) * T) / scale, y0 = r * T / scale;
      for (int i = 0; i < t && y0 + i < out.height; ++i)
        for (int k = 0; k < t; ++k)
          if (x0 + k >= 0 && x0 + k < out.width) std::copy_n(&tile[3 * (i * t + k)], 3, out.At(x0 + k, y0 + i));
    }
  tjDestroy(handle);
  std::fclose(file);
  return out;
}

std::vector<double> SceneDirections(const SceneLevelling& levelling, const TagPanoramaFileInfo& info, int width,
                                    int height, int step) {
  // A context of its own carries the levelling into the renderer's rotation, so the running job's
  // context is neither needed nor touched.
  std::unique_ptr<StitchContext> level(new StitchContext);
  level->levelAnglesSet = levelling.set ? 1 : 0;
  level->levelSinA = levelling.sinA, level->levelCosA = levelling.cosA;
  level->levelSinB = levelling.sinB, level->levelCosB = levelling.cosB;
  level->compassAngle = levelling.compass;
  // The centre of a group of step pixels: for step 4 the group 0..3 has its middle at 1.5, and for
  // step 1 the offset is 0.
  const double delta = info.pixel_scale, middle = (step - 1) / 2.0;
  const int fullWidth = info.level_width[info.max_zoom_level];
  std::vector<double> directions(2 * static_cast<size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    const double colat = info.output_min_y + (step * y + middle) * delta;
    for (int x = 0; x < width; ++x) {
      // Longitude falls as x grows. With a full width of 1024 and step 4, x = 0 lies 1021.5 pixel
      // scales above output_min_x and x = 255 lies 1.5 above it.
      const double in[2] = {info.output_min_x + (fullWidth - 1 - (step * x + middle)) * delta, colat};
      ApplyRendererLevelRotation(&directions[2 * (static_cast<size_t>(y) * width + x)], level.get(), in);
    }
  }
  return directions;
}

Picture SceneReference(const SyntheticTruth& truth, const SceneLevelling& levelling, const TagPanoramaFileInfo& info,
                       int width, int height, int step, std::vector<double>* rowWeight,
                       bool compressHighlights) {
  // The pointer is held for the whole function, because another call may replace the cached image
  // while this one still samples it.
  const std::shared_ptr<const Equirect> scenePointer = SceneEquirect(truth, compressHighlights);
  const Equirect& scene = *scenePointer;
  const std::vector<double> directions = SceneDirections(levelling, info, width, height, step);
  const double delta = info.pixel_scale, middle = (step - 1) / 2.0;
  Picture reference;
  reference.width = width;
  reference.height = height;
  reference.bgr.resize(static_cast<size_t>(width) * height * 3);
  rowWeight->assign(static_cast<size_t>(height), 0.0);
  for (int y = 0; y < height; ++y) {
    // The weight comes from the row's colatitude in the panorama, before levelling, since that
    // decides how much of the sphere a pixel covers. Negative sines just past a pole are raised to
    // 0.
    const double colat = info.output_min_y + (step * y + middle) * delta;
    (*rowWeight)[static_cast<size_t>(y)] = std::max(0.0, std::sin(colat));
    for (int x = 0; x < width; ++x) {
      const double* out = &directions[2 * (static_cast<size_t>(y) * width + x)];
      double v[3];
      scene.Sample(out[0], out[1], v);
      // Adding 0.5 rounds to nearest, and the cap keeps 255.5 and above from overflowing the byte.
      for (int c = 0; c < 3; ++c) reference.At(x, y)[c] = static_cast<uint8_t>(std::min(255.0, v[c] + 0.5));
    }
  }
  return reference;
}

namespace {

// The global per-channel tone curve from the picture's levels to the mean
// reference value of each level (the identity without toneFit).
void ToneCurve(const Picture& picture, const Picture& reference, const std::vector<double>& rowWeight, bool toneFit,
               double map[3][256]) {
  // The identity goes in first, so that a level no weighted pixel has still maps to itself.
  for (int c = 0; c < 3; ++c)
    for (int v = 0; v < 256; ++v) map[c][v] = v;
  if (!toneFit) return;
  double sum[3][256] = {}, weight[3][256] = {};
  for (int y = 0; y < picture.height; ++y)
    for (int x = 0; x < picture.width; ++x)
      for (int c = 0; c < 3; ++c) {
        // Sums are kept per channel and level. If level 100 occurs with weight 1 against reference
        // 110 and weight 0.5 against 140, it maps to (110 + 70) / 1.5 = 120.
        const int v = picture.At(x, y)[c];
        sum[c][v] += rowWeight[y] * reference.At(x, y)[c];
        weight[c][v] += rowWeight[y];
      }
  for (int c = 0; c < 3; ++c)
    for (int v = 0; v < 256; ++v)
      if (weight[c][v] > 0) map[c][v] = sum[c][v] / weight[c][v];
}

}  // namespace

// The reference must cover the picture's size and rowWeight must have an entry for each row. A
// weighted mean minimises the squared error of its level, so apart from rounding the fitted score
// is never below the raw one.
double WsPsnr(const Picture& picture, const Picture& reference, const std::vector<double>& rowWeight, bool toneFit) {
  double map[3][256];
  ToneCurve(picture, reference, rowWeight, toneFit, map);
  double error = 0, total = 0;
  for (int y = 0; y < picture.height; ++y)
    for (int x = 0; x < picture.width; ++x)
      for (int c = 0; c < 3; ++c) {
        const double d = map[c][picture.At(x, y)[c]] - reference.At(x, y)[c];
        error += rowWeight[y] * d * d;
        total += rowWeight[y];
      }
  // A uniform difference of 2.55 levels gives 40 dB. The floor keeps identical pictures finite, at
  // about 168 dB.
  return 10 * std::log10(255.0 * 255.0 / std::max(error / total, 1e-12));
}

Picture ToneFitted(const Picture& picture, const Picture& reference, const std::vector<double>& rowWeight) {
  double map[3][256];
  ToneCurve(picture, reference, rowWeight, true, map);
  Picture out = picture;
  // The bytes are interleaved without row padding, so i % 3 is the channel. Results are rounded to
  // bytes here, whereas WsPsnr uses the unrounded curve.
  for (size_t i = 0; i < out.bgr.size(); ++i)
    out.bgr[i] = static_cast<uint8_t>(std::min(255.0, map[i % 3][picture.bgr[i]] + 0.5));
  return out;
}

BlockErrors BlockRmsErrors(const Picture& a, const Picture& b, int size) {
  BlockErrors blocks;
  blocks.size = size;
  // Rounds up so that the remainder gets a block: width 100 with size 32 gives four columns, the
  // last 4 pixels wide. The size must be positive, and b must be at least as large as a.
  blocks.columns = (a.width + size - 1) / size;
  blocks.rows = (a.height + size - 1) / size;
  std::vector<double> sum(static_cast<size_t>(blocks.columns) * blocks.rows, 0), count(sum.size(), 0);
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      const size_t k = static_cast<size_t>(y / size) * blocks.columns + x / size;
      for (int c = 0; c < 3; ++c) {
        const double d = a.At(x, y)[c] - b.At(x, y)[c];
        sum[k] += d * d;
      }
      // Counting the samples actually seen lets a narrow edge block be averaged over its own
      // pixels alone.
      count[k] += 3;
    }
  blocks.rms.resize(sum.size());
  for (size_t k = 0; k < sum.size(); ++k) blocks.rms[k] = count[k] > 0 ? std::sqrt(sum[k] / count[k]) : 0;
  return blocks;
}

Picture Crop(const Picture& picture, int x, int y, int width, int height) {
  const int x0 = std::max(0, x), y0 = std::max(0, y);
  Picture out;
  // The right edge comes from the unclipped x, so a part outside is cut off rather than shifted: x
  // = -10 with width 50 leaves 40 columns. A rectangle beyond the picture gives size 0.
  out.width = std::max(0, std::min(picture.width, x + width) - x0);
  out.height = std::max(0, std::min(picture.height, y + height) - y0);
  out.bgr.resize(static_cast<size_t>(out.width) * out.height * 3);
  for (int j = 0; j < out.height; ++j) std::copy_n(picture.At(x0, y0 + j), 3 * out.width, out.At(0, j));
  return out;
}

bool WritePicturePng(const Picture& picture, const std::string& path) {
  std::vector<uint8_t> rgb(picture.bgr.size());
  for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
    rgb[i] = picture.bgr[i + 2];
    rgb[i + 1] = picture.bgr[i + 1];
    rgb[i + 2] = picture.bgr[i];
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(picture.width);
  image.height = static_cast<png_uint_32>(picture.height);
  image.format = PNG_FORMAT_RGB;
  // A row stride of 0 tells libpng that the rows are tightly packed, as the rgb buffer is.
  const bool ok = png_image_write_to_file(&image, path.c_str(), 0, rgb.data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

SceneScore ScoreAgainstScene(const Picture& picture, const Picture& reference, const std::vector<double>& rowWeight) {
  Picture mirrored = picture, shifted = picture;
  for (int y = 0; y < picture.height; ++y)
    for (int x = 0; x < picture.width; ++x) {
      std::copy_n(picture.At(picture.width - 1 - x, y), 3, mirrored.At(x, y));
      // The shift wraps round: at width 1000, column 950 takes its pixel from column 14.
      std::copy_n(picture.At((x + 64) % picture.width, y), 3, shifted.At(x, y));
    }
  SceneScore score;
  score.raw = WsPsnr(picture, reference, rowWeight, false);
  score.fitted = WsPsnr(picture, reference, rowWeight, true);
  // The altered copies get a tone fit of their own, so they are compared with the fitted score on
  // equal terms and differ from it by geometry, not by tone.
  score.mirrored = WsPsnr(mirrored, reference, rowWeight, true);
  score.shifted = WsPsnr(shifted, reference, rowWeight, true);
  return score;
}

}  // namespace testsupport
