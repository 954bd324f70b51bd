/*
 * Turns a gain into one set of noise reduction and sharpening values and passes such a set on to
 * the pipeline's setters. The table columns stand one doubling of gain apart. The calculation
 * finds one column and one fraction, then blends the rows with them; only the YUV luma thresholds
 * are copied unchanged. No state is kept between the two steps, so a caller fills a TorvIspParas
 * first and then applies it.
 */
#include "camera/TorvIspParas.h"

#include <algorithm>
#include <cmath>

#include "camera/TorvMediaPipeline.h"

namespace {

using Row = int[8];

constexpr Row kNr = {128, 136, 156, 176, 208, 255, 255, 255};
constexpr Row kSharpenD = {72, 72, 20, 0, 0, 0, 0, 0};
constexpr Row kSharpenUd = {58, 58, 22, 0, 0, 0, 0, 0};
constexpr Row kLumaThd = {80, 80, 80, 32, 32, 32, 32, 32};
constexpr Row kSharpenHF = {48, 48, 16, 0, 0, 0, 0, 0};
constexpr Row kSharpenMF = {48, 48, 16, 0, 0, 0, 0, 0};
constexpr Row kSharpenLF = {24, 24, 8, 0, 0, 0, 0, 0};
constexpr Row kSadAmplifier = {16, 16, 16, 16, 16, 16, 16, 16};
constexpr Row kLowLumaShoot = {0, 1, 1, 1, 1, 1, 1, 1};
constexpr Row kTextureSt = {12, 0, 0, 0, 0, 0, 0, 0};
constexpr Row kEdgeSt = {56, 0, 0, 0, 0, 0, 0, 0};
constexpr Row kOverShoot = {32, 0, 0, 0, 0, 0, 0, 0};
constexpr Row kUnderShoot = {32, 0, 0, 0, 0, 0, 0, 0};
constexpr Row kTextureThd = {10, 56, 56, 56, 56, 56, 56, 56};
constexpr Row kEdgeThd = {0, 32, 32, 32, 32, 32, 32, 32};
constexpr Row kJagCtrl = {16, 4, 4, 4, 4, 4, 4, 4};
constexpr Row kSaltCtrl = {50, 255, 255, 255, 255, 255, 255, 255};
constexpr Row kPepperCtrl = {50, 255, 255, 255, 255, 255, 255, 255};
constexpr Row kDetailCtrl = {140, 130, 130, 130, 130, 130, 130, 130};
constexpr Row kLumaWgt[4] = {{160, 110, 110, 110, 110, 110, 110, 110},
                             {200, 150, 150, 150, 150, 150, 150, 150},
                             {240, 180, 180, 180, 180, 180, 180, 180},
                             {255, 255, 255, 255, 255, 255, 255, 255}};
constexpr HI_U8 kLumaThdYuv[4] = {20, 40, 65, 90};

}  // namespace

void TorvCalcIspParas(TorvIspParas* out, int gain) {
  // The inner max keeps log2 away from zero and negative gains. The upper limit holds i at 6 or
  // below, so row[i + 1] stays inside the eight columns. Gain 24 gives x = log2(1.5) = 0.585, so i
  // = 0, f = 0.585 and the noise threshold is 128 x 0.415 + 136 x 0.585, rounded to 133.
  const double x = std::min(std::max(std::log2(std::max(gain, 1) / 16.0), 0.0), 6.99999);
  const int i = static_cast<int>(x);
  const double f = x - i;
  auto at = [&](const Row& row) { return static_cast<int>(std::lround(row[i] * (1 - f) + row[i + 1] * f)); };
  // A blend lies between its two table entries, so the narrowing loses nothing as long as the
  // tables stay within 0..255.
  auto u8 = [&](const Row& row) { return static_cast<HI_U8>(at(row)); };
  out->nrThreshold = u8(kNr);
  out->bayer.u8SharpenD = u8(kSharpenD);
  out->bayer.u8SharpenUd = u8(kSharpenUd);
  out->bayer.u16LumaThd = static_cast<HI_U16>(at(kLumaThd));
  out->extra.u8SharpenHF = u8(kSharpenHF);
  out->extra.u8SharpenMF = u8(kSharpenMF);
  out->extra.u8SharpenLF = u8(kSharpenLF);
  out->extra.u8SadAmplifier = u8(kSadAmplifier);
  // Rounding makes this a switch halfway between the first two columns: gain 22 (x = 0.46) gives
  // off, gain 23 (x = 0.52) gives on.
  out->yuv.bEnLowLumaShoot = at(kLowLumaShoot) ? HI_TRUE : HI_FALSE;
  out->yuv.u8TextureSt = u8(kTextureSt);
  out->yuv.u8EdgeSt = u8(kEdgeSt);
  out->yuv.u8OverShoot = u8(kOverShoot);
  out->yuv.u8UnderShoot = u8(kUnderShoot);
  out->yuv.u8TextureThd = u8(kTextureThd);
  out->yuv.u8EdgeThd = u8(kEdgeThd);
  out->yuv.u8JagCtrl = u8(kJagCtrl);
  out->yuv.u8SaltCtrl = u8(kSaltCtrl);
  out->yuv.u8PepperCtrl = u8(kPepperCtrl);
  out->yuv.u8DetailCtrl = u8(kDetailCtrl);
  for (int k = 0; k < 4; ++k) {
    out->yuv.au8LumaThd[k] = kLumaThdYuv[k];
    out->yuv.au8LumaWgt[k] = u8(kLumaWgt[k]);
  }
}

void TorvApplyIspParas(const TorvIspParas& paras) {
  SAMPLE_VENC_1080P_MJPEG_JPEG_set_NR(paras.nrThreshold);
  SAMPLE_VENC_1080P_MJPEG_JPEG_set_Sharpen(&paras.bayer, &paras.extra, &paras.yuv);
}
