// The raw dump: dump order, frame preparation, the DNG file read back with
// libtiff, the Bayer frame from the video input, and the whole list with the
// control thread serving the sub-image requests.
#include <sys/stat.h>
#include <tiffio.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <set>

#include "camera/TorvDng.h"
#include "camera/TorvExposure.h"
#include "camera/TorvHandleControl.h"
#include "camera/TorvMediaPipeline.h"
#include "camera/TorvRawDump.h"
#include "camera/TorvRawFrame.h"
#include "camera/TorvRawPrep.h"
#include "camera/TorvRawTables.h"
#include "camera/tests/MediaChain.h"
#include "platform/TorvSys.h"
#include "platform/soc/SocSim.h"

namespace {

constexpr int W = kTorvRawWidth, H = kTorvRawHeight;
constexpr size_t kSamples = static_cast<size_t>(W) * H;

// The SoC's test pattern: (14 + (x + 3 y) mod 1000) << 6.
uint16_t Pattern(int x, int y) { return static_cast<uint16_t>((14 + (x + 3 * y) % 1000) << 6); }

std::vector<uint16_t> PatternFrame(bool swapped) {
  std::vector<uint16_t> f(kSamples);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) f[static_cast<size_t>(y) * W + (swapped ? x ^ 2 : x)] = Pattern(x, y);
  return f;
}

// Dither off, so that prepared samples follow from the black level alone.
void NoDither() {
  InitRandomTable();
  std::memset(g_rndTable, 0, sizeof g_rndTable);
}

// ---------------------------------------------------------------- order

TEST(RawDumpOrder, LayersThenExposuresThenPositions) {
  for (int exposures : {3, 6}) {
    const std::vector<TorvRawEntry> order = TorvRawDumpOrder(exposures);
    ASSERT_EQ(order.size(), 25u * exposures);
    std::set<std::pair<int, int>> seen;
    for (size_t n = 0; n < order.size(); ++n) {
      const TorvRawEntry& e = order[n];
      const int layer = n < 9u * exposures ? 0 : n < 17u * exposures ? 1 : 2;
      EXPECT_EQ(e.layer, layer) << n;
      EXPECT_EQ(e.subIdx % 6, e.hdrIdx) << n;
      seen.insert({e.camIdx, e.hdrIdx});
    }
    EXPECT_EQ(seen.size(), order.size());
    // Camera 24 is the eighth position of layer 1.
    const TorvRawEntry& c24 = order[9 * exposures + 7];
    EXPECT_EQ(c24.camIdx, 24);
    EXPECT_EQ(c24.layer, 1);
    EXPECT_EQ(c24.subIdx, 42);
    EXPECT_EQ(c24.hdrIdx, 0);
    const TorvRawEntry& last = order.back();
    EXPECT_EQ(last.camIdx, 23);
    EXPECT_EQ(last.layer, 2);
    EXPECT_EQ(last.subIdx, 42 + exposures - 1);
    EXPECT_EQ(order[9 * exposures + 6].camIdx, 15);
    EXPECT_EQ(order[17 * exposures].camIdx, 16);
    EXPECT_EQ(order[9].camIdx, 0);
    EXPECT_EQ(order[9].subIdx, 1);
  }
}

TEST(RawDumpNames, FolderAndDateTime) {
  char date[20];
  EXPECT_EQ(TorvRawFolder("/mnt/udisk/DCIM/2024-03-05_14.07.09.ori"), "/mnt/udisk/DCIM/2024-03-05_14.07.09/");
  ASSERT_TRUE(TorvRawDateTime("/mnt/udisk/DCIM/2024-03-05_14.07.09.ori", date));
  EXPECT_STREQ(date, "2024:03:05 14:07:09");
  ASSERT_TRUE(TorvRawDateTime("/mnt/udisk/DCIM/Hall-2_2025-12-31_23.59.58.dwo", date));
  EXPECT_STREQ(date, "2025:12:31 23:59:58");
  EXPECT_FALSE(TorvRawDateTime("/mnt/udisk/DCIM/short.ori", date));
}

// ---------------------------------------------------------------- preparation

struct PrepCase {
  int camIdx, phase;
  int column, value, dither;  // 10-bit value and dither at row 0
  int expectedColumn, expected;
};

