/*
 * Builds synthetic panorama scenes and answers ray queries against them. A scene is one
 * equirectangular sRGB texture plus optional light rectangles and a sphere or box-room geometry;
 * the factory functions fill the texture, and the setters then adjust geometry, tilt and
 * brightness. A ray query turns the ray into the scene's frame, finds the face it reaches,
 * converts the point there to a longitude and polar angle seen from the camera centre, and looks
 * up the radiance. Seeded random draws are made on the calling thread, in a fixed order, before
 * the row-parallel loops that use them, so the number of threads does not change a texture.
 */
#include "tests/support/SyntheticScene.h"

#include "stitch/core/TrigTables.h"
#include "tests/support/TestJpeg.h"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <thread>

namespace testsupport {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Deterministic uniform numbers from the raw generator (the standard
// distributions may differ between library versions).
class Rng {
public:
  // The same seed repeats the same sequence, so adding, removing or reordering a draw changes
  // everything drawn after it.
  explicit Rng(uint32_t seed) : g_(seed) {}
  // Keeps the top 24 of 32 bits and scales by 2^-24, which is exact in a double; the result lies
  // in [0, 1) and never reaches 1.
  double Uniform() { return (g_() >> 8) * (1.0 / 16777216.0); }
  double Uniform(double a, double b) { return a + (b - a) * Uniform(); }
  // Integer in 0 .. n - 1 for a positive n: with n = 4, a draw of 0.8 gives 3.2 and so 3.
  int Int(int n) { return static_cast<int>(Uniform() * n) % n; }

private:
  std::mt19937 g_;
};

// One entry per byte value, so that sampling a texel costs a lookup instead of a call to pow.
struct LinearTable {
  float v[256];
  LinearTable() {
    for (int i = 0; i < 256; ++i) v[i] = static_cast<float>(SrgbToLinear(i / 255.0));
  }
};
const LinearTable& SrgbTable() {
  // Built on first use and kept until the program ends. Scenes hold a bare pointer into it, so
  // copying or destroying a scene needs no care for the table.
  static const LinearTable table;
  return table;
}

// Maps 0 .. 1 to 0 .. 255, rounding to nearest (0.5 becomes 128) and clamping values outside the
// range, which callers rely on.
uint8_t ToByte(double v) { return static_cast<uint8_t>(std::min(255.0, std::max(0.0, v * 255.0 + 0.5))); }

// Hue h is in turns, not degrees. For h = 0.25, hh is 1.5 and x is half of c, so sector 1 gives
// red 0.5c and green c; m then lifts all three channels so that the largest equals v.
void HsvToSrgb(double h, double s, double v, uint8_t out[3]) {
  const double c = v * s, hh = h * 6, x = c * (1 - std::fabs(std::fmod(hh, 2.0) - 1)), m = v - c;
  double r = 0, g = 0, b = 0;
  switch (static_cast<int>(hh) % 6) {
    case 0:
      r = c, g = x;
      break;
    case 1:
      r = x, g = c;
      break;
    case 2:
      g = c, b = x;
      break;
    case 3:
      g = x, b = c;
      break;
    case 4:
      r = x, b = c;
      break;
    default:
      r = c, b = x;
      break;
  }
  out[0] = ToByte(r + m);
  out[1] = ToByte(g + m);
  out[2] = ToByte(b + m);
}

// A patch of the procedural pattern, with its centre and half extents in radians. The longitude
// extent is stored before the widening toward the poles, which happens when the shape is drawn.
struct Shape {
  int kind;           // 0 rectangle, 1 ellipse, 2 checker, 3 stripes
  double lon, polar;  // centre
  double halfLon, halfPolar;
  uint8_t colour[3], second[3];
  int cells;    // checker cells or stripe count
  bool across;  // stripes run along longitude
};

// Runs body(first, last) over row bands of [0, rows) on up to 8 threads.
template <class Body>
void ParallelRows(int rows, Body body) {
  // hardware_concurrency may return 0 when the count is unknown; the lower bound of 1 keeps the
  // division below valid.
  const int threads = std::max(1, std::min(8, static_cast<int>(std::thread::hardware_concurrency())));
  // Rounded up so that the bands cover every row: 10 rows on 4 threads give bands of 3, 3, 3 and
  // 1.
  const int band = (rows + threads - 1) / threads;
  std::vector<std::thread> pool;
  // Each thread gets its own copy of body, but what a lambda captured by reference stays shared,
  // so a body may write only to the rows it was handed.
  for (int first = band; first < rows; first += band) pool.emplace_back(body, first, std::min(rows, first + band));
  // The calling thread does the first band itself; the joins that follow must finish before
  // returning, because the bodies refer to the caller's local variables.
  body(0, std::min(rows, band));
  for (std::thread& t : pool) t.join();
}

// An empty file counts as read and leaves an empty vector, so the caller has to check the size.
bool ReadFile(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !f.bad();
}

bool DecodePng(const std::vector<uint8_t>& bytes, int* w, int* h, std::vector<uint8_t>* rgb) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return false;
  // Asks libpng to convert whatever the file holds to 8-bit RGB. It must be set before
  // PNG_IMAGE_SIZE is evaluated, since the buffer size depends on the format.
  image.format = PNG_FORMAT_RGB;
  *w = static_cast<int>(image.width);
  *h = static_cast<int>(image.height);
  // The row stride of 0 passed below means tightly packed rows, the layout that the texture
  // indexing (y * width + x) * 3 expects.
  rgb->resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, rgb->data(), 0, nullptr)) {
    png_image_free(&image);
    return false;
  }
  return true;
}

}  // namespace

