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

#include <sys/resource.h>
#include <csignal>

#include "camera/TorvLoadOrder.h"
#include "camera/TorvRecorder.h"
#include "camera/fpga_ctrl_services.h"
#include "camera/tests/RecorderFixture.h"
#include "platform/soc/LensPictureFile.h"
#include "platform/soc/SocSim.h"
#include "stitch/core/RawFileReader.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/SyntheticScene.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRecorderCompactW = 816, kRecorderCompactH = 612;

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

std::vector<std::string> RecorderNames(const std::string& folder) {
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

  const std::vector<std::string> names = RecorderNames(Dcim());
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
  ASSERT_EQ(thumbAt + 6 + thumbSize, bytes.size());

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

  // 94 frames on each channel, the first and the burst repeats discarded;
  // every frame in time, however slowly the host codes it.
  EXPECT_EQ(LogCount("Retry TorvLoadNew"), 0);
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
      const double own = Difference(image, 2, Expected(lens, 1.0 * lines[e] * 3888 * gains[e]), kRecorderCompactW, kRecorderCompactH);
      EXPECT_LT(own, 4.0);
      if (e == 1) {
        const int other = (lens + 1) % 25;
        EXPECT_GT(Difference(image, 2, middle[other], kRecorderCompactW, kRecorderCompactH), 2 * own + 2) << "lens " << other;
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
  EXPECT_LT(Difference(fullImage, 4, middle[12], kRecorderCompactW, kRecorderCompactH), 3.0);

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
          for (int i = 0; i < 2; ++i) v += middle[12][((static_cast<size_t>(y) * 2 + j) * kRecorderCompactW + x * 2 + i) * 3 + ch];
        turned[((static_cast<size_t>(305 - y)) * 408 + (407 - x)) * 3 + ch] = static_cast<uint8_t>((v + 2) / 4);
      }
  // Coded again at quality 80, the fine texture differs by some levels; the
  // picture the other way round (or only flipped) differs by far more.
  const double match = Difference(thumb, 1, turned, 408, 306);
  EXPECT_LT(match, 12.0);
  for (int variant = 1; variant < 4; ++variant) {
    std::vector<uint8_t> other(turned.size());
    for (int y = 0; y < 306; ++y)
      for (int x = 0; x < 408; ++x)
        for (int ch = 0; ch < 3; ++ch) {
          const int sy = variant & 1 ? 305 - y : y, sx = variant & 2 ? 407 - x : x;
          other[(static_cast<size_t>(y) * 408 + x) * 3 + ch] = turned[(static_cast<size_t>(sy) * 408 + sx) * 3 + ch];
        }
    EXPECT_GT(Difference(thumb, 1, other, 408, 306), 3 * match) << "variant " << variant;
  }
}

// Failures before any frame: the code in needCapture, no file left.
struct StartFailureCase {
  const char* name;
  int code;
};

class RecorderStartFailure : public RecorderTest, public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(RecorderStartFailure, LeavesItsCodeAndNoFile) {
  Set("clock_speed", "20");  // no frame is waited for
  Open();
  const std::string code = GetParam().name;
  const std::string local = Root() + "/mnt/local/";
  if (code == "NoLensRecords") fs::remove(local + "CameraConf_800");
  // A vignetting file shorter than its 25 records counts as missing.
  if (code == "ShortVignetting") fs::resize_file(local + "CameraVignet_800", 76999);
  if (code == "NoCaptureFolder") fs::remove_all(Dcim());
  Capture();
  EXPECT_EQ(Sigs()->needCapture, GetParam().code);
  EXPECT_EQ(Sigs()->needSave, 255);
  if (fs::exists(Dcim())) {
    EXPECT_TRUE(RecorderNames(Dcim()).empty());
  }
  EXPECT_TRUE(LogHas("TorvVencCapture error"));
  // The capture released the FPGA: another user gets it.
  std::unique_lock<std::mutex> lock(TorvFpgaUseLock(), std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock());
}

const StartFailureCase kStartFailures[] = {{"NoLensRecords", 6}, {"ShortVignetting", 7}, {"NoCaptureFolder", 8}};
INSTANTIATE_TEST_SUITE_P(Codes, RecorderStartFailure, ::testing::ValuesIn(kStartFailures),
                         [](const ::testing::TestParamInfo<StartFailureCase>& i) { return std::string(i.param.name); });