TEST(PreProcRawData, BlackLevelDitherAndOrientation) {
  const PrepCase cases[] = {
      {0, 1, 8, 10, 7, 8, 0},             // below the black level
      {0, 1, 8, 1023, 7, 8, 1002},        // full dither at the top
      {0, 1, 8, 100, 7, 8, 100 - 1 - 14},  // 64..191: dither >> 2
      {0, 1, 8, 200, 7, 8, 200 - 3 - 14},  // 192..383: dither >> 1
      {0, 1, 8, 50, 7, 8, 50 - 14},        // below 64: dither >> 3
      {0, -1, 8, 500, 0, 10, 486},         // swapped pairs come back
      {5, 1, 8, 500, 0, W - 1 - 8, 486},   // mirrored
      {5, -1, 8, 500, 0, (W - 1 - 8) ^ 2, 486},
      {24, 1, 0, 700, 0, 0, 686},
      {22, 1, 0, 700, 0, W - 1, 686},
  };
  InitRandomTable();
  for (const PrepCase& k : cases) {
    std::memset(g_rndTable, 0, sizeof g_rndTable);
    g_rndTable[k.column] = static_cast<uint8_t>(k.dither);
    std::vector<uint16_t> frame(static_cast<size_t>(W) * 2, 14 << 6);
    frame[static_cast<size_t>(k.column)] = static_cast<uint16_t>(k.value << 6);
    int phases[25] = {};
    phases[k.camIdx] = k.phase;
    PreProcRawData(frame.data(), W, 2, k.camIdx, phases);
    EXPECT_EQ(frame[static_cast<size_t>(k.expectedColumn)], k.expected << 6)
        << "camera " << k.camIdx << " value " << k.value << " dither " << k.dither;
    EXPECT_EQ(phases[k.camIdx], k.phase);
  }
}

TEST(PreProcRawData, PhaseDecisionAndItsRepair) {
  NoDither();
  const std::vector<uint16_t> normal = PatternFrame(false), swapped = PatternFrame(true);
  // Exactly sized buffers: the last group of the last row reads nothing behind them.
  EXPECT_EQ(TorvRawPhase(normal.data(), W, H), 1);
  EXPECT_EQ(TorvRawPhase(swapped.data(), W, H), -1);
  for (int cam : {0, 5}) {
    std::vector<uint16_t> a = normal, b = swapped;
    int phasesA[25] = {}, phasesB[25] = {};
    PreProcRawData(a.data(), W, H, cam, phasesA);
    PreProcRawData(b.data(), W, H, cam, phasesB);
    EXPECT_EQ(phasesA[cam], 1);
    EXPECT_EQ(phasesB[cam], -1);
    EXPECT_TRUE(a == b) << "camera " << cam;
  }
}

// ---------------------------------------------------------------- DNG

TEST(DngTone, RisesThroughTheCurvesFirstValuesToItsTop) {
  const uint16_t* tone = TorvDngToneTable();
  EXPECT_EQ(tone[0], 0);
  EXPECT_EQ(tone[16], 0);                          // curve[1] = 0
  EXPECT_EQ(tone[32], 100);                        // 0.0061 x 16384
  EXPECT_EQ(tone[48], 229);                        // 0.014
  EXPECT_EQ(tone[80], 483);                        // 0.0295
  EXPECT_EQ(tone[16368], 16333);                   // 0.9969 at the step of the last value
  EXPECT_EQ(tone[16383], 16338);                   // the last steps run on along the last piece
  for (int i = 1; i < 16384; ++i) ASSERT_GE(tone[i], tone[i - 1]) << i;
}

struct DngFile {
  TIFF* tif = nullptr;
  explicit DngFile(const std::string& path) : tif(TIFFOpen(path.c_str(), "r")) {}
  ~DngFile() {
    if (tif) TIFFClose(tif);
  }
};

// The image fields of the current directory; every directory is
// uncompressed and interleaved.
struct Directory {
  uint32_t subfile;
  int width, height;
  uint16_t bits, samples, photometric;
};