double SrgbToLinear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }
double LinearToSrgb(double v) {
  // Clamping first keeps negative input away from pow and limits the result to the range a texture
  // byte can hold.
  v = std::min(1.0, std::max(0.0, v));
  return v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
}

SyntheticScene SyntheticScene::Blank(int textureWidth) {
  SyntheticScene scene;
  scene.tables_ = TrigTableRef::Second();
  scene.linear_ = SrgbTable().v;
  // Clearing the lowest bit rounds down to an even width, so the height is exactly half of it:
  // 1001 gives 1000 x 500, and 10 is raised to 64 x 32.
  scene.width_ = std::max(64, textureWidth & ~1);
  scene.height_ = scene.width_ / 2;
  scene.srgb_.assign(static_cast<size_t>(scene.width_) * scene.height_ * 3, 0);
  return scene;
}

// An index out of range is clamped, so 9 returns the last area. The pointer refers to static
// storage and must not be freed.
const double* SyntheticScene::ColourAreaReflectance(int k) {
  static const double kAreas[kColourAreas][3] = {{0.60, 0.30, 0.15}, {0.15, 0.40, 0.20}, {0.15, 0.25, 0.60},
                                                 {0.45, 0.45, 0.10}, {0.45, 0.20, 0.50}, {0.30, 0.30, 0.30}};
  // The last area has equal channels, so it stays grey at any saturation.
  return kAreas[std::min(std::max(k, 0), kColourAreas - 1)];
}

SyntheticScene SyntheticScene::ColourAreas(uint32_t seed, int textureWidth, double saturation) {
  SyntheticScene scene = Blank(textureWidth);
  const int w = scene.width_, h = scene.height_;
  Rng rng(seed * 2246822519u + 977u);

  // Area centres: the six axis directions, turned by a seeded rotation.
  const double a = rng.Uniform(0, 2 * kPi), b = std::acos(1 - 2 * rng.Uniform()), c = rng.Uniform(0, 2 * kPi);
  // The angles form a rotation about z, then x, then z. Drawing the middle one as acos(1 - 2u)
  // makes its cosine uniform, so the turned z axis, the third column of rot, favours no part of
  // the sphere.
  const double ca = std::cos(a), sa = std::sin(a), cb = std::cos(b), sb = std::sin(b), cc = std::cos(c), sc = std::sin(c);
  const double rot[3][3] = {{ca * cc - sa * cb * sc, -ca * sc - sa * cb * cc, sa * sb},
                            {sa * cc + ca * cb * sc, -sa * sc + ca * cb * cc, -ca * sb},
                            {sb * sc, sb * cc, cb}};
  double centres[kColourAreas][3];
  // k / 2 picks the axis and k % 2 the sign: k = 3 is the negative y direction.
  for (int k = 0; k < kColourAreas; ++k)
    for (int i = 0; i < 3; ++i) centres[k][i] = (k / 2 == i ? (k % 2 ? -1.0 : 1.0) : 0.0);
  for (auto& v : centres) {
    // Copied out first because the loop below overwrites v in place.
    const double x = v[0], y = v[1], z = v[2];
    for (int i = 0; i < 3; ++i) v[i] = rot[i][0] * x + rot[i][1] * y + rot[i][2] * z;
  }

  // Brightness texture: value noise on cells of 8 texture pixels over a
  // slower noise on cells of 64, between 0.45 and 1.
  const int fine = 8, coarse = 64;
  // The spare rows let the interpolation read row y0 + 1 at the bottom of the texture: for h = 32
  // the last y0 is 3, and row 4 exists among the 6 rows.
  const int fw = w / fine + 1, fh = h / fine + 2, cw = w / coarse + 1, ch = h / coarse + 2;
  std::vector<float> fineNoise(static_cast<size_t>(fw) * fh), coarseNoise(static_cast<size_t>(cw) * ch);
  // Both grids are filled here, on one thread; the parallel loop below only reads them.
  for (float& v : fineNoise) v = static_cast<float>(rng.Uniform());
  for (float& v : coarseNoise) v = static_cast<float>(rng.Uniform());
  auto noise = [](const std::vector<float>& grid, int gw, int cell, int x, int y) {
    // The modulo keeps the right neighbour inside the grid when the width is no multiple of the
    // cell: for w = 70, x = 69 lies in column 8 of 9, and its neighbour is column 0.
    const int x0 = x / cell, y0 = y / cell, x1 = (x0 + 1) % gw;
    const double tx = static_cast<double>(x % cell) / cell, ty = static_cast<double>(y % cell) / cell;
    auto at = [&](int xx, int yy) { return grid[static_cast<size_t>(yy) * gw + xx]; };
    const double top = at(x0, y0) + (at(x1, y0) - at(x0, y0)) * tx;
    const double bottom = at(x0, y0 + 1) + (at(x1, y0 + 1) - at(x0, y0 + 1)) * tx;
    return top + (bottom - top) * ty;
  };
  ParallelRows(h, [&](int firstRow, int lastRow) {
    for (int y = firstRow; y < lastRow; ++y) {
      const double polar = kPi * (y + 0.5) / h;
      for (int x = 0; x < w; ++x) {
        const double lon = 2 * kPi * (x + 0.5) / w - kPi;
        const double v[3] = {std::sin(polar) * std::cos(lon), std::sin(polar) * std::sin(lon), std::cos(polar)};
        int area = 0;
        // Below any dot product of unit vectors, so the first centre is always taken. The strict
        // comparison gives a tie to the lower index.
        double best = -2;
        for (int k = 0; k < kColourAreas; ++k) {
          const double d = v[0] * centres[k][0] + v[1] * centres[k][1] + v[2] * centres[k][2];
          if (d > best) {
            best = d;
            area = k;
          }
        }
        // One factor multiplies all three linear channels, so the brightness varies while the
        // ratios between the channels stay as they are.
        const double t = 0.45 + 0.3 * noise(fineNoise, fw, fine, x, y) + 0.25 * noise(coarseNoise, cw, coarse, x, y);
        const double* albedo = ColourAreaReflectance(area);
        // The pivot for saturation. Area 0 has mean 0.35, so its red of 0.60 becomes 0.35 + 0.5 *
        // 0.25 = 0.475 at saturation 0.5.
        const double grey = (albedo[0] + albedo[1] + albedo[2]) / 3;
        for (int ch3 = 0; ch3 < 3; ++ch3)
          scene.srgb_[(static_cast<size_t>(y) * w + x) * 3 + ch3] =
              ToByte(LinearToSrgb((grey + saturation * (albedo[ch3] - grey)) * t));
      }
    }
  });
  return scene;
}