// Sub-images that never yield frames: each wait of 300 ms is a retry; a
// panorama starts over at 8, 16 and 24 retries with the count carried and
// fails at 32; a two-half capture never starts over.
struct RetryCase {
  const char* name;
  int twoHalfIdx;
  int restarts;
};

class RecorderRetries : public RecorderTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RecorderRetries, EndWithCode10) {
  Set("clock_speed", "20");
  Open();
  soc::DropFrames(1 << 30);
  Sigs()->twoHalfIdx = static_cast<uint8_t>(GetParam().twoHalfIdx);
  Capture();
  EXPECT_EQ(Sigs()->needCapture, 0);
  EXPECT_EQ(Sigs()->needSave, 10);
  EXPECT_EQ(LogCount(": Restart TorvLoadNew\n"), GetParam().restarts);
  EXPECT_EQ(LogCount(": Retry TorvLoadNew\n"), 32);
  EXPECT_EQ(LogCount(": Start Cap\n"), GetParam().restarts + 1);
  EXPECT_TRUE(RecorderNames(Dcim()).empty());
}

const RetryCase kRetries[] = {{"Panorama", 0, 3}, {"TwoHalf", 1, 0}};
INSTANTIATE_TEST_SUITE_P(Drops, RecorderRetries, ::testing::ValuesIn(kRetries),
                         [](const ::testing::TestParamInfo<RetryCase>& i) { return std::string(i.param.name); });

// An encoder call that fails in the middle of a capture: the query of
// either channel gives code 10, the fetch 11 on the full-size channel and 12
// on the half-size one. The capture ends at once, its file is deleted and
// the FPGA is free again.
struct EncoderFailureCase {
  const char* name;
  const char* call;
  int codes[2];  // by the channel of the failing call
  friend void PrintTo(const EncoderFailureCase& c, std::ostream* os) { *os << c.call; }
};

class RecorderEncoderFailure : public RecorderTest, public ::testing::WithParamInterface<EncoderFailureCase> {};

TEST_P(RecorderEncoderFailure, EndsTheCaptureWithItsCode) {
  const std::string call = GetParam().call;
  Set("soc_fail", call + ":40");
  Open();
  Capture();
  EXPECT_EQ(Sigs()->needCapture, 0);
  // The channel of the failing call, from the media kit's log.
  int channel = -1;
  const std::string ok = " = 0x0";
  for (const std::string& line : soc::CallLog())
    if (channel < 0 && line.compare(0, call.size() + 1, call + " ") == 0 &&
        (line.size() < ok.size() || line.compare(line.size() - ok.size(), ok.size(), ok) != 0))
      channel = line[call.size() + 1] - '0';
  ASSERT_TRUE(channel == 0 || channel == 1);
  EXPECT_EQ(Sigs()->needSave, GetParam().codes[channel]);
  if (call == "HI_MPI_VENC_Query") {
    EXPECT_EQ(LogCount(channel == 0 ? "HI_MPI_VENC_Query(VencChn0) error" : "HI_MPI_VENC_Query(VencChn1) error"), 1);
  }
  // About 20 frames came on each channel; no more after the failure.
  EXPECT_GE(LogCount("Recv Frame Ch0 "), 15);
  EXPECT_LE(LogCount("Recv Frame Ch0 "), 22);
  EXPECT_TRUE(RecorderNames(Dcim()).empty());
  std::unique_lock<std::mutex> lock(TorvFpgaUseLock(), std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock());
}

const EncoderFailureCase kEncoderFailures[] = {{"Query", "HI_MPI_VENC_Query", {10, 10}},
                                               {"Fetch", "HI_MPI_VENC_GetStream", {11, 12}}};
INSTANTIATE_TEST_SUITE_P(Codes, RecorderEncoderFailure, ::testing::ValuesIn(kEncoderFailures),
                         [](const ::testing::TestParamInfo<EncoderFailureCase>& i) { return std::string(i.param.name); });

