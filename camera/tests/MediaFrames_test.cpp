// Sub-images sent over the link come out of the two encoders, one load late,
// as JPEGs of the known scene at the programmed exposure.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <map>

#include "camera/tests/MediaChain.h"
#include "platform/soc/LensPictureFile.h"
#include "tests/support/VencFetch.h"
#include "tests/support/SyntheticScene.h"

namespace {

constexpr int kCompactW = 816, kCompactH = 612;
constexpr uint32_t kLineLength = 3888;  // two lines of 1944 columns

struct Decoded {
  int width = 0, height = 0, subsampling = -1;
  std::vector<uint8_t> rgb;
};

bool Decode(const std::vector<uint8_t>& jpeg, Decoded* out) {
  tjhandle tj = tjInitDecompress();
  int colourspace = 0;
  bool ok = tjDecompressHeader3(tj, jpeg.data(), jpeg.size(), &out->width, &out->height, &out->subsampling,
                                &colourspace) == 0;
  if (ok) {
    out->rgb.resize(static_cast<size_t>(out->width) * out->height * 3);
    ok = tjDecompress2(tj, jpeg.data(), jpeg.size(), out->rgb.data(), out->width, 0, out->height, TJPF_RGB,
                       TJFLAG_ACCURATEDCT) == 0;
  }
  tjDestroy(tj);
  return ok;
}

// Mean absolute difference between the decoded picture averaged down to the
// compact size and the expected compact picture, straight and mirrored.
void Compare(const Decoded& d, const std::vector<uint8_t>& expected, double* straight, double* mirrored) {
  const int f = d.width / kCompactW;
  double a = 0, b = 0;
  for (int y = 0; y < kCompactH; ++y) {
    for (int x = 0; x < kCompactW; ++x) {
      for (int c = 0; c < 3; ++c) {
        int sum = 0;
        for (int j = 0; j < f; ++j)
          for (int i = 0; i < f; ++i) sum += d.rgb[((static_cast<size_t>(y) * f + j) * d.width + x * f + i) * 3 + c];
        const double v = static_cast<double>(sum) / (f * f);
        a += std::fabs(v - expected[(static_cast<size_t>(y) * kCompactW + x) * 3 + c]);
        b += std::fabs(v - expected[(static_cast<size_t>(y) * kCompactW + kCompactW - 1 - x) * 3 + c]);
      }
    }
  }
  const double n = 3.0 * kCompactW * kCompactH;
  *straight = a / n;
  *mirrored = b / n;
}

class MediaFramesTest : public MediaChainTest {
protected:
  // The generator's picture of a lens at an exposure: its light through the
  // generator's exposure response.
  std::vector<uint8_t> Expected(int lens, uint32_t lines) {
    const std::vector<uint16_t>& light = light_.at(lens);
    const double scale = Options().capture.brightness * lines * kLineLength * 16 / reference_;
    std::vector<uint8_t> table(65536);
    for (int i = 0; i < 65536; ++i) {
      const double s = i / 65535.0;
      table[i] = static_cast<uint8_t>(testsupport::LinearToSrgb(16 * s * s * scale) * 255.0 + 0.5);
    }
    std::vector<uint8_t> out(light.size());
    for (size_t i = 0; i < light.size(); ++i) out[i] = table[light[i]];
    return out;
  }

  static bool Fetch(VENC_CHN chn, std::vector<uint8_t>* jpeg) { return testsupport::FetchVencFrame(chn, 30000, jpeg); }

