// The recorder on the simulated board: a mode-0 capture becomes one whole
// .ori that the stitching library's reader accepts and whose sub-images are
// the scene's lenses at their brackets; failures leave the codes and files
// the control thread and the clients rely on.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "camera/TorvLoadOrder.h"
#include "camera/fpga_ctrl_services.h"
#include "camera/tests/RecorderFixture.h"
#include "platform/soc/LensPictureFile.h"
#include "platform/soc/SocSim.h"
#include "stitch/core/RawFileReader.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/SyntheticScene.h"

namespace {

namespace fs = std::filesystem;

constexpr int kCompactW = 816, kCompactH = 612;

struct Rgb {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

bool Decode(const uint8_t* jpeg, size_t size, Rgb* out) {
  tjhandle tj = tjInitDecompress();
  int subsampling = 0, colourspace = 0;
  bool ok = tjDecompressHeader3(tj, jpeg, size, &out->width, &out->height, &subsampling, &colourspace) == 0;
  if (ok) {
    out->pixels.resize(static_cast<size_t>(out->width) * out->height * 3);
    ok = tjDecompress2(tj, jpeg, size, out->pixels.data(), out->width, 0, out->height, TJPF_RGB, 0) == 0;
  }
  tjDestroy(tj);
  return ok;
}

// Mean absolute difference of `image` averaged down by `factor` against a
// picture of that size.
double Difference(const Rgb& image, int factor, const std::vector<uint8_t>& expected, int w, int h) {
  double sum = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        int v = 0;
        for (int j = 0; j < factor; ++j)
          for (int i = 0; i < factor; ++i)
            v += image.pixels[((static_cast<size_t>(y) * factor + j) * image.width + x * factor + i) * 3 + c];
        sum += std::fabs(static_cast<double>(v) / (factor * factor) - expected[(static_cast<size_t>(y) * w + x) * 3 + c]);
      }
  return sum / (3.0 * w * h);
}

template <typename T>
T At(const std::string& bytes, size_t offset) {
  T v;
  std::memcpy(&v, bytes.data() + offset, sizeof v);
  return v;
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class RecorderCapture : public RecorderTest {
protected:
  // The generator's picture of a lens at an exposure (shutter lines x line
  // length x gain), as the board maker stored its light.
  std::vector<uint8_t> Expected(int lens, double exposure) {
    soc::LensPicture picture;
    std::string error;
    EXPECT_TRUE(soc::ReadLensPicture(soc::LensPicturePath(Root(), lens), &picture, &error)) << error;
    const double scale = picture.brightness * exposure / picture.referenceExposure;
    std::vector<uint8_t> table(65536);
    for (int i = 0; i < 65536; ++i) {
      const double s = i / 65535.0;
      table[i] = static_cast<uint8_t>(testsupport::LinearToSrgb(16 * s * s * scale) * 255.0 + 0.5);
    }
    std::vector<uint8_t> out(picture.samples.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = table[picture.samples[i]];
    return out;
  }
};

TEST_F(RecorderCapture, Mode0IsOneWholeContainerOfTheScene) {
  Options().lensPictures = true;
  Open();
  TagControlSignals* c = Sigs();
  ASSERT_EQ(TorvSetSysTime(2026, 3, 4, 5, 6, 7), 0);
  c->gyroCorrect = 1;
  Capture();
  EXPECT_EQ(c->needCapture, 0);
  ASSERT_EQ(c->needSave, 0);
  Quit();

  const std::vector<std::string> names = Names(Dcim());
  ASSERT_EQ(names.size(), 1u);
  ASSERT_EQ(names[0].substr(0, 17), "2026-03-04_05.06.");
  ASSERT_EQ(names[0].substr(19), ".ori");
  const std::string path = Dcim() + names[0];
  const std::string bytes = testsupport::ReadWholeFile(path);

  // Layout: file type, header, lens and vignetting records, the index at
  // 78,076 (3,000 bytes), the data from 81,088, then the thumbnail.
  ASSERT_GT(bytes.size(), 81088u);
  EXPECT_EQ(At<uint16_t>(bytes, 0), kOriFileType);
  EXPECT_EQ(At<uint16_t>(bytes, 78076), jpgDataIndexToken);
  EXPECT_EQ(At<uint32_t>(bytes, 78078), 3000u);
  EXPECT_EQ(At<uint16_t>(bytes, 81082), jpgDataSecToken);
  const uint32_t dataLength = At<uint32_t>(bytes, 81084);
  std::vector<TagJpgDataIndexInfo> index(150);
  std::memcpy(index.data(), bytes.data() + 78082, 3000);
  uint64_t sum = 0;
  for (int k = 0; k < 150; ++k) {
    const TagJpgDataIndexInfo& e = index[k];
    EXPECT_EQ(e.imgType, k / 75 + 1);
    EXPECT_EQ(e.camIdx, k % 75 / 3);
    EXPECT_EQ(e.hdrIdx, k % 3);
    EXPECT_GT(e.jpgFileSize, 0) << "entry " << k;
    EXPECT_LE(static_cast<uint64_t>(e.jpgFileOffset) + e.jpgFileSize, dataLength);
    sum += static_cast<uint64_t>(e.jpgFileSize);
  }
  EXPECT_EQ(sum, dataLength);
  const size_t thumbAt = 81088 + static_cast<size_t>(dataLength);
  ASSERT_LE(thumbAt + 6, bytes.size());
  EXPECT_EQ(At<uint16_t>(bytes, thumbAt), thumbDataSecToken);
  const uint32_t thumbSize = At<uint32_t>(bytes, thumbAt + 2);
  EXPECT_EQ(thumbAt + 6 + thumbSize, bytes.size());

  // Header: the date set, mode 0 (hdrMode 2), the slots as the sequencer holds
  // them: the metered 6,000 gives 1,500, 6,000 and 24,000 (x 4 again).
  const TagRawImageInfo info = At<TagRawImageInfo>(bytes, 8);
  EXPECT_EQ(info.deviceId, 2);
  EXPECT_EQ(info.infoVersion, 1);
  EXPECT_EQ(info.shootDateYear, 2026);
  EXPECT_EQ(info.shootDateMon, 3);
  EXPECT_EQ(info.shootDateDay, 4);
  EXPECT_EQ(info.shootTimeHour, 5);
  EXPECT_EQ(info.shootIdx, 0);
  EXPECT_EQ(info.hdrMode, 2);
  EXPECT_EQ(info.oriQuality, 95);
  EXPECT_EQ(info.pnoQuality, 80);
  EXPECT_EQ(info.prevExpos, 32);
  const int lines[6] = {93, 375, 1200, 1200, 1200, 1200}, gains[6] = {16, 16, 20, 20, 20, 20};
  for (int e = 0; e < 6; ++e) {
    const OriExposure x = GetExposure(info, e);
    EXPECT_EQ(x.shutterLines, lines[e]) << e;
    EXPECT_EQ(x.gain, gains[e]) << e;
    EXPECT_EQ(x.totalRows, 3888) << e;
    EXPECT_EQ(x.totalLines, 2470) << e;
    const int shutter = Fpga().ExposureByte(e + 1, 0) << 16 | Fpga().ExposureByte(e + 1, 1) << 8 |
                        Fpga().ExposureByte(e + 1, 2);
    EXPECT_EQ(shutter / 16, x.shutterLines) << e;
    EXPECT_EQ((Fpga().ExposureByte(e + 1, 5) + 1) * (16 + (Fpga().ExposureByte(e + 1, 6) - 0x80) / 8), x.gain) << e;
  }
  EXPECT_EQ(c->lastExposure, 3888 * 375 / 120);
  EXPECT_EQ(c->lastIso, 100);
  EXPECT_NE(testsupport::ReadWholeFile(Root() + "/mnt/local/vertex.ini").find("plusvertexx="), std::string::npos);

  // 94 frames on each channel, the first and the burst repeats discarded.
  EXPECT_EQ(LogCount("Recv Frame Ch0 "), 94);
  EXPECT_EQ(LogCount("Recv Frame Ch1 "), 94);

  // The stitching library's reader takes it, and every half-size sub-image
  // is its lens at its bracket (better than any other lens's picture).
  RawFileReader reader;
  reader.SetFileSource(path.c_str());
  ASSERT_EQ(reader.ReadRawFile(), 0);
  std::vector<std::vector<uint8_t>> middle(25);
  for (int lens = 0; lens < 25; ++lens) middle[lens] = Expected(lens, 375.0 * 3888 * 16);
  for (int lens = 0; lens < 25; ++lens) {
    for (int e = 0; e < 3; ++e) {
      SCOPED_TRACE("lens " + std::to_string(lens) + " exposure " + std::to_string(e));
      const int size = reader.GetJpgFileSize(1, lens, e);
      ASSERT_GT(size, 0);
      std::vector<uint8_t> jpeg(static_cast<size_t>(size));
      ASSERT_TRUE(reader.GetJpgFile(jpeg.data(), 1, lens, e));
      Rgb image;
      ASSERT_TRUE(Decode(jpeg.data(), jpeg.size(), &image));
      ASSERT_EQ(image.width, kOriHalfWidth);
      ASSERT_EQ(image.height, kOriHalfHeight);
      const double own = Difference(image, 2, Expected(lens, 1.0 * lines[e] * 3888 * gains[e]), kCompactW, kCompactH);
      EXPECT_LT(own, 4.0);
      if (e == 1) {
        const int other = (lens + 1) % 25;
        EXPECT_GT(Difference(image, 2, middle[other], kCompactW, kCompactH), 2 * own + 2) << "lens " << other;
      }
    }
  }
  const int fullSize = reader.GetJpgFileSize(2, 12, 1);
  ASSERT_GT(fullSize, 0);
  std::vector<uint8_t> full(static_cast<size_t>(fullSize));
  ASSERT_TRUE(reader.GetJpgFile(full.data(), 2, 12, 1));
  Rgb fullImage;
  ASSERT_TRUE(Decode(full.data(), full.size(), &fullImage));
  EXPECT_EQ(fullImage.width, kOriFullWidth);
  EXPECT_LT(Difference(fullImage, 4, middle[12], kCompactW, kCompactH), 3.0);

  // The thumbnail: camera 12's half-size image at exposure 1, a quarter in
  // each direction, turned by 180 degrees.
  Rgb thumb;
  ASSERT_TRUE(Decode(reinterpret_cast<const uint8_t*>(bytes.data()) + thumbAt + 6, thumbSize, &thumb));
  ASSERT_EQ(thumb.width, 408);
  ASSERT_EQ(thumb.height, 306);
  std::vector<uint8_t> turned(middle[12].size() / 4);
  for (int y = 0; y < 306; ++y)
    for (int x = 0; x < 408; ++x)
      for (int ch = 0; ch < 3; ++ch) {
        int v = 0;
        for (int j = 0; j < 2; ++j)
          for (int i = 0; i < 2; ++i) v += middle[12][((static_cast<size_t>(y) * 2 + j) * kCompactW + x * 2 + i) * 3 + ch];
        turned[((static_cast<size_t>(305 - y)) * 408 + (407 - x)) * 3 + ch] = static_cast<uint8_t>((v + 2) / 4);
      }
  EXPECT_LT(Difference(thumb, 1, turned, 408, 306), 6.0);
}

}  // namespace