void ExpectDirectory(TIFF* tif, const Directory& d) {
  uint32_t subfile = 99, w = 0, h = 0;
  uint16_t bits = 0, spp = 0, photometric = 0, compression = 0, planar = 0;
  TIFFGetField(tif, TIFFTAG_SUBFILETYPE, &subfile);
  TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h);
  TIFFGetField(tif, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetField(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
  TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
  TIFFGetField(tif, TIFFTAG_PLANARCONFIG, &planar);
  EXPECT_EQ(subfile, d.subfile);
  EXPECT_EQ(w, static_cast<uint32_t>(d.width));
  EXPECT_EQ(h, static_cast<uint32_t>(d.height));
  EXPECT_EQ(bits, d.bits);
  EXPECT_EQ(spp, d.samples);
  EXPECT_EQ(photometric, d.photometric);
  EXPECT_EQ(compression, COMPRESSION_NONE);
  EXPECT_EQ(planar, PLANARCONFIG_CONTIG);
}

// Reads back a DNG and checks its three directories; `raw` gets the CFA rows.
// Callers wrap it in ASSERT_NO_FATAL_FAILURE: a file that cannot be read ends the test.
void CheckDng(const std::string& path, int camIdx, const char* dateTime, float exposureTime, int iso, int program,
              float bias, std::vector<uint16_t>* raw, std::vector<uint8_t>* preview = nullptr) {
  DngFile f(path);
  ASSERT_NE(f.tif, nullptr) << path;
  TIFF* tif = f.tif;
  EXPECT_FALSE(TIFFIsBigEndian(tif));
  ExpectDirectory(tif, {1, 816, 612, 8, 3, PHOTOMETRIC_RGB});
  uint16_t orientation = 0, illuminant = 0;
  TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation);
  EXPECT_EQ(orientation, 1);
  char *make = nullptr, *model = nullptr, *software = nullptr, *date = nullptr, *unique = nullptr;
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_MAKE, &make));
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_MODEL, &model));
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_SOFTWARE, &software));
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_DATETIME, &date));
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_UNIQUECAMERAMODEL, &unique));
  EXPECT_STREQ(make, "Torvan");
  EXPECT_STREQ(model, "Torvan");
  EXPECT_STREQ(software, "Torvan Kestrio");
  EXPECT_STREQ(date, dateTime);
  EXPECT_STREQ(unique, "Torvan Oxa Q");
  uint8_t* version = nullptr;
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_DNGVERSION, &version));
  EXPECT_EQ(std::vector<int>(version, version + 4), std::vector<int>({1, 1, 0, 0}));
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_DNGBACKWARDVERSION, &version));
  EXPECT_EQ(std::vector<int>(version, version + 4), std::vector<int>({1, 0, 0, 0}));
  uint16_t count = 0;
  float* values = nullptr;
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_COLORMATRIX1, &count, &values));
  ASSERT_EQ(count, 9);
  EXPECT_FLOAT_EQ(values[0], 1.69267f);
  EXPECT_FLOAT_EQ(values[2], -0.0841813f);
  EXPECT_FLOAT_EQ(values[8], 1.04934f);
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_ASSHOTNEUTRAL, &count, &values));
  EXPECT_EQ(std::vector<float>(values, values + count), std::vector<float>({1, 1, 1}));
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_CALIBRATIONILLUMINANT1, &illuminant));
  EXPECT_EQ(illuminant, 23);
  if (preview) {
    preview->assign(816 * 612 * 3, 0);
    for (uint32_t y = 0; y < 612; ++y) ASSERT_EQ(TIFFReadScanline(tif, preview->data() + y * 816 * 3, y, 0), 1);
  }
  uint64_t exifOffset = 0;
  uint64_t* subOffsets = nullptr;
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_EXIFIFD, &exifOffset));
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_SUBIFD, &count, &subOffsets));
  ASSERT_EQ(count, 1);
  const uint64_t subOffset = subOffsets[0];

  ASSERT_TRUE(TIFFReadEXIFDirectory(tif, exifOffset));
  float number = 0;
  uint16_t isoCount = 0, exposureProgram = 0, flash = 0, focal35 = 0;
  uint16_t* isoValues = nullptr;
  ASSERT_TRUE(TIFFGetField(tif, EXIFTAG_FNUMBER, &number));
  EXPECT_NEAR(number, 2.2, 1e-6);
  ASSERT_TRUE(TIFFGetField(tif, EXIFTAG_FOCALLENGTH, &number));
  EXPECT_NEAR(number, 3.85, 1e-6);
  ASSERT_TRUE(TIFFGetField(tif, EXIFTAG_FOCALLENGTHIN35MMFILM, &focal35));
  EXPECT_EQ(focal35, 29);
  ASSERT_TRUE(TIFFGetField(tif, EXIFTAG_EXPOSURETIME, &number));
  EXPECT_NEAR(number, exposureTime, exposureTime * 1e-5);
  ASSERT_TRUE(TIFFGetField(tif, EXIFTAG_ISOSPEEDRATINGS, &isoCount, &isoValues));
  ASSERT_EQ(isoCount, 1);
  EXPECT_EQ(isoValues[0], iso);
  ASSERT_TRUE(TIFFGetField(tif, EXIFTAG_EXPOSUREPROGRAM, &exposureProgram));
  EXPECT_EQ(exposureProgram, program);
  ASSERT_TRUE(TIFFGetField(tif, EXIFTAG_DATETIMEORIGINAL, &date));
  EXPECT_STREQ(date, dateTime);
  ASSERT_TRUE(TIFFGetField(tif, EXIFTAG_DATETIMEDIGITIZED, &date));
  EXPECT_STREQ(date, dateTime);
  ASSERT_TRUE(TIFFGetField(tif, EXIFTAG_FLASH, &flash));
  EXPECT_EQ(flash, 32);
  ASSERT_TRUE(TIFFGetField(tif, EXIFTAG_EXPOSUREBIASVALUE, &number));
  EXPECT_NEAR(number, bias, 1e-6);

  ASSERT_TRUE(TIFFSetSubDirectory(tif, subOffset));
  ExpectDirectory(tif, {0, W, H, 16, 1, PHOTOMETRIC_CFA});
  uint16_t* dims = nullptr;
  uint8_t* pattern = nullptr;
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_CFAREPEATPATTERNDIM, &dims));
  EXPECT_EQ(std::vector<int>(dims, dims + 2), std::vector<int>({2, 2}));
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_CFAPATTERN, &count, &pattern));
  ASSERT_EQ(count, 4);
  const bool blueFirst = camIdx == 0 || camIdx == 1 || camIdx == 23 || camIdx == 24;
  EXPECT_EQ(std::vector<int>(pattern, pattern + 4),
            blueFirst ? std::vector<int>({2, 1, 1, 0}) : std::vector<int>({0, 1, 1, 2}));
  uint32_t* white = nullptr;
  ASSERT_TRUE(TIFFGetField(tif, TIFFTAG_WHITELEVEL, &count, &white));
  EXPECT_EQ(white[0], 65535u);
  raw->assign(kSamples, 0);
  for (int y = 0; y < H; ++y)
    ASSERT_EQ(TIFFReadScanline(tif, raw->data() + static_cast<size_t>(y) * W, static_cast<uint32_t>(y), 0), 1);
}