  std::map<int, std::vector<uint16_t>> light_;
  double reference_ = 0;
};

TEST_F(MediaFramesTest, EncodersDeliverTheSceneOneLoadLate) {
  const std::vector<int> lenses = {4, 17};
  Options().capture.lenses = lenses;
  Options().lensPictures = true;
  StartBoard();
  // The generator's rendering of each lens as the board maker stored it; the
  // reference is the capture's middle bracket (375 lines of 3888 clocks, 1x).
  for (int lens : lenses) {
    soc::LensPicture picture;
    std::string error;
    ASSERT_TRUE(soc::ReadLensPicture(soc::LensPicturePath(Root(), lens), &picture, &error)) << error;
    ASSERT_EQ(picture.width, kCompactW);
    ASSERT_EQ(picture.height, kCompactH);
    EXPECT_EQ(picture.referenceExposure, 375.0 * kLineLength * 16);
    EXPECT_EQ(picture.brightness, Options().capture.brightness);
    reference_ = picture.referenceExposure;
    light_[lens] = picture.samples;
  }

  struct Load {
    int lens;
    uint32_t lines;
    bool mirrorOff;  // the VI channel's mirror turned off before this load
  };
  // The middle bracket's 375 lines give the capture's brightness.
  const std::vector<Load> loads = {{4, 375, false}, {17, 187, false}, {4, 187, false}, {17, 375, true}, {4, 375, false}};
  std::vector<std::vector<uint8_t>> full(loads.size()), half(loads.size());
  bool fetched = true;
  RunChain([&] {
    const VENC_RECV_PIC_PARAM_S recv{static_cast<HI_S32>(loads.size())};
    ASSERT_EQ(HI_MPI_VENC_StartRecvPicEx(0, &recv), HI_SUCCESS);
    ASSERT_EQ(HI_MPI_VENC_StartRecvPicEx(1, &recv), HI_SUCCESS);
    for (size_t k = 0; k < loads.size() && fetched; ++k) {
      if (loads[k].mirrorOff) {
        VI_CHN_ATTR_S attr;
        ASSERT_EQ(HI_MPI_VI_GetChnAttr(0, &attr), HI_SUCCESS);
        attr.bMirror = HI_FALSE;
        ASSERT_EQ(HI_MPI_VI_SetChnAttr(0, &attr), HI_SUCCESS);
      }
      soc::SendSubImage({loads[k].lens, loads[k].lines, kLineLength, 16});
      fetched = Fetch(0, &full[k]) && Fetch(1, &half[k]);
    }
    HI_MPI_VENC_StopRecvPic(0);
    HI_MPI_VENC_StopRecvPic(1);
  });
  ASSERT_TRUE(fetched);

  // Frame k carries load k - 1; the picture of load 3 onwards left the video
  // input with its mirror off.
  for (size_t k = 1; k < loads.size(); ++k) {
    SCOPED_TRACE("frame " + std::to_string(k));
    const Load& shown = loads[k - 1];
    const bool mirroredOut = k - 1 >= 3;
    const std::vector<uint8_t> expected = Expected(shown.lens, shown.lines);
    for (int size = 0; size < 2; ++size) {
      Decoded d;
      ASSERT_TRUE(Decode(size == 0 ? full[k] : half[k], &d));
      EXPECT_EQ(d.width, size == 0 ? 3264 : 1632);
      EXPECT_EQ(d.height, size == 0 ? 2448 : 1224);
      EXPECT_EQ(d.subsampling, TJSAMP_420);
      double straight = 0, mirrored = 0;
      Compare(d, expected, &straight, &mirrored);
      const double match = mirroredOut ? mirrored : straight, other = mirroredOut ? straight : mirrored;
      // Quality 95 and 85: the half size carries more coding error.
      EXPECT_LT(match, size == 0 ? 1.5 : 3.5) << "size " << size;
      EXPECT_GT(other, 4 * match + 3) << "size " << size;
    }
  }
  // The brightness follows the programmed exposure: the same lens at half the
  // shutter lines is darker, and each matches its own exposure only.
  Decoded bright, dark;
  ASSERT_TRUE(Decode(full[1], &bright));
  ASSERT_TRUE(Decode(full[3], &dark));
  double brightAsDark = 0, unused = 0, darkAsDark = 0;
  Compare(bright, Expected(4, 187), &brightAsDark, &unused);
  Compare(dark, Expected(4, 187), &darkAsDark, &unused);
  EXPECT_LT(darkAsDark, 1.5);
  EXPECT_GT(brightAsDark, 10.0);
}

}  // namespace
