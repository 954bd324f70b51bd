#include "platform/soc/PictureCoder.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>

namespace soc {
namespace {

constexpr double kGreyLight = 0.18;
constexpr size_t kLensPictures = 3;

// The two picture samples a raw sample lies between, along one axis, and
// the weight of the second: the raw sample centres spread evenly over the
// picture's, mirrored along the rows when `mirrored`.
struct RawTap {
  int first, second;
  float weight;
};
std::vector<RawTap> RawTaps(int rawSize, int pictureSize, bool mirrored) {
  std::vector<RawTap> taps(static_cast<size_t>(rawSize));
  const double factor = static_cast<double>(rawSize) / pictureSize;
  for (int i = 0; i < rawSize; ++i) {
    const int at = mirrored ? rawSize - 1 - i : i;
    const double p = std::max(0.0, std::min(pictureSize - 1.0, (at + 0.5) / factor - 0.5));
    const int first = static_cast<int>(p);
    taps[static_cast<size_t>(i)] = {first, std::min(first + 1, pictureSize - 1), static_cast<float>(p - first)};
  }
  return taps;
}

// The sensor's read noise in 10-bit levels: triangular within +-2.4 (about
// one level), fixed by lens and site so that a sub-image gives the same frame
// every time it is formed.
float RawNoise(int lens, int x, int y) {
  uint32_t v = static_cast<uint32_t>(x) * 0x9E3779B1u ^ static_cast<uint32_t>(y) * 0x85EBCA77u ^
               static_cast<uint32_t>(lens + 1) * 0xC2B2AE3Du;
  v ^= v >> 16;
  v *= 0x7FEB352Du;
  v ^= v >> 15;
  v *= 0x846CA68Bu;
  v ^= v >> 16;
  return 2.4f * (static_cast<float>((v & 0xFFFF) + (v >> 16)) / 65536.0f - 1.0f);
}

// One row y of the Bayer mosaic: each site the light of its channel between
// the picture's samples of the taps, plus the read noise, as a 10-bit level
// shifted up by 6. Every index stays inside the row and the taps by
// construction; the loop runs for every sample of every raw frame, so it is
// left out of the sanitizers' checks to keep a raw dump of a whole capture
// quick in a sanitized build.
__attribute__((no_sanitize("address", "undefined", "float-cast-overflow"))) void MosaicRow(
    const float* between, const RawTap* columns, int w, int y, bool bggr, int lens, uint16_t* row) {
  // Channel of the mosaic: 2 blue, 1 green, 0 red for BGGR; mirrored for RGGB.
  const int other = (y & 1) == (bggr ? 0 : 1) ? 2 : 0;
  for (int x = 0; x < w; ++x) {
    const int channel = (x + y) & 1 ? 1 : other;
    const RawTap& tx = columns[x];
    const float a = between[tx.first * 3 + channel];
    const float l = a + (between[tx.second * 3 + channel] - a) * tx.weight;
    // A saturated site reads full scale; below it the read noise adds.
    const float level = l >= 1.0f ? 14 + 1006 : 14 + l * 1006 + RawNoise(lens, x, y);
    const float clamped = level < 0.0f ? 0.0f : level > 1023.0f ? 1023.0f : level;
    row[x] = static_cast<uint16_t>(static_cast<int>(clamped + 0.5f) << 6);
  }
}

uint8_t Clamp(double v) { return static_cast<uint8_t>(std::min(255.0, std::max(0.0, v + 0.5))); }

// Full-range BT.601, as JPEG codes colour.
void ToYuv(int r, int g, int b, uint8_t* y, uint8_t* u, uint8_t* v) {
  *y = Clamp(0.299 * r + 0.587 * g + 0.114 * b);
  *u = Clamp(128 - 0.168736 * r - 0.331264 * g + 0.5 * b);
  *v = Clamp(128 + 0.5 * r - 0.418688 * g - 0.081312 * b);
}

struct TjHandle {
  tjhandle h = tjInitCompress();
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
};

}  // namespace

void YuvPicture::Resize(int w, int h) {
  width = w;
  height = h;
  y.assign(static_cast<size_t>(w) * h, 0);
  u.assign(static_cast<size_t>(w / 2) * (h / 2), 128);
  v.assign(static_cast<size_t>(w / 2) * (h / 2), 128);
}

void FormPicture(const LensPicture* picture, double scale, bool mirrored, YuvPicture* out) {
  const int w = out->width, h = out->height;
  const int factor = picture && picture->width > 0 ? w / picture->width : 0;
  const bool usable = picture && factor >= 2 && factor % 2 == 0 && picture->width * factor == w &&
                      picture->height * factor == h;
  if (!usable) {
    const std::vector<uint8_t> table = LensPictureToneTable(kGreyLight / kLensPictureLightRange);
    std::fill(out->y.begin(), out->y.end(), table[65535]);
    std::fill(out->u.begin(), out->u.end(), 128);
    std::fill(out->v.begin(), out->v.end(), 128);
    return;
  }
  const std::vector<uint8_t> table = LensPictureToneTable(scale);
  const int cw = picture->width, ch = picture->height, half = factor / 2;
  const int uw = w / 2;
  // One enlarged row of each plane, copied to the rows it stands for.
  std::vector<uint8_t> yRow(static_cast<size_t>(w)), uRow(static_cast<size_t>(uw)), vRow(static_cast<size_t>(uw));
  for (int py = 0; py < ch; ++py) {
    const uint16_t* row = &picture->samples[static_cast<size_t>(py) * cw * 3];
    for (int px = 0; px < cw; ++px) {
      uint8_t yy, uu, vv;
      ToYuv(table[row[px * 3]], table[row[px * 3 + 1]], table[row[px * 3 + 2]], &yy, &uu, &vv);
      const int ox = mirrored ? cw - 1 - px : px;
      uint8_t* y = &yRow[static_cast<size_t>(ox) * factor];
      for (int i = 0; i < factor; ++i) y[i] = yy;
      for (int i = 0; i < half; ++i) {
        uRow[static_cast<size_t>(ox) * half + i] = uu;
        vRow[static_cast<size_t>(ox) * half + i] = vv;
      }
    }
    for (int j = 0; j < factor; ++j)
      std::memcpy(&out->y[static_cast<size_t>(py * factor + j) * w], yRow.data(), yRow.size());
    for (int j = 0; j < half; ++j) {
      std::memcpy(&out->u[static_cast<size_t>(py * half + j) * uw], uRow.data(), uRow.size());
      std::memcpy(&out->v[static_cast<size_t>(py * half + j) * uw], vRow.data(), vRow.size());
    }
  }
}

void HalvePicture(const YuvPicture& in, YuvPicture* out) {
  out->Resize(in.width / 2, in.height / 2);
  auto halve = [](const std::vector<uint8_t>& src, int sw, std::vector<uint8_t>* dst, int dw, int dh) {
    for (int y = 0; y < dh; ++y) {
      const uint8_t* a = &src[static_cast<size_t>(2 * y) * sw];
      const uint8_t* b = a + sw;
      uint8_t* o = &(*dst)[static_cast<size_t>(y) * dw];
      for (int x = 0; x < dw; ++x) o[x] = static_cast<uint8_t>((a[2 * x] + a[2 * x + 1] + b[2 * x] + b[2 * x + 1] + 2) / 4);
    }
  };
  halve(in.y, in.width, &out->y, out->width, out->height);
  halve(in.u, in.width / 2, &out->u, out->width / 2, out->height / 2);
  halve(in.v, in.width / 2, &out->v, out->width / 2, out->height / 2);
}

bool EncodePicture(const YuvPicture& picture, int quality, std::vector<uint8_t>* jpeg) {
  TjHandle tj;
  if (!tj.h) return false;
  const unsigned char* planes[3] = {picture.y.data(), picture.u.data(), picture.v.data()};
  const int strides[3] = {picture.width, picture.width / 2, picture.width / 2};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  const int rc = tjCompressFromYUVPlanes(tj.h, planes, picture.width, strides, picture.height, TJSAMP_420, &buffer,
                                         &size, quality, TJFLAG_ACCURATEDCT);
  if (rc == 0 && buffer) jpeg->assign(buffer, buffer + size);
  tjFree(buffer);
  return rc == 0;
}

std::shared_ptr<const LensPicture> PictureCoder::Lens(int lens, const std::string& root) {
  if (root != lensRoot_) {
    lenses_.clear();
    lensRoot_ = root;
  }
  for (auto it = lenses_.begin(); it != lenses_.end(); ++it) {
    if (it->first == lens) {
      lenses_.splice(lenses_.begin(), lenses_, it);
      return it->second;
    }
  }
  auto picture = std::make_shared<LensPicture>();
  if (lens < 0 || !ReadLensPicture(LensPicturePath(root, lens), picture.get(), nullptr)) picture.reset();
  lenses_.emplace_front(lens, picture);
  if (lenses_.size() > kLensPictures) lenses_.pop_back();
  return picture;
}

std::shared_ptr<const CodedPicture> PictureCoder::Code(const PictureKey& key, const std::string& root) {
  std::shared_ptr<const LensPicture> lens;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->first == key) {
        cache_.splice(cache_.begin(), cache_, it);
        return it->second;
      }
    }
    lens = Lens(key.lens, root);
  }
  const double scale =
      lens ? lens->brightness * key.exposure / lens->referenceExposure : 0.0;
  YuvPicture full;
  full.Resize(key.width, key.height);
  FormPicture(lens.get(), scale, key.mirrored, &full);
  // The two encoders work side by side, as the chip's do.
  auto coded = std::make_shared<CodedPicture>();
  bool halfOk = false;
  std::thread halfSize([&] {
    YuvPicture half;
    HalvePicture(full, &half);
    halfOk = EncodePicture(half, key.halfQuality, &coded->half);
  });
  const bool fullOk = EncodePicture(full, key.fullQuality, &coded->full);
  halfSize.join();
  if (!fullOk || !halfOk) return nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  ++made_;
  cache_.emplace_front(key, coded);
  while (cache_.size() > capacity_) cache_.pop_back();
  return coded;
}