SyntheticScene SyntheticScene::Procedural(uint32_t seed, int textureWidth) {
  SyntheticScene scene = Blank(textureWidth);
  const int w = scene.width_, h = scene.height_;
  Rng rng(seed * 2654435761u + 12345u);

  // Smooth background: a few waves over the unit sphere, evaluated on a
  // coarse grid and interpolated.
  struct Wave {
    double k[3], phase, amplitude[3];
  } waves[4];
  // Each wave is a cosine over 3D positions on the unit sphere rather than over longitude, so it
  // has no break at the seam and no pinching at the poles.
  for (Wave& wave : waves) {
    const double polar = std::acos(1 - 2 * rng.Uniform()), lon = rng.Uniform(-kPi, kPi), f = rng.Uniform(1.5, 5.0);
    wave.k[0] = f * std::sin(polar) * std::cos(lon);
    wave.k[1] = f * std::sin(polar) * std::sin(lon);
    wave.k[2] = f * std::cos(polar);
    wave.phase = rng.Uniform(0, 2 * kPi);
    for (double& a : wave.amplitude) a = rng.Uniform(0.03, 0.12);
  }
  const int cw = 512, ch = 256;
  // One row more than ch, so that row y0 + 1 exists for the lowest texture rows. Columns need no
  // extra one, as they wrap around.
  std::vector<float> coarse(static_cast<size_t>(cw) * (ch + 1) * 3);
  for (int y = 0; y <= ch; ++y) {
    const double polar = kPi * y / ch;
    for (int x = 0; x < cw; ++x) {
      const double lon = 2 * kPi * x / cw - kPi;
      const double v[3] = {std::sin(polar) * std::cos(lon), std::sin(polar) * std::sin(lon), std::cos(polar)};
      for (int c = 0; c < 3; ++c) {
        // This value is used as sRGB-encoded and goes to ToByte without LinearToSrgb. Four waves
        // of amplitude up to 0.12 can take red down to 0.42 - 0.48 = -0.06, which ToByte clamps to
        // 0.
        double value = 0.42 + 0.05 * c;
        for (const Wave& wave : waves)
          value += wave.amplitude[c] * std::cos(wave.k[0] * v[0] + wave.k[1] * v[1] + wave.k[2] * v[2] + wave.phase);
        coarse[(static_cast<size_t>(y) * cw + x) * 3 + c] = static_cast<float>(value);
      }
    }
  }
  ParallelRows(h, [&](int firstRow, int lastRow) {
    for (int y = firstRow; y < lastRow; ++y) {
      // Maps a texture row to a fractional grid row: with h = 1024, row 1023 falls at 255.75,
      // between grid rows 255 and 256.
      const double fy = static_cast<double>(y) * ch / h;
      const int y0 = static_cast<int>(fy);
      const double ty = fy - y0;
      for (int x = 0; x < w; ++x) {
        const double fx = static_cast<double>(x) * cw / w;
        const int x0 = static_cast<int>(fx), x1 = (x0 + 1) % cw;
        const double tx = fx - x0;
        for (int c = 0; c < 3; ++c) {
          auto at = [&](int xx, int yy) { return coarse[(static_cast<size_t>(yy) * cw + xx) * 3 + c]; };
          const double top = at(x0, y0) + (at(x1, y0) - at(x0, y0)) * tx;
          const double bottom = at(x0, y0 + 1) + (at(x1, y0 + 1) - at(x0, y0 + 1)) * tx;
          scene.srgb_[(static_cast<size_t>(y) * w + x) * 3 + c] = ToByte(top + (bottom - top) * ty);
        }
      }
    }
  });

  // Shapes of every size from a degree to a sixth of a turn, the large ones
  // first so that small ones stay visible on top of them.
  std::vector<Shape> shapes(3500);
  for (Shape& s : shapes) {
    s.kind = rng.Int(4);
    s.polar = std::acos(1 - 2 * rng.Uniform());
    s.lon = rng.Uniform(-kPi, kPi);
    // Uniform in the logarithm, so small shapes are as well represented as large ones: about half
    // fall below sqrt(0.018 * 0.3), roughly 0.073 radians.
    const double size = std::exp(rng.Uniform(std::log(0.018), std::log(0.3)));
    // Multiplies one half extent and divides the other, so it changes the proportions but not the
    // product of the two, by which the shapes are sorted below.
    const double aspect = std::exp(rng.Uniform(-0.8, 0.8));
    s.halfLon = 0.5 * size * aspect;
    s.halfPolar = 0.5 * size / aspect;
    // Value, saturation, then hue: one declaration each, since the order in
    // which a call's arguments are evaluated is up to the compiler (and
    // would give each compiler a scene of its own).
    const double value = rng.Uniform(0.12, 0.95), saturation = rng.Uniform(0.25, 1.0), hue = rng.Uniform();
    HsvToSrgb(hue, saturation, value, s.colour);
    const double secondValue = rng.Uniform(0.05, 1.0), secondSaturation = rng.Uniform(0.0, 0.8),
                 secondHue = rng.Uniform();
    HsvToSrgb(secondHue, secondSaturation, secondValue, s.second);
    s.cells = 2 + rng.Int(6);
    s.across = rng.Int(2) == 0;
  }
  // A stable sort leaves shapes of equal area in the order they were drawn, so the overlap does
  // not depend on the library's sort algorithm.
  std::stable_sort(shapes.begin(), shapes.end(),
                   [](const Shape& a, const Shape& b) { return a.halfLon * a.halfPolar > b.halfLon * b.halfPolar; });
  const double pxPerRadX = w / (2 * kPi), pxPerRadY = h / kPi;
  // Each band of rows draws every shape in order, clipped to the band.
  ParallelRows(h, [&](int firstRow, int lastRow) {
    // Every band goes through the whole list, so each pixel sees the shapes in the same order as
    // in a single pass, and the last one drawn covers the others whatever the number of bands.
    for (const Shape& s : shapes) {
      // Longitude extent widened toward the poles so shapes stay compact on the sphere.
      const double stretch = 1.0 / std::max(std::sin(s.polar), 0.2);
      const double hx = s.halfLon * stretch * pxPerRadX, hy = s.halfPolar * pxPerRadY;
      const double cx = (s.lon + kPi) * pxPerRadX, cy = s.polar * pxPerRadY;
      // Rows are clipped to the band, which keeps threads off each other's pixels. Columns are
      // left unclipped, since a shape may cross the longitude seam and is wrapped when written.
      const int y0 = std::max(firstRow, static_cast<int>(std::floor(cy - hy)));
      const int y1 = std::min(lastRow - 1, static_cast<int>(std::ceil(cy + hy)));
      const int x0 = static_cast<int>(std::floor(cx - hx)), x1 = static_cast<int>(std::ceil(cx + hx));
      for (int y = y0; y <= y1; ++y) {
        const double ny = (y - cy) / hy;
        // The rows and columns were rounded outward, so pixels just outside the shape are dropped
        // here and in the column test.
        if (std::fabs(ny) > 1) continue;
        for (int x = x0; x <= x1; ++x) {
          const double nx = (x - cx) / hx;
          if (std::fabs(nx) > 1) continue;
          if (s.kind == 1 && nx * nx + ny * ny > 1) continue;
          const uint8_t* colour = s.colour;
          if (s.kind == 2) {
            // Cell indices across the shape: with 4 cells, nx = 0.2 gives i = 2 and ny = -0.5
            // gives j = 1; the sum is odd, so the second colour is used.
            const int i = static_cast<int>((nx + 1) * 0.5 * s.cells), j = static_cast<int>((ny + 1) * 0.5 * s.cells);
            if ((i + j) & 1) colour = s.second;
          } else if (s.kind == 3) {
            const double t = (s.across ? ny : nx) + 1;
            // t runs from 0 to 2, so the shape holds twice `cells` stripes: 3 gives six,
            // alternating between the two colours.
            if (static_cast<int>(t * s.cells) & 1) colour = s.second;
          }
          // The remainder of a negative x is negative in C++, hence the second step: for w = 100,
          // x = -3 becomes 97 and x = 205 becomes 5.
          uint8_t* p = &scene.srgb_[(static_cast<size_t>(y) * w + ((x % w) + w) % w) * 3];
          p[0] = colour[0];
          p[1] = colour[1];
          p[2] = colour[2];
        }
      }
    }
  });

  // Light sources between 2.5 and 6 times white, away from the poles and the
  // longitude seam.
  for (int i = 0; i < 5; ++i) {
    SyntheticLight light;
    const double lon = rng.Uniform(-kPi + 0.3, kPi - 0.3), polar = rng.Uniform(0.5, kPi - 0.5);
    const double half = rng.Uniform(0.02, 0.06);
    // Dividing by the sine keeps the light's width on the sphere the same at any polar angle. That
    // angle is at least 0.5 from either pole, so the half width is at most 0.06 / 0.479, about
    // 0.125; this is below the 0.3 margin, and a light never straddles the seam.
    light.lonMin = lon - half / std::sin(polar);
    light.lonMax = lon + half / std::sin(polar);
    light.polarMin = polar - half;
    light.polarMax = polar + half;
    const double level = rng.Uniform(2.5, 6.0), warm = rng.Uniform(-0.15, 0.15);
    // Shifts red and blue in opposite directions around green: level 4 with warm 0.1 gives 4.4,
    // 4.0 and 3.6.
    light.radiance[0] = static_cast<float>(level * (1 + warm));
    light.radiance[1] = static_cast<float>(level);
    light.radiance[2] = static_cast<float>(level * (1 - warm));
    scene.lights_.push_back(light);
    // Grows the polar range that Sample uses to skip the light list. The range may be wider than
    // the lights need but must never be narrower, or a light would vanish.
    scene.lightPolarMin_ = std::min(scene.lightPolarMin_, light.polarMin);
    scene.lightPolarMax_ = std::max(scene.lightPolarMax_, light.polarMax);
  }
  return scene;
}