// A disk that fills up while the frames arrive: the capture ends with
// needSave 5 and the file stays under its tmp name, never a finished capture
// with broken offsets.
TEST_F(RecorderTest, DiskFullMidCaptureLeavesTheTmpFile) {
  Open();
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  struct rlimit limited = before;
  limited.rlim_cur = 1 << 20;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  Capture();
  setrlimit(RLIMIT_FSIZE, &before);
  EXPECT_EQ(Sigs()->needCapture, 0);
  EXPECT_EQ(Sigs()->needSave, 5);
  const std::vector<std::string> names = RecorderNames(Dcim());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(fs::path(names[0]).extension(), ".tmp");
  // The index as the capture started it: every entry names its kind, camera
  // and exposure, with no image yet, so that readers can check each entry.
  const std::string bytes = testsupport::ReadWholeFile(Dcim() + names[0]);
  ASSERT_GT(bytes.size(), 81088u);
  ASSERT_EQ(At<uint16_t>(bytes, 78076), jpgDataIndexToken);
  for (int k = 0; k < 150; ++k) {
    const TagJpgDataIndexInfo e = At<TagJpgDataIndexInfo>(bytes, 78082 + 20 * k);
    EXPECT_EQ(e.imgType, k / 75 + 1) << k;
    EXPECT_EQ(e.camIdx, k % 75 / 3) << k;
    EXPECT_EQ(e.hdrIdx, k % 3) << k;
    EXPECT_EQ(e.jpgFileOffset, 0) << k;
    EXPECT_EQ(e.jpgFileSize, 0) << k;
  }
}

// A single-camera shot: the first full-size frame of the camera, as a JPEG.
TEST_F(RecorderCapture, SingleCameraShotIsItsFirstFullSizeFrame) {
  Options().capture.lenses = {5};
  Options().lensPictures = true;
  Open();
  TagControlSignals* c = Sigs();
  c->saveSingle = 6;
  c->captureMode = 1;
  c->manualExpsUs = 12000;
  c->manualIso = 100;
  Capture();
  EXPECT_EQ(c->needSave, 0);
  ASSERT_EQ(RecorderNames(Dcim()), std::vector<std::string>{"05.jpg"});
  const std::string jpeg = testsupport::ReadWholeFile(Dcim() + "05.jpg");
  Rgb image;
  ASSERT_TRUE(Decode(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size(), &image));
  EXPECT_EQ(image.width, kOriFullWidth);
  // Slot 1 of mode 1 is the manual exposure itself: 12,000 us in lines of 3,888 clocks.
  const int lines = 12000 * 960 / 1944 / 16;
  EXPECT_LT(Difference(image, 4, Expected(5, 1.0 * lines * 3888 * 16), kRecorderCompactW, kRecorderCompactH), 3.0);
  EXPECT_EQ(LogCount("Recv Frame Ch0 "), 1);
}

// Captures of flat grey lenses (cheap to code) checked for their layout.
class RecorderLayout : public RecorderTest {
protected:
  // The one finished capture in DCIM, read back: its bytes, header and index.
  // Callers wrap it in ASSERT_NO_FATAL_FAILURE: a failed read ends the test.
  void ReadCapture(int entries, std::string* bytes, TagRawImageInfo* info, std::vector<TagJpgDataIndexInfo>* index) {
    const std::vector<std::string> names = RecorderNames(Dcim());
    ASSERT_EQ(names.size(), 1u);
    ASSERT_EQ(fs::path(names[0]).extension(), ".ori");
    const std::string path = Dcim() + names[0];
    RawFileReader reader;
    reader.SetFileSource(path.c_str());
    ASSERT_EQ(reader.ReadRawFile(), 0);
    *bytes = testsupport::ReadWholeFile(path);
    ASSERT_GE(bytes->size(), 78082u + entries * 20u + 6u);
    *info = At<TagRawImageInfo>(*bytes, 8);
    ASSERT_EQ(At<uint32_t>(*bytes, 78078), static_cast<uint32_t>(entries * 20));
    index->resize(static_cast<size_t>(entries));
    std::memcpy(index->data(), bytes->data() + 78082, static_cast<size_t>(entries) * 20);
    const uint32_t length = At<uint32_t>(*bytes, 78082 + entries * 20 + 2);
    uint64_t sum = 0;
    for (const TagJpgDataIndexInfo& e : *index) {
      EXPECT_GT(e.jpgFileSize, 0);
      sum += static_cast<uint64_t>(e.jpgFileSize);
    }
    EXPECT_EQ(sum, length);
  }
};