void PictureCoder::FormRaw(const PictureKey& key, const std::string& root, bool bggr, std::vector<uint16_t>* out) {
  std::shared_ptr<const LensPicture> lens;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lens = Lens(key.lens, root);
  }
  const int w = key.width, h = key.height;
  out->resize(static_cast<size_t>(w) * h);
  const int factor = lens && lens->width > 0 ? w / lens->width : 0;
  const bool usable = lens && factor >= 1 && lens->width * factor == w && lens->height * factor == h;
  if (!usable) {
    std::fill(out->begin(), out->end(), static_cast<uint16_t>((14 + std::lround(kGreyLight * 1006)) << 6));
    return;
  }
  const int cw = lens->width, ch = lens->height;
  const double scale = lens->brightness * key.exposure / lens->referenceExposure;
  std::vector<float> table(65536), light(lens->samples.size());
  for (size_t i = 0; i < table.size(); ++i) {
    const double s = static_cast<double>(i) / 65535.0;
    table[i] = static_cast<float>(kLensPictureLightRange * s * s * scale);
  }
  for (size_t i = 0; i < light.size(); ++i) light[i] = table[lens->samples[i]];
  const std::vector<RawTap> columns = RawTaps(w, cw, true), rows = RawTaps(h, ch, false);
  std::vector<float> between(static_cast<size_t>(cw) * 3);  // the picture's light between two of its rows
  for (int y = 0; y < h; ++y) {
    uint16_t* row = &(*out)[static_cast<size_t>(y) * w];
    const RawTap& ty = rows[static_cast<size_t>(y)];
    const float* top = &light[static_cast<size_t>(ty.first) * cw * 3];
    const float* bottom = &light[static_cast<size_t>(ty.second) * cw * 3];
    for (size_t i = 0; i < between.size(); ++i) between[i] = top[i] + (bottom[i] - top[i]) * ty.weight;
    MosaicRow(between.data(), columns.data(), w, y, bggr, key.lens, row);
  }
}

void PictureCoder::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  cache_.clear();
  lenses_.clear();
  made_ = 0;
}

int PictureCoder::Made() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return made_;
}

}  // namespace soc