// The scene is written only after decoding has succeeded, so a failure leaves it as it was. On
// success the texture and lights are replaced, while kind, room, tilt and bright area keep their
// earlier settings. error may be null.
bool SyntheticScene::FromImageFile(const std::string& path, SyntheticScene* scene, std::string* error) {
  std::vector<uint8_t> bytes;
  // The minimum size also makes the signature bytes tested below valid to index.
  if (!ReadFile(path, &bytes) || bytes.size() < 8) {
    if (error) *error = "cannot read texture " + path;
    return false;
  }
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  bool ok = false;
  // The decoder is chosen by the file's leading bytes, so the extension does not matter.
  if (bytes[0] == 0xFF && bytes[1] == 0xD8)
    ok = DecodeJpeg(bytes.data(), bytes.size(), &w, &h, &rgb);
  else if (bytes[0] == 0x89 && bytes[1] == 'P' && bytes[2] == 'N' && bytes[3] == 'G')
    ok = DecodePng(bytes, &w, &h, &rgb);
  if (!ok || w < 2 || h < 1) {
    if (error) *error = "texture " + path + " is not a readable JPEG or PNG image";
    return false;
  }
  scene->tables_ = TrigTableRef::Second();
  scene->linear_ = SrgbTable().v;
  // With the minimum above the maximum, the range test in Sample fails for every polar angle.
  scene->lightPolarMin_ = 1, scene->lightPolarMax_ = 0;  // no lights
  scene->width_ = w;
  // The height is taken from the file and need not be half the width; Sample scales longitude and
  // polar angle separately.
  scene->height_ = h;
  scene->srgb_ = std::move(rgb);
  scene->lights_.clear();
  return true;
}