TEST_F(RecorderLayout, Mode2HasSixExposures) {
  Open();
  Sigs()->captureMode = 2;
  Capture();
  ASSERT_EQ(Sigs()->needSave, 0);
  std::string bytes;
  TagRawImageInfo info;
  std::vector<TagJpgDataIndexInfo> index;
  ASSERT_NO_FATAL_FAILURE(ReadCapture(300, &bytes, &info, &index));
  EXPECT_EQ(info.hdrMode, 4);
  EXPECT_EQ(At<uint16_t>(bytes, 84082), jpgDataSecToken);  // data from 84,088
  EXPECT_EQ(LogCount("Retry TorvLoadNew"), 0);
  EXPECT_EQ(LogCount("Recv Frame Ch0 "), 187);
  EXPECT_EQ(LogCount("Recv Frame Ch1 "), 187);
  // Brackets E/8 .. 4E of the metered 6,000: 750 .. 24,000.
  EXPECT_EQ(GetExposure(info, 0).shutterLines, 46);
  EXPECT_EQ(GetExposure(info, 3).shutterLines, 375);
  EXPECT_EQ(GetExposure(info, 5).shutterLines, 1200);
  EXPECT_EQ(Sigs()->lastExposure, 3888 * 375 / 120);
}

// Two passes into one file: the first stores the cameras marked 1 in the
// two-half table, the second (with the first pass's exposure) the others.
TEST_F(RecorderLayout, TwoHalfCaptureStoresEachHalfsCameras) {
  Open();
  Sigs()->twoHalfIdx = 1;
  Capture();
  ASSERT_EQ(Sigs()->needSave, 0);
  EXPECT_TRUE(RecorderNames(Dcim()).empty() || fs::path(RecorderNames(Dcim())[0]).extension() == ".tmp");
  Sigs()->twoHalfIdx = 2;
  Capture();
  ASSERT_EQ(Sigs()->needSave, 0);
  std::string bytes;
  TagRawImageInfo info;
  std::vector<TagJpgDataIndexInfo> index;
  ASSERT_NO_FATAL_FAILURE(ReadCapture(150, &bytes, &info, &index));
  EXPECT_EQ(info.twoHalfMode, 1);
  int32_t lastOfFirst = -1, firstOfSecond = INT32_MAX;
  for (const TagJpgDataIndexInfo& e : index) {
    if (kTorvTwoHalfTable[e.camIdx]) lastOfFirst = std::max(lastOfFirst, e.jpgFileOffset);
    else firstOfSecond = std::min(firstOfSecond, e.jpgFileOffset);
  }
  EXPECT_LT(lastOfFirst, firstOfSecond);
  EXPECT_EQ(LogCount(": Start Cap\n"), 2);
}

// With saveRaw set, a panorama that ended well goes on to the raw dump,
// which answers needSave itself: here its first frame is larger than the
// raw buffer (13), the capture file itself stays finished.
TEST_F(RecorderLayout, FinishedCaptureGoesOnToTheRawDump) {
  Open();
  soc::BayerDumpForm form;
  form.height = kOriFullHeight + 2;
  soc::SetBayerDumpForm(form);
  Sigs()->saveRaw = 1;
  Capture();
  EXPECT_EQ(Sigs()->needCapture, 0);
  EXPECT_EQ(Sigs()->needSave, 13);
  EXPECT_EQ(Sigs()->rawLoadInfo, 255);
  EXPECT_EQ(LogCount("DumpRaw layIdx:"), 1);
  const std::vector<std::string> names = RecorderNames(Dcim());
  ASSERT_EQ(names.size(), 2u);  // the capture and its raw folder
  EXPECT_EQ(fs::path(names[1]).extension(), ".ori");
  EXPECT_TRUE(fs::is_directory(Dcim() + names[0]));
  EXPECT_EQ(names[0] + ".ori", names[1]);
  RawFileReader reader;
  const std::string path = Dcim() + names[1];
  reader.SetFileSource(path.c_str());
  EXPECT_EQ(reader.ReadRawFile(), 0);
}

// One sub-image that yields no frames: the wait times out once and the load
// is repeated; in the middle of a layer the counters step back one frame
// first, at a layer's first load they stay. Either way the capture is whole.
struct DropCase {
  const char* name;
  const char* load;   // sub-image sent (counted from 1: 8 primings, then the load order)
  const char* twice;  // the frame line received twice, or none
  int frames;         // frames on channel 0
};