// The pattern after preparation without dither: black level off, and turned
// by 180 degrees for the cameras mounted upside down.
void CheckPatternRaw(const std::vector<uint16_t>& raw, int camIdx) {
  const bool upright = TorvRawUpright(camIdx);
  for (int r = 0; r < H; r += 7) {
    for (int d = 0; d < W; d += 3) {
      const int x = upright ? d : W - 1 - d, y = upright ? r : H - 1 - r;
      ASSERT_EQ(raw[static_cast<size_t>(r) * W + d], Pattern(x, y) - (14 << 6)) << "camera " << camIdx << " " << d << "," << r;
    }
  }
}

class RawDngTest : public BoardTest {};

TEST_F(RawDngTest, WritesPreviewRawAndExifDirectories) {
  StartBoard();
  NoDither();
  TorvRawShot shot;
  shot.mode = 4;
  shot.gain[4] = 40;  // 2.5x: ISO 250
  shot.expsTime[4] = 0.0125f;
  shot.isoMode = 1;
  shot.evBiasMode = -2;
  shot.oriPath = "/mnt/udisk/DCIM/Hall2024-03-05_14.07.09.ori";
  for (int cam : {0, 5}) {
    std::vector<uint16_t> frame = PatternFrame(false);
    int phases[25] = {};
    PreProcRawData(frame.data(), W, H, cam, phases);
    const std::string path = torvsys::MapPath("/mnt/udisk/DCIM/RAW_" + std::to_string(cam) + ".dng");
    ASSERT_EQ(TorvSaveDNG(frame.data(), W, H, cam, 4, &shot, path.c_str()), 0);
    std::vector<uint16_t> raw;
    ASSERT_NO_FATAL_FAILURE(CheckDng(path, cam, "2024:03:05 14:07:09", 0.0125f, 250, 2, -2.0f / 3, &raw));
    CheckPatternRaw(raw, cam);
  }
}