void SyntheticScene::MakeNeutral() {
  for (size_t i = 0; i + 2 < srgb_.size(); i += 3) {
    // Luminance must be summed in linear light, hence the table before and the encoding after. The
    // weights add up to 1, so greys keep their level; pure green (0, 255, 0) becomes grey 220.
    const double y = 0.2126 * linear_[srgb_[i]] + 0.7152 * linear_[srgb_[i + 1]] + 0.0722 * linear_[srgb_[i + 2]];
    srgb_[i] = srgb_[i + 1] = srgb_[i + 2] = ToByte(LinearToSrgb(y));
  }
  // Light radiances are already linear, so they need no transfer function. Only lights present at
  // the time of the call are changed.
  for (SyntheticLight& light : lights_) {
    const float y = 0.2126f * light.radiance[0] + 0.7152f * light.radiance[1] + 0.0722f * light.radiance[2];
    light.radiance[0] = light.radiance[1] = light.radiance[2] = y;
  }
}

// Only the rectangle of `area` is used; its radiance is ignored. Sample treats a gain of zero or
// less as no bright area.
void SyntheticScene::SetBrightArea(const SyntheticLight& area, double gain) {
  brightArea_ = area;
  brightGain_ = gain;
}

void SyntheticScene::Sample(double lon, double polar, float rgb[3]) const {
  // Lights come first and return at once, so they hide the texture and are not multiplied by the
  // bright area's gain. Where two overlap, the earlier in the list wins.
  if (polar >= lightPolarMin_ && polar <= lightPolarMax_) {
    for (const SyntheticLight& light : lights_) {
      if (lon >= light.lonMin && lon <= light.lonMax && polar >= light.polarMin && polar <= light.polarMax) {
        rgb[0] = light.radiance[0];
        rgb[1] = light.radiance[1];
        rgb[2] = light.radiance[2];
        return;
      }
    }
  }
  const double fx = (lon + kPi) * (width_ / (2 * kPi));
  // Rows do not wrap as columns do: a polar angle of pi would map to row height_, one past the
  // end, and is held at the last row.
  const double fy = std::min(std::max(polar * (height_ / kPi), 0.0), height_ - 1.0);
  const double flx = std::floor(fx);
  const double tx = fx - flx;
  int x0 = static_cast<int>(flx);
  while (x0 >= width_) x0 -= width_;
  while (x0 < 0) x0 += width_;
  // The right neighbour of the last column is column 0, which closes the texture across the
  // longitude seam; the row below is clamped instead.
  const int x1 = x0 + 1 == width_ ? 0 : x0 + 1;
  const int y0 = static_cast<int>(fy), y1 = std::min(y0 + 1, height_ - 1);
  const double ty = fy - y0;
  const float* lut = linear_;
  const uint8_t* a = &srgb_[(static_cast<size_t>(y0) * width_ + x0) * 3];
  const uint8_t* b = &srgb_[(static_cast<size_t>(y0) * width_ + x1) * 3];
  const uint8_t* c0 = &srgb_[(static_cast<size_t>(y1) * width_ + x0) * 3];
  const uint8_t* d = &srgb_[(static_cast<size_t>(y1) * width_ + x1) * 3];
  for (int c = 0; c < 3; ++c) {
    // The bytes are converted to linear before blending, so the interpolation mixes light and not
    // encoded values.
    const double top = lut[a[c]] + (lut[b[c]] - lut[a[c]]) * tx;
    const double bottom = lut[c0[c]] + (lut[d[c]] - lut[c0[c]]) * tx;
    rgb[c] = static_cast<float>(top + (bottom - top) * ty);
  }
  // The gain is applied after the interpolation, to a float, so the result can exceed 1, which the
  // texture bytes cannot express.
  if (brightGain_ > 0 && lon >= brightArea_.lonMin && lon <= brightArea_.lonMax && polar >= brightArea_.polarMin &&
      polar <= brightArea_.polarMax)
    for (int c = 0; c < 3; ++c) rgb[c] = static_cast<float>(rgb[c] * brightGain_);
}