class RecorderDrop : public RecorderLayout, public ::testing::WithParamInterface<DropCase> {};

TEST_P(RecorderDrop, RepeatsTheLoad) {
  Set("soc_drop_load", GetParam().load);
  Open();
  Capture();
  ASSERT_EQ(Sigs()->needSave, 0);
  EXPECT_EQ(LogCount(": Retry TorvLoadNew\n"), 1);
  EXPECT_EQ(LogCount("Recv Frame Ch0 "), GetParam().frames);
  EXPECT_EQ(LogCount(GetParam().twice), GetParam().frames == 94 ? 1 : 2);
  std::string bytes;
  TagRawImageInfo info;
  std::vector<TagJpgDataIndexInfo> index;
  ASSERT_NO_FATAL_FAILURE(ReadCapture(150, &bytes, &info, &index));
}

const DropCase kDrops[] = {
    {"MidLayer", "20", "Recv Frame Ch0 10\n", 95},     // position 11: back to 10
    {"LayerStart", "42", "Recv Frame Ch0 32\n", 94},   // position 33 = cntA: nothing stepped back
    {"Layer2Start", "72", "Recv Frame Ch0 62\n", 94},  // position 63 = cntB: nothing stepped back
};
INSTANTIATE_TEST_SUITE_P(Drops, RecorderDrop, ::testing::ValuesIn(kDrops),
                         [](const ::testing::TestParamInfo<DropCase>& i) { return std::string(i.param.name); });

// The thumbnail's source is the half-size frame of the thumbnail camera at
// the middle exposure: exposure 1 of 3, exposure 3 of 6. Every frame of a
// whole capture is placed from made-up streams, each frame's bytes its own.
TEST(RecorderThumbnail, SourceIsTheMiddleExposureOfItsCamera) {
  struct Case {
    int mode, camera, exposure;
  } const cases[] = {{0, 12, 1}, {0, 24, 1}, {2, 12, 3}, {4, 7, 3}};
  for (const Case& k : cases) {
    SCOPED_TRACE("mode " + std::to_string(k.mode) + " camera " + std::to_string(k.camera));
    auto en = std::make_unique<TagTorvVencStatus>();
    auto c = std::make_unique<TagControlSignals>();
    TorvInitControlSignals(c.get());
    c->thumbCamIdx = static_cast<uint8_t>(k.camera);
    en->mode = k.mode;
    en->oriFile.reset(std::tmpfile());
    ASSERT_TRUE(en->oriFile);
    const int exposures = k.mode < 2 ? 3 : 6;
    const int frames = 31 * exposures + 1;
    for (int n = 0; n < frames; ++n) {
      std::string bytes = "half-size frame " + std::to_string(n);
      VENC_PACK_S pack{};
      pack.pu8Addr = reinterpret_cast<HI_U8*>(&bytes[0]);
      pack.u32Len = static_cast<HI_U32>(bytes.size());
      VENC_STREAM_S stream{};
      stream.pstPack = &pack;
      stream.u32PackCount = 1;
      ASSERT_EQ(SAMPLE_COMM_VENC_SaveSnap(&stream, en.get(), 1, c.get()), 0);
    }
    ASSERT_EQ(en->halfCnt, frames);
    const TagJpgDataIndexInfo& entry = en->jpgDataIndex[k.camera * exposures + k.exposure];
    ASSERT_EQ(entry.imgType, 1);
    ASSERT_EQ(entry.camIdx, k.camera);
    ASSERT_EQ(entry.hdrIdx, k.exposure);
    std::string stored(static_cast<size_t>(entry.jpgFileSize), '\0');
    ASSERT_EQ(std::fseek(en->oriFile.get(), entry.jpgFileOffset, SEEK_SET), 0);
    ASSERT_EQ(std::fread(&stored[0], 1, stored.size(), en->oriFile.get()), stored.size());
    ASSERT_EQ(en->jpgFileBufUsed, entry.jpgFileSize);
    EXPECT_EQ(std::string(en->jpgFileBuf.begin(), en->jpgFileBuf.begin() + en->jpgFileBufUsed), stored);
  }
}

}  // namespace