TEST_F(RawDngTest, PreviewOfAGreyFrameAndOfRedAlone) {
  StartBoard();
  TorvRawShot shot;
  shot.oriPath = "/mnt/udisk/DCIM/2024-03-05_14.07.09.ori";
  const uint16_t* tone = TorvDngToneTable();
  for (int cam : {1, 12}) {
    SCOPED_TRACE("camera " + std::to_string(cam));
    // A flat frame: the colour matrix keeps grey, the tone table gives the byte.
    std::vector<uint16_t> frame(kSamples, 400 << 6);
    ASSERT_EQ(TorvSaveDNG(frame.data(), W, H, cam, 0, &shot, torvsys::MapPath("/mnt/udisk/DCIM/grey.dng").c_str()), 0);
    std::vector<uint16_t> raw;
    std::vector<uint8_t> preview;
    ASSERT_NO_FATAL_FAILURE(CheckDng(torvsys::MapPath("/mnt/udisk/DCIM/grey.dng"), cam, "2024:03:05 14:07:09", 0, 0, 6,
                                     0, &raw, &preview));
    for (uint8_t v : preview) ASSERT_EQ(v, tone[400 << 4] >> 6);
    // Only the red sites of the prepared frame lit (blue-green / green-red
    // rows, columns mirrored for the cameras mounted upside down).
    std::fill(frame.begin(), frame.end(), 0);
    const bool upright = TorvRawUpright(cam);
    for (int y = 1; y < H; y += 2)
      for (int x = upright ? 1 : 0; x < W; x += 2) frame[static_cast<size_t>(y) * W + x] = 600 << 6;
    ASSERT_EQ(TorvSaveDNG(frame.data(), W, H, cam, 0, &shot, torvsys::MapPath("/mnt/udisk/DCIM/red.dng").c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(CheckDng(torvsys::MapPath("/mnt/udisk/DCIM/red.dng"), cam, "2024:03:05 14:07:09", 0, 0, 6,
                                     0, &raw, &preview));
    const int red = std::min(16383, (440 * (600 << 4) + 128) >> 8);
    for (size_t i = 0; i < preview.size(); i += 3) {
      ASSERT_EQ(preview[i], tone[red] >> 6) << i;
      ASSERT_EQ(preview[i + 1], 0) << i;
      ASSERT_EQ(preview[i + 2], 0) << i;
    }
  }
}

TEST_F(RawDngTest, AFileThatCannotBeCreatedFails) {
  StartBoard();
  TorvRawShot shot;
  shot.oriPath = "/mnt/udisk/DCIM/2024-03-05_14.07.09.ori";
  std::vector<uint16_t> frame(kSamples, 0);
  EXPECT_EQ(TorvSaveDNG(frame.data(), W, H, 0, 0, &shot, torvsys::MapPath("/mnt/udisk/DCIM/missing/RAW_00_0.dng").c_str()), -1);
}

// ---------------------------------------------------------------- frame dump and list

class RawFrameTest : public MediaChainTest {};

TEST_F(RawFrameTest, DumpHonoursTheStrideAndRefusesFramesLargerThanTheBuffer) {
  StartBoard();
  ASSERT_EQ(RunChain([this] {
              soc::BayerDumpForm form;
              form.strideExtra = 64;
              form.testPattern = true;
              soc::SetBayerDumpForm(form);
              std::vector<uint16_t> raw(kSamples, 1);
              ASSERT_EQ(TorvDumpRaw(raw.data(), raw.size()), 0);
              EXPECT_TRUE(raw == PatternFrame(false));
              // The mapping covers stride x height bytes and no more.
              const uint64_t end = soc::BayerFramePhys() + uint64_t{W + 64} * 2 * H;
              const uint64_t lastPage = (end - 1) / 4096 * 4096;
              EXPECT_GT(Sim().Registers().PageMaps(lastPage), 0);
              EXPECT_EQ(Sim().Registers().PageMaps(lastPage + 4096), 0);
              // The dump register is set during the dump and restored after it.
              EXPECT_EQ(Sim().Registers().Value(0x11380210), 0u);

              form.height = H + 4;
              soc::SetBayerDumpForm(form);
              EXPECT_NE(TorvDumpRaw(raw.data(), raw.size()), 0);
              EXPECT_TRUE(LogHas("does not fit the raw buffer"));
              EXPECT_TRUE(LogHas("VI_StartBayerData failed!"));

              soc::FailCall("HI_MPI_VI_GetFrame", 6, -7);  // the second frame of the third dump
              form.height = 0;
              soc::SetBayerDumpForm(form);
              EXPECT_EQ(TorvDumpRaw(raw.data(), raw.size()), -7);
              EXPECT_TRUE(LogHas("get vi chn 17 frame err"));
            }),
            0);
  bool registerSet = false, dumpDisabled = false;
  for (const std::string& line : soc::CallLog()) {
    registerSet = registerSet || line.rfind("HI_MPI_SYS_SetReg 0x11380210 0x1 ", 0) == 0;
    dumpDisabled = dumpDisabled || line.rfind("HI_MPI_VI_DisableBayerDump 0", 0) == 0;
  }
  EXPECT_TRUE(registerSet);
  EXPECT_TRUE(dumpDisabled);
}

// The dump list on the running chain, with the control thread serving the
// sub-image requests while it waits for the save.
class RawListTest : public MediaChainTest {
protected:
  void SetUp() override {
    MediaChainTest::SetUp();
    Set("power_off_exit", "0");
    Set("motion_fault", "no_ack");
    Set("storage_free_kb", "20000000");
    Set("storage_total_kb", "31250000");
  }

  // Runs the list as the recorder does once the capture file is complete:
  // with the control thread waiting for the save and serving the sub-image
  // requests, or (withControl false) alone. The list's result; *needSave as
  // the list left it.
  int Dump(const TorvRawShot& shot, bool withControl, uint8_t* needSave) {
    auto sigs = std::make_unique<TagControlSignals>();
    TagControlSignals* c = sigs.get();
    TorvInitControlSignals(c);
    EXPECT_EQ(TorvDeviceOpen(c), 0);
    int result = -100;
    const int chain = RunChain([&] {
      // Each wait for the control thread has its own bound; the dump itself
      // takes as long as its frames do.
      auto waitFor = [&](const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!done() && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
      };
      std::thread control;
      if (withControl) {
        control = std::thread([c] { TorvHandleControl(c); });
        c->remoteCapCmd = 128u << 8;  // no countdown, hand-held, mode 0
        EXPECT_TRUE(waitFor([c] { return c->needCapture == 255; }));
        c->needCapture = 0;  // every exposure taken
      }
      TorvFpgaAwake();  // as a capture leaves it
      if (exposed_) {
        // The sequencer's slots as a mode-0 capture of the metered 6,000
        // leaves them: E/4, E, 4E at 1x.
        for (int slot = 0; slot < 3; ++slot) {
          uint8_t bytes[8];
          TorvSlotBytes(TorvAutoSlot(0, 0, 6000, TorvBracketValue(0, slot, 6000)), slot == 2, bytes);
          for (uint8_t b = 0; b < 8; ++b) TorvSpiWriteExpsReg(static_cast<uint8_t>(slot + 1), b, bytes[b]);
        }
      }
      result = TorvDumpRawShot(shot, c);
      *needSave = c->needSave;
      EXPECT_EQ(c->rawLoadInfo, 255);
      if (withControl) {
        EXPECT_TRUE(waitFor([c] { return c->needSave == 0 && c->needCapture == 0 && c->needUpdate == 0; }));
        c->needShutdown = 255;
        EXPECT_TRUE(waitFor([c] { return c->needQuit == 1; }));
        c->needQuit = 0;
        control.join();
      }
    });
    EXPECT_EQ(chain, 0);
    return result;
  }

  TorvRawShot Shot(int mode) const {
    TorvRawShot shot;
    shot.mode = mode;
    for (int i = 0; i < 6; ++i) {
      shot.gain[i] = 16 * (i + 1);
      shot.expsTime[i] = 0.001f * (i + 1);
    }
    shot.isoMode = 0;
    shot.evBiasMode = 3;
    shot.oriPath = torvsys::MapPath("/mnt/udisk/DCIM/2024-03-05_14.07.09.ori");
    return shot;
  }

  std::string Folder() const { return Root() + "/mnt/udisk/DCIM/2024-03-05_14.07.09/"; }

  bool exposed_ = false;  // the sequencer holds a capture's exposures, else none (black frames)
};

TEST_F(RawListTest, WritesOneDngPerCameraAndExposure) {
  StartBoard();
  NoDither();
  soc::BayerDumpForm form;
  form.testPattern = true;
  form.strideExtra = 16;
  soc::SetBayerDumpForm(form);
  uint8_t needSave = 255;
  ASSERT_EQ(Dump(Shot(0), true, &needSave), 0);
  EXPECT_EQ(needSave, 0);
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(Folder())) names.insert(entry.path().filename().string());
  EXPECT_EQ(names.size(), 75u);
  for (int cam = 0; cam < 25; ++cam)
    for (int h = 0; h < 3; ++h) {
      char name[32];
      std::snprintf(name, sizeof name, "RAW_%02d_%d.dng", cam, h);
      EXPECT_EQ(names.count(name), 1u) << name;
    }
  for (const auto& k : {std::make_pair(24, 2), std::make_pair(5, 1)}) {
    char name[32];
    std::snprintf(name, sizeof name, "RAW_%02d_%d.dng", k.first, k.second);
    std::vector<uint16_t> raw;
    ASSERT_NO_FATAL_FAILURE(CheckDng(Folder() + name, k.first, "2024:03:05 14:07:09", 0.001f * (k.second + 1),
                                     100 * (k.second + 1), 6, 1.0f, &raw));
    CheckPatternRaw(raw, k.first);
  }
  EXPECT_TRUE(LogHas("SaveRaw:" + Folder() + "RAW_24_0.dng"));
  EXPECT_TRUE(LogHas("DumpRaw layIdx:1, subIdx:42"));
  EXPECT_TRUE(LogHas("order05: 1"));
  // The control thread loaded the last entry's sub-image.
  int layer = -1, subImage = -1;
  Fpga().LastLoad(&layer, &subImage);
  EXPECT_EQ(layer, 2);
  EXPECT_EQ(subImage, 44);
}

// The whole dump of a capture of the scene: the column-pair check decides on
// the sensors' own detail, the normal read-out phase for the cameras whose
// frames come as the sensor reads them, the other phase for those whose
// column pairs come swapped (every third camera here).
TEST_F(RawListTest, PhaseDecidedOnTheSceneForEveryCamera) {
  Options().lensPictures = true;
  StartBoard();
  soc::BayerDumpForm form;
  for (int lens = 0; lens < 25; lens += 3) form.swapLenses |= 1u << lens;
  soc::SetBayerDumpForm(form);
  exposed_ = true;
  uint8_t needSave = 255;
  ASSERT_EQ(Dump(Shot(0), true, &needSave), 0);
  EXPECT_EQ(needSave, 0);
  for (int cam = 0; cam < 25; ++cam) {
    char line[32];
    std::snprintf(line, sizeof line, "order%02d: %d", cam, cam % 3 == 0 ? -1 : 1);
    EXPECT_EQ(LogCount(line), 1) << line;
  }
}

struct ListFailure {
  const char* name;
  int code;
};

class RawListFailures : public RawListTest, public ::testing::WithParamInterface<ListFailure> {};

// A folder that cannot be made (12: its parent is missing), a frame that cannot be dumped (13: one
// larger than the raw buffer) and a DNG that cannot be written (14: its name
// is taken by a folder); files already written stay.
TEST_P(RawListFailures, StopWithTheirCode) {
  const int code = GetParam().code;
  StartBoard();
  NoDither();
  soc::BayerDumpForm form;
  form.testPattern = true;
  if (code == 13) form.height = H + 2;
  soc::SetBayerDumpForm(form);
  if (code == 14) std::filesystem::create_directories(Folder() + "RAW_03_1.dng");
  uint8_t needSave = 255;
  TorvRawShot shot = Shot(0);
  if (code == 12) shot.oriPath = torvsys::MapPath("/mnt/udisk/DCIM/gone/2024-03-05_14.07.09.ori");
  EXPECT_EQ(Dump(shot, false, &needSave), -code);
  EXPECT_EQ(needSave, code);
  if (code == 12) {
    EXPECT_TRUE(LogHas("mkdir error"));
  }
  if (code == 14) {
    // Entries before camera 3's exposure 1 (layer 0, exposure 0 and cameras 0..2 of exposure 1) stay.
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(Folder())) files += entry.is_regular_file();
    EXPECT_EQ(files, 12);
    EXPECT_TRUE(std::filesystem::is_regular_file(Folder() + "RAW_02_1.dng"));
  }
}

INSTANTIATE_TEST_SUITE_P(Raw, RawListFailures,
                         ::testing::Values(ListFailure{"Folder", 12}, ListFailure{"Dump", 13}, ListFailure{"Dng", 14}),
                         [](const ::testing::TestParamInfo<ListFailure>& info) { return std::string(info.param.name); });

}  // namespace