double SyntheticScene::Atan2(double y, double x) const {
  // A scene that came from none of the factory functions has no tables and uses the standard
  // function.
  if (!tables_) return std::atan2(y, x);
  // The library's table arctangent of a ratio within [-1, 1] (always
  // interpolated, never the library fallback), turned into the right octant.
  const double ay = std::fabs(y), ax = std::fabs(x);
  // Both ratios below would be 0 / 0 here.
  if (ax == 0 && ay == 0) return 0;
  // Dividing the smaller by the larger keeps the ratio at most 1. For y = 2, x = 1 this is pi / 2
  // - atan(0.5), about 1.107; for y = 1, x = -2 it is 0.464, which the next line turns into 2.678.
  double a = ay <= ax ? tables_->tables->AtanRatio(ay / ax) : kPi / 2 - tables_->tables->AtanRatio(ax / ay);
  if (x < 0) a = kPi - a;
  return y < 0 ? -a : a;
}

// The result counts lengths of `direction`, so it is a distance only once multiplied by that
// length. The origin must lie inside the room: then only the wall each component points to can be
// hit, and the smallest of the three parameters is the exit point.
double SyntheticScene::RayParameter(const double origin[3], const double direction[3], int* face) const {
  double t = std::numeric_limits<double>::infinity();
  if (face) *face = 0;
  if (kind_ == SyntheticSceneKind::kSphere) return t;
  for (int i = 0; i < 3; ++i) {
    // Starting from t makes an axis with a zero component drop out of the comparison without a
    // division by zero.
    double ti = t;
    if (direction[i] > 0)
      ti = (room_.max[i] - origin[i]) / direction[i];
    else if (direction[i] < 0)
      ti = (room_.min[i] - origin[i]) / direction[i];
    if (ti < t) {
      t = ti;
      // Faces are numbered 1 and 2 for the low and high x walls, 3 and 4 for y, 5 for the floor
      // and 6 for the ceiling. In the default room a ray from the centre along (2, 1, 0) has 1.5
      // for x and 2.2 for y, so it ends on face 2.
      if (face) *face = 1 + 2 * i + (direction[i] > 0 ? 1 : 0);
    }
  }
  if (room_.pillarRadius > 0) {
    // Nearest crossing of the pillar's circle in the horizontal plane.
    const double cx = room_.pillarDistance * std::cos(room_.pillarLongitude);
    const double cy = room_.pillarDistance * std::sin(room_.pillarLongitude);
    const double ox = origin[0] - cx, oy = origin[1] - cy;
    const double a = direction[0] * direction[0] + direction[1] * direction[1];
    const double b = ox * direction[0] + oy * direction[1];
    const double c = ox * ox + oy * oy - room_.pillarRadius * room_.pillarRadius;
    // The quadratic is a t^2 + 2 b t + c = 0, so the usual factors of 2 and 4 cancel. A vertical
    // ray has a = 0 and is skipped below.
    const double disc = b * b - a * c;
    if (a > 0 && disc >= 0) {
      const double root = std::sqrt(disc);
      // The nearer crossing comes first, and the farther one only if that is not ahead of the
      // origin. For a pillar of radius 0.1 at distance 0.5 and a unit ray straight at it from the
      // centre, b = -0.5, c = 0.24 and root = 0.1, giving 0.4.
      double tp = (-b - root) / a;
      if (tp <= 0) tp = (-b + root) / a;
      // No height check is needed: a crossing above the ceiling or below the floor has a larger
      // parameter than that face and loses here.
      if (tp > 0 && tp < t) {
        t = tp;
        if (face) *face = 7;
      }
    }
  }
  return t;
}

