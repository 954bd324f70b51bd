// The exported conversion: a container written by the panorama writers
// comes out as one JPEG with its metadata.
#include <gtest/gtest.h>

#include <string>

#include "stitch/job/LumiskApi.h"
#include "stitch/output/PanoMetadata.h"
#include "tests/support/PanoTestPyramid.h"

namespace {

using namespace panotest;

TEST(ConvertPNOtoJPG, ContainerToJpeg) {
  std::unique_ptr<TestPano> pano = MakeTestPano(26, 1000, 333, 0.45, TJSAMP_420);
  const std::string container = TempPath("convert.pno"), jpeg = TempPath("convert.jpg");
  WriteContainer(*pano, container);
  ASSERT_EQ(ConvertPNOtoJPG(container.c_str(), jpeg.c_str(), 0, 80), 0);
  const Bytes bytes = ReadFile(jpeg);
  int w = 0, h = 0, subsampling = -1;
  const Bytes picture = DecodeBgr(bytes.data(), bytes.size(), &w, &h, &subsampling);
  EXPECT_EQ(w, 8192);
  EXPECT_EQ(h, 2728);
  EXPECT_EQ(subsampling, TJSAMP_420);
  ASSERT_GT(bytes.size(), static_cast<size_t>(2 + kExifBytesPlain + kXmpBytes));
  EXPECT_EQ(std::string(bytes.begin() + 6, bytes.begin() + 10), "Exif");
  EXPECT_EQ(bytes[2 + kExifBytesPlain + 1], 0xE1);

  // 4:2:0 tiles do not make a 4:4:4 picture; missing paths do not read.
  EXPECT_EQ(ConvertPNOtoJPG(container.c_str(), jpeg.c_str(), 1, 80), -3);
  EXPECT_EQ(ConvertPNOtoJPG(TempPath("none.pno").c_str(), jpeg.c_str(), 0, 80), -1);
  EXPECT_EQ(ConvertPNOtoJPG(nullptr, jpeg.c_str(), 0, 80), -1);
  EXPECT_EQ(ConvertPNOtoJPG(container.c_str(), nullptr, 0, 80), -1);
  EXPECT_EQ(ReadFile(jpeg), bytes);
}

}  // namespace
