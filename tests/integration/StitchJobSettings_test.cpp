// The job settings the driver derives from the stitch arguments and the
// capture: taken from the running job at the moment the decode pool starts
// (which the test then refuses, so that nothing needs decoding).
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <memory>

#include "stitch/core/JobTestHooks.h"
#include "stitch/core/LensImageStore.h"
#include "stitch/core/LensModel.h"
#include "stitch/core/StitchContext.h"
#include "stitch/core/StitchTemplate.h"
#include "stitch/engine/StitchTables.h"
#include "tests/integration/StitchJobHarness.h"

namespace {

using namespace stitchtest;
using testsupport::OriCapture;

// What the running job holds when its decode pool starts.
struct JobSnapshot {
  // Filled by the hook while the job runs and read once the call has returned, so each value is a
  // copy rather than a pointer into the job.
  std::string outputPath;
  // The fields that start at -1 hold a value no case expects, so a job that ends before the hook
  // runs cannot pass their checks by accident.
  int outputFormat = -1;
  int templateMode = -1;
  int levelA = 0, levelB = 0, levelSet = 0;
  int depthMode = -1;
  TagPanoRangeInfo range{};
  int lensCount = 0;
  int mergeMode = -1, gammaMode = -1;
  int exposureLayout = -1, stitchSubMode = 0;
};

// The test runs the three functions in this order: arguments, capture, expect. The arguments start
// from the StitchArgs defaults, so a case sets only what it is about.
struct SettingsCase {
  const char* name;
  // A function and not a finished capture, so that the bytes are built only when the case runs and
  // not while the table is initialised.
  std::function<OriCapture()> capture;
  std::function<void(StitchArgs&, const std::string& folder)> arguments;
  // Checks of the snapshot and of the reader's shot header after the job;
  // `output` is the folder, the capture's prefix and date joined.
  std::function<void(const JobSnapshot&, const TagRawImageInfo&, const std::string& output)> expect;
};

// GoogleTest finds this overload by argument lookup and prints the case's name; without it a
// failure would show the raw bytes of the struct.
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

OriCapture Plain() { return OriCapture::Make(); }
void Defaults(StitchArgs&, const std::string&) {}

// A template file: the block with level angles A and B, or one byte short.
std::string WriteTemplate(const std::string& folder, bool whole) {
  // The name carries the same date as CaptureName gives the capture, which the output name in
  // TemplateLoaded depends on.
  const std::string path = folder + "tpl" + kCaptureDate + ".tpl";
  std::unique_ptr<StitchTemplate> block(new StitchTemplate());
  // The whole object goes to the file byte for byte, so padding and unused fields are cleared as
  // well.
  std::memset(static_cast<void*>(block.get()), 0, sizeof *block);
  // The two angles differ in size and sign, so swapped or half-read values would show in the
  // snapshot.
  block->levelAngles[0] = 1000;
  block->levelAngles[1] = -2000;
  std::ofstream out(path, std::ios::binary);
  // With `whole` false the last byte is left out. The stream is flushed and closed when the
  // function returns, before the job opens the file.
  out.write(reinterpret_cast<const char*>(block.get()), sizeof *block - (whole ? 0 : 1));
  return path;
}

const SettingsCase kSettingsCases[] = {
    {"SingleExposureOfThree", Plain, Defaults,
     [](const JobSnapshot& s, const TagRawImageInfo& h, const std::string& output) {
       EXPECT_EQ(s.outputPath, output + ".pno");
       // The index counts from 1 here: hdrSel 0 picks the middle of three exposures, 0 + 2 = 2.
       // With six exposures the offset is 4, so -3 gives 1 and 2 gives 6.
       EXPECT_EQ(h.hdrSelIdxB, 2);  // exposure 1
       EXPECT_EQ(s.mergeMode, 0);
       EXPECT_EQ(s.gammaMode, 1);
       EXPECT_EQ(s.exposureLayout, 0);
       EXPECT_EQ(s.lensCount, 25);
       EXPECT_EQ(s.outputFormat, 0);
       EXPECT_EQ(s.templateMode, 0);
       EXPECT_EQ(s.levelSet, 0);
       EXPECT_EQ(s.depthMode, 0);
     }},
    {"MergeWithGammaZero", Plain,
     [](StitchArgs& a, const std::string&) {
       a.hdrSel = 10;
       // With hdrSel 10 the gamma mode is held to a range: 0 comes out as 1, and 9 in the next
       // case as 6.
       a.gammaMode = 0;
     },
     [](const JobSnapshot& s, const TagRawImageInfo& h, const std::string&) {
       EXPECT_EQ(h.hdrSelIdxB, 0);
       EXPECT_EQ(s.mergeMode, 1);
       EXPECT_EQ(s.gammaMode, 1);
     }},
    {"MergeWithGammaNine", Plain,
     [](StitchArgs& a, const std::string&) {
       a.hdrSel = 10;
       a.gammaMode = 9;
     },
     [](const JobSnapshot& s, const TagRawImageInfo&, const std::string&) { EXPECT_EQ(s.gammaMode, 6); }},
    {"MergeAboveTenIgnoresGamma", Plain,
     [](StitchArgs& a, const std::string&) {
       a.hdrSel = 11;
       // 5 would be within the range accepted at hdrSel 10, so the expected 1 shows that the
       // argument is not used at all.
       a.gammaMode = 5;
     },
     [](const JobSnapshot& s, const TagRawImageInfo&, const std::string&) { EXPECT_EQ(s.gammaMode, 1); }},
    {"DarkestOfSix", [] { return OriCapture::Make(2, 4); },
     [](StitchArgs& a, const std::string&) { a.hdrSel = -3; },
     [](const JobSnapshot& s, const TagRawImageInfo& h, const std::string&) {
       EXPECT_EQ(h.hdrSelIdxB, 1);
       EXPECT_EQ(s.mergeMode, 2);
       EXPECT_EQ(s.exposureLayout, 2);
     }},
    {"BrightestOfSixInModeFour", [] { return OriCapture::Make(2, 6); },
     [](StitchArgs& a, const std::string&) { a.hdrSel = 2; },
     [](const JobSnapshot& s, const TagRawImageInfo& h, const std::string&) {
       EXPECT_EQ(h.hdrSelIdxB, 6);
       EXPECT_EQ(s.mergeMode, 4);
     }},
    {"StandardEditionWritesFormatThreeAsTwo", Plain, [](StitchArgs& a, const std::string&) { a.outputType = 3; },
     [](const JobSnapshot& s, const TagRawImageInfo&, const std::string&) { EXPECT_EQ(s.outputFormat, 2); }},
    {"StitchSubModeIsTheSignedRemainder", Plain, [](StitchArgs& a, const std::string&) { a.stitchMode = -17; },
     [](const JobSnapshot& s, const TagRawImageInfo&, const std::string&) { EXPECT_EQ(s.stitchSubMode, -7); }},
    {"GyroLevelsWithTheHeaderTilt",
     [] {
       OriCapture c = OriCapture::Make();
       c.header.vertexX = 5000;
       c.header.vertexY = -7000;
       // A third distinct number, which would be noticed if it ended up in either level angle.
       c.header.compassValue = 9000;
       return c;
     },
     [](StitchArgs& a, const std::string&) { a.gyroMode = 1; },
     [](const JobSnapshot& s, const TagRawImageInfo&, const std::string&) {
       EXPECT_EQ(s.levelA, 5000);
       EXPECT_EQ(s.levelB, -7000);
       EXPECT_EQ(s.levelSet, 1);
     }},
    {"TemplateLoaded", Plain,
     [](StitchArgs& a, const std::string& folder) {
       a.templateMode = 5;
       a.templateFile = WriteTemplate(folder, true);
     },
     [](const JobSnapshot& s, const TagRawImageInfo&, const std::string& output) {
       EXPECT_EQ(s.templateMode, 5);
       EXPECT_EQ(s.levelA, 1000);
       EXPECT_EQ(s.levelB, -2000);
       EXPECT_EQ(s.outputPath, output + "_1.pno");  // the template's date: the name keeps the exposure
     }},
    {"TemplateOneByteShortIsIgnored", Plain,
     [](StitchArgs& a, const std::string& folder) {
       a.templateMode = 5;
       a.templateFile = WriteTemplate(folder, false);
     },
     [](const JobSnapshot& s, const TagRawImageInfo&, const std::string&) {
       // A short file counts as no template: the mode falls back to 0 and the first angle stays 0
       // instead of the 1000 that was in the bytes read.
       EXPECT_EQ(s.templateMode, 0);
       EXPECT_EQ(s.levelA, 0);
     }},
    {"DepthCapture", [] { return OriCapture::Make(11, 2, 2); },
     [](StitchArgs& a, const std::string&) { a.outputType = 100; },
     [](const JobSnapshot& s, const TagRawImageInfo&, const std::string& output) {
       EXPECT_EQ(s.lensCount, 30);
       EXPECT_EQ(s.depthMode, 1);
       EXPECT_EQ(s.outputPath, output + ".tno");
     }},
    {"DepthCaptureViews", [] { return OriCapture::Make(11, 2, 2); },
     [](StitchArgs& a, const std::string&) { a.outputType = 500; },
     [](const JobSnapshot& s, const TagRawImageInfo&, const std::string& output) {
       EXPECT_EQ(s.depthMode, 1);
       EXPECT_EQ(s.outputPath, output + ".pno");
       EXPECT_EQ(s.range.kind, 2);
       // Compared without a tolerance: the limits must be exactly M_PI.
       EXPECT_EQ(s.range.blockA[1], M_PI);
       EXPECT_EQ(s.range.blockB[1], M_PI);
     }},
    {"NadirImageTaken", [] { return OriCapture::Make(12, 2, 1); },
     [](StitchArgs& a, const std::string&) { a.stitchMode = 10; },
     [](const JobSnapshot& s, const TagRawImageInfo&, const std::string&) { EXPECT_EQ(s.lensCount, 31); }},
    {"NadirImageWithoutItsFrame",
     [] {
       OriCapture c = OriCapture::Make(12, 2, 1);
       // Lenses count from 0, so 30 is the 31st. Emptying its frame brings the count back to 30
       // although stitchMode still asks for the image.
       c.Frame(1, 30, 0).clear();
       return c;
     },
     [](StitchArgs& a, const std::string&) { a.stitchMode = 10; },
     [](const JobSnapshot& s, const TagRawImageInfo&, const std::string&) { EXPECT_EQ(s.lensCount, 30); }},
    {"NadirImageNotAsked", [] { return OriCapture::Make(12, 2, 1); }, Defaults,
     [](const JobSnapshot& s, const TagRawImageInfo&, const std::string&) { EXPECT_EQ(s.lensCount, 30); }},
};

class StitchJobSettings : public ::testing::TestWithParam<SettingsCase> {
protected:
  // The hooks are global and this one refers to a local of the test body. Left in place, it would
  // refuse the decode pool of a later test and write through a dangling reference.
  void TearDown() override { ClearJobTestHooks(); }
};

TEST_P(StitchJobSettings, TakenFromTheArgumentsAndTheCapture) {
  const SettingsCase& c = GetParam();
  // Created before the arguments are set, because the template cases write their file into it.
  TestFolder folder(std::string("sjs") + c.name);
  StitchArgs args;
  c.arguments(args, folder.path());
  JobSnapshot snapshot;
  // Must be set before the stitch call. By the time it runs, the driver has derived its settings
  // and created the objects that are dereferenced below without a null check.
  TestHooks().failWorkerStart = [&snapshot](int) {
    const StitchContext& context = *StitchContext::Existing();
    snapshot.outputPath = context.outputPath;
    snapshot.outputFormat = context.outputFormat;
    snapshot.templateMode = context.templateMode;
    snapshot.levelA = context.stitchTemplate.levelAngles[0];
    snapshot.levelB = context.stitchTemplate.levelAngles[1];
    snapshot.levelSet = context.levelAnglesSet;
    snapshot.depthMode = context.depthMode;
    snapshot.range = context.panoRange;
    snapshot.lensCount = LensImageStore::Existing()->LensCount();
    snapshot.mergeMode = StitchTables::Existing()->mergeMode;
    snapshot.gammaMode = StitchTables::Existing()->gammaMode;
    snapshot.exposureLayout = LensModel::Instance()->exposureLayout;
    // For stitchMode -17 this is -7: the C++ remainder keeps the sign of the dividend, so -17 % 10
    // is not 3.
    snapshot.stitchSubMode = LensModel::Instance()->stitchSubMode;
    // Refuses the worker, which ends the job with -5 and error byte 251 before any preview is
    // decoded.
    return true;
  };
  // Lives until the end of the test, since the shot header is read from it after the job.
  BufferReader source(testsupport::WriteOri(c.capture()));
  unsigned char block[16] = {};
  const std::string name = CaptureName("set");
  // These three checks show that the job got as far as the pool and stopped there; any other
  // ending means the snapshot may still hold its defaults.
  EXPECT_EQ(StitchBuffer(source.handle(), folder.path(), name, block, args), -5);
  EXPECT_EQ(block[2], 3);
  EXPECT_EQ(block[3], 251);
  // The folder path already ends with "/", so plain joining gives the output path without its
  // extension.
  c.expect(snapshot, source.reader().rawImageInfo, folder.path() + name);
}

INSTANTIATE_TEST_SUITE_P(Cases, StitchJobSettings, ::testing::ValuesIn(kSettingsCases),
                         [](const ::testing::TestParamInfo<SettingsCase>& info) { return info.param.name; });

// Template mode 2 exports the bright-spot list and ends there.
TEST(StitchJobSettingsExport, BrightSpotListEndsTheJob) {
  TestFolder folder("sjhist");
  BufferReader source(testsupport::WriteOri(OriCapture::Make()));
  unsigned char block[16] = {};
  StitchArgs args;
  args.templateMode = 2;
  // Inside the test's folder, so it is removed along with it.
  args.templateFile = folder.path() + "histograms.bin";
  EXPECT_EQ(StitchBuffer(source.handle(), folder.path(), CaptureName("hist"), block, args), 0);
  // Byte 4, the lenses fed, stays 0, while byte 6 reaches 25, the lens count of this capture. The
  // bytes not listed are zero, so the comparison also proves that the job left them untouched.
  const unsigned char expected[16] = {0x73, 0xC1, 22, 0, 0, 0, 25};
  EXPECT_EQ(std::memcmp(block, expected, 16), 0);
}

}  // namespace