void SyntheticScene::SetTilt(double a, double b) {
  // The levelling rotation (roll a about y, then pitch b about x) takes the
  // scene's up direction to the camera's view of it; its inverse (transpose)
  // takes camera directions into the scene.
  const double sa = std::sin(a), ca = std::cos(a), sb = std::sin(b), cb = std::cos(b);
  double r[3][3];
  // Sends each unit vector through the two turns, which yields column k of the matrix. For k = 2
  // the column is (-sin a, cos a sin b, cos a cos b), the scene's up direction as the camera sees
  // it.
  for (int k = 0; k < 3; ++k) {
    const double x = k == 0, y = k == 1, z = k == 2;
    const double x1 = x * ca - z * sa, z1 = x * sa + z * ca;
    r[0][k] = x1;
    r[1][k] = z1 * sb + y * cb;
    r[2][k] = z1 * cb - y * sb;
  }
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) tilt_[i][j] = r[j][i];
  // With both angles exactly zero, Distance and Locate skip the rotation and use the ray as given.
  tilted_ = a != 0 || b != 0;
}

void SyntheticScene::ToScene(const double in[3], double out[3]) const {
  // A pure rotation about the camera centre, so it serves origins and directions alike and keeps
  // lengths. in and out must be different arrays, because out is written while in is still being
  // read.
  for (int i = 0; i < 3; ++i) out[i] = tilt_[i][0] * in[0] + tilt_[i][1] * in[1] + tilt_[i][2] * in[2];
}

double SyntheticScene::EdgeShade(double lon, double polar, int face) const {
  // Anything but a wall, floor or ceiling keeps its full brightness; that includes the pillar,
  // face 7.
  if (!room_.edges || kind_ != SyntheticSceneKind::kRoom || face < 1 || face > 6) return 1.0;
  // Indexed by face number; entry 0 is only a filler, since face 0 has already returned.
  static const double kFace[7] = {1.0, 0.55, 0.95, 0.7, 0.45, 0.6, 1.0};
  // The point: the direction scaled onto the face's plane.
  const double u[3] = {std::sin(polar) * std::cos(lon), std::sin(polar) * std::sin(lon), std::cos(polar)};
  const int axis = (face - 1) / 2;
  // Even faces lie on the high side of their axis and odd ones on the low side, matching the
  // numbering in RayParameter.
  const double plane = face % 2 == 0 ? room_.max[axis] : room_.min[axis];
  // A direction almost parallel to the face would make the division below blow up, so it gets the
  // plain brightness.
  if (std::fabs(u[axis]) < 1e-12) return kFace[face];
  const double t = plane / u[axis];
  const double p[3] = {t * u[0], t * u[1], t * u[2]};
  if (axis < 2 && p[2] < 0.6) {
    // One door per wall, 0.9 m wide, placed along the wall.
    const int along = 1 - axis;
    // The door's centre moves with the face number, from 0.4 of the wall's length on face 1 to 0.7
    // on face 4. On face 2 of the default room it is at -2.8 + 0.5 * 5.0 = -0.3, so the door spans
    // y from -0.75 to 0.15.
    const double mid = room_.min[along] + (0.3 + 0.1 * face) * (room_.max[along] - room_.min[along]);
    if (std::fabs(p[along] - mid) < 0.45) return 0.25;
  }
  return kFace[face];
}

