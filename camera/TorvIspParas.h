// Noise reduction and sharpening of the image pipeline for a bracket's gain,
// interpolated between the tuned values at gains 1x, 2x, 4x ... 128x.
#pragma once

#include "platform/soc/MediaSdk.h"

struct TorvIspParas {
  HI_U8 nrThreshold = 0;
  ISP_BAYER_SHARPEN_MANUAL_S bayer{};
  ISP_BAYER_SHARPEN_EXTRA_S extra{};
  ISP_YUV_SHARPEN_MANUAL_S yuv{};
};

// gain in sixteenths (16 = 1x): x = log2(gain / 16) within 0..6.99999, each
// output round(table[i] (1 - f) + table[i + 1] f) with i and f the whole
// part and the fraction of x.
void TorvCalcIspParas(TorvIspParas* out, int gain);
// Applies the settings through the pipeline's NR and sharpen setters.
void TorvApplyIspParas(const TorvIspParas& paras);