void SyntheticScene::SampleOnFace(double lon, double polar, int face, float rgb[3]) const {
  if (room_.edges && room_.plainFloorAndCeiling && kind_ == SyntheticSceneKind::kRoom && (face == 5 || face == 6)) {
    // The shade itself becomes the radiance, 0.6 on the floor and 1.0 on the ceiling; lights and
    // the bright area have no effect here.
    rgb[0] = rgb[1] = rgb[2] = static_cast<float>(EdgeShade(lon, polar, face));
    return;
  }
  Sample(lon, polar, rgb);
  const double shade = EdgeShade(lon, polar, face);
  if (shade != 1.0)
    for (int c = 0; c < 3; ++c) rgb[c] = static_cast<float>(rgb[c] * shade);
}

double SyntheticScene::Distance(const double origin[3], const double direction[3]) const {
  if (tilted_) {
    double o[3], d[3];
    ToScene(origin, o);
    ToScene(direction, d);
    // The parameter counts lengths of the direction, so multiplying by that length gives metres
    // whether or not the caller normalised it.
    return RayParameter(o, d) * std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  }
  return RayParameter(origin, direction) *
         std::sqrt(direction[0] * direction[0] + direction[1] * direction[1] + direction[2] * direction[2]);
}

void SyntheticScene::Locate(const double origin[3], const double direction[3], double* lon, double* polar,
                            int* face) const {
  if (tilted_) {
    double o[3], d[3];
    ToScene(origin, o);
    ToScene(direction, d);
    LocateInScene(o, d, lon, polar, face);
  } else {
    LocateInScene(origin, direction, lon, polar, face);
  }
}

// Expects a ray already in the scene's frame. On the sphere only the direction counts, so moving
// the origin changes nothing; in a room the hit point is measured from the camera centre, and this
// is where parallax between origins comes from.
void SyntheticScene::LocateInScene(const double origin[3], const double direction[3], double* lon, double* polar,
                                   int* face) const {
  double p[3] = {direction[0], direction[1], direction[2]};
  const double t = RayParameter(origin, direction, face);
  // The sphere must stay out of this step: its parameter is infinite, and infinity times a zero
  // component is not a number.
  if (kind_ == SyntheticSceneKind::kRoom)
    for (int i = 0; i < 3; ++i) p[i] = origin[i] + t * direction[i];
  *lon = Atan2(p[1], p[0]);
  *polar = Atan2(std::sqrt(p[0] * p[0] + p[1] * p[1]), p[2]);
}

// The whole chain for one ray: Locate handles tilt and geometry, and the face it reports lets
// SampleOnFace apply the edge shading.
void SyntheticScene::Radiance(const double origin[3], const double direction[3], float rgb[3]) const {
  double lon, polar;
  int face;
  Locate(origin, direction, &lon, &polar, &face);
  SampleOnFace(lon, polar, face, rgb);
}

// Reads the texture and lights directly through Sample, so tilt, pillar and edge shading do not
// appear in the image.
std::vector<float> SyntheticScene::EquirectRadiance(int width) const {
  const int w = std::max(2, width), h = std::max(1, w / 2);
  // Several samples a pixel when the texture is finer than the image.
  const int k = std::max(1, std::min(4, width_ / w));
  // Rows are w / 2 rounded down, so size any matching buffer from that: a width of 5 gives 2 rows.
  std::vector<float> out(static_cast<size_t>(w) * h * 3);
  ParallelRows(h, [&](int firstRow, int lastRow) {
    for (int y = firstRow; y < lastRow; ++y) {
      for (int x = 0; x < w; ++x) {
        float sum[3] = {0, 0, 0};
        for (int j = 0; j < k; ++j) {
          for (int i = 0; i < k; ++i) {
            // Spreads k x k samples evenly around the pixel's own position: k = 2 uses offsets of
            // -0.25 and +0.25, and k = 1 the position itself.
            const double sx = x + (i + 0.5) / k - 0.5, sy = y + (j + 0.5) / k - 0.5;
            float rgb[3];
            // Samples of the top row can fall at a negative y, such as -0.25, and are held at the
            // pole. Both axes use the same step of 2 pi / w.
            Sample(2 * kPi * sx / w - kPi, std::max(0.0, sy) * 2 * kPi / w, rgb);
            for (int c = 0; c < 3; ++c) sum[c] += rgb[c];
          }
        }
        for (int c = 0; c < 3; ++c) out[(static_cast<size_t>(y) * w + x) * 3 + c] = sum[c] / (k * k);
      }
    }
  });
  return out;
}

// Assumes the camera at the origin inside the box and ignores any scene tilt. The direction has
// unit length, so the smallest ratio is already the distance: longitude 0 at polar angle pi / 2
// gives 3.0 in the default room.
double RoomDistance(const SyntheticRoom& room, double longitude, double polar) {
  const double d[3] = {std::sin(polar) * std::cos(longitude), std::sin(polar) * std::sin(longitude), std::cos(polar)};
  double t = std::numeric_limits<double>::infinity();
  for (int a = 0; a < 3; ++a) {
    // The threshold discards components that are zero but for rounding, such as cos(pi / 2), about
    // 6e-17.
    if (d[a] > 1e-12) t = std::min(t, room.max[a] / d[a]);
    if (d[a] < -1e-12) t = std::min(t, room.min[a] / d[a]);
  }
  return t;
}

}  // namespace testsupport
