// The merger's row loops shared out to the preview pool's helper threads:
// every record, the merged image and the median total are the bytes of the
// merger on its own thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "stitch/output/JpegCodec.h"
#include "stitch/render/PoolHelpers.h"
#include "stitch/render/PreviewHdrMerger.h"
#include "stitch/engine/StitchTables.h"
#include "tests/support/SyntheticCapture.h"

namespace {

// Runs the same bracketed frames of one lens through two mergers, the first without row loops and
// the second with a pool of three helpers, and compares what they leave byte for byte. The test
// parameter picks the merge mode and the number of exposures; the frames come from a synthetic
// capture decoded from JPEG. Merge feeds them with the reference first, takes the record and bands
// after each pair and writes the images at the end. The colour tables are a shared instance, so
// they are built before the first merge and freed after each case.
constexpr int kPreviewHdrMergerRowsW = PreviewHdrMerger::kWidth, kPreviewHdrMergerRowsH = PreviewHdrMerger::kHeight, kPreviewHdrMergerRowsN = PreviewHdrMerger::kPixels;
constexpr int kPreviewHdrMergerRowsLens = 7;

struct RowsCase {
  int mergeMode;
  int exposures;
};

// Everything a merge of one lens leaves: the record and the aligner's bands
// of every pair, the reference's planes, the merged image (or the single
// exposure's) and the median total.
struct MergeBytes {
  std::vector<std::vector<uint8_t>> records, bands;
  std::vector<uint16_t> reference;
  std::vector<uint8_t> image, single;
  int medians = 0;
};

// Copies named fields into plain arrays, so that struct padding cannot enter the comparison, and
// stops at the accepted count, so that leftovers behind it cannot either. With 4-byte ints, a band
// with 2 accepted blocks gives 8 ints and 2 x 4 int16 values: 32 + 16 = 48 bytes.
void AppendBands(const ExposureAligner& aligner, std::vector<uint8_t>* out) {
  auto append = [&](const AlignBand& band) {
    const AlignBlock* blocks = band.blocks;
    const int values[] = {band.bestCost,      band.minimum[0], band.minimum[1], band.minimum[2],
                          band.values[0],     band.values[1],  band.values[2],  band.accepted};
    out->insert(out->end(), reinterpret_cast<const uint8_t*>(values), reinterpret_cast<const uint8_t*>(values + 8));
    for (int k = 0; k < band.accepted; ++k) {
      const int16_t b[] = {blocks[k].x, blocks[k].y, blocks[k].windowX, blocks[k].windowY};
      out->insert(out->end(), reinterpret_cast<const uint8_t*>(b), reinterpret_cast<const uint8_t*>(b + 4));
    }
  };
  for (int i = 0; i < aligner.QuarterBandCount(); ++i) append(aligner.QuarterBand(i));
  for (int i = 0; i < aligner.BandCount(); ++i) append(aligner.Band(i));
}

// Both mergers live side by side, so that neither reads memory the other
// left behind.
MergeBytes Merge(PreviewHdrMerger& merger, const std::vector<std::vector<uint8_t>>& frames, int mergeMode,
                 RowLoops* loops) {
  merger.SetMergeThreshold(900);
  merger.SetRowLoops(loops);
  const bool six = frames.size() == 6;
  // Frame index per step, the reference first. Three exposures start at frame 1, then take 2 above
  // and 0 below; six start at 3, then take 4 and 5 above and 2, 1 and 0 below. The kinds follow
  // the same steps: with six frames the kind is the index distance from the reference (frame 0 is
  // 3 away, kind 3), while both steps of a three-frame bracket have kind 2.
  const int order[6] = {six ? 3 : 1, six ? 4 : 2, six ? 5 : 0, 2, 1, 0};
  const int kinds[6] = {0, six ? 1 : 2, 2, 1, 2, 3};
  MergeBytes out;
  merger.AddReference(frames[order[0]].data(), kPreviewHdrMergerRowsLens);
  for (size_t step = 1; step < frames.size(); ++step) {
    const uint8_t* frame = frames[order[step]].data();
    if (step == 1 || (six && step == 2))
      merger.AddExposureAbove(frame, kPreviewHdrMergerRowsLens, kinds[step], mergeMode);
    else
      merger.AddExposureBelow(frame, kPreviewHdrMergerRowsLens, kinds[step], mergeMode);
    // The buffer starts zero-filled, so bytes the export might leave unwritten still compare equal
    // between the two runs.
    out.records.emplace_back(PreviewHdrMerger::MergeParamsSize());
    merger.ExportMergeParams(out.records.back().data());
    out.bands.emplace_back();
    AppendBands(merger.Aligner(), &out.bands.back());
  }
  for (const uint16_t* plane : {merger.ReferenceGreenCoded(), merger.ReferenceGreenLinear()})
    out.reference.insert(out.reference.end(), plane, plane + kPreviewHdrMergerRowsN);
  out.reference.insert(out.reference.end(), merger.ReferenceQuarter(),
                       merger.ReferenceQuarter() + PreviewHdrMerger::kQuarterWidth * PreviewHdrMerger::kQuarterHeight);
  out.image.resize(size_t(3) * kPreviewHdrMergerRowsN);
  merger.WriteMerged(out.image.data(), mergeMode, kPreviewHdrMergerRowsLens);
  out.single.resize(size_t(3) * kPreviewHdrMergerRowsN);
  merger.WriteSingle(out.single.data(), frames[0].data(), kPreviewHdrMergerRowsLens);
  // Read after both writers, because WriteSingle adds to the total instead of replacing it.
  out.medians = merger.MedianTotal();
  return out;
}

class PreviewHdrMergerRows : public ::testing::TestWithParam<RowsCase> {
protected:
  void TearDown() override { StitchTables::Free(); }
};

TEST_P(PreviewHdrMergerRows, SharedRowsGiveTheBytesOfOneThread) {
  const RowsCase& k = GetParam();
  // A bright window the middle exposures cannot hold and a disc that moves
  // between the brackets: clipped and ghost cells that the fusion repairs.
  testsupport::SyntheticOptions options;
  options.exposures = k.exposures;
  options.lenses = {kPreviewHdrMergerRowsLens};
  options.fullSize = false;
  options.threads = 2;
  options.brightRegion = {300, 260, 700, 560, 4.0};
  options.mover.x = 1000;
  options.mover.y = 800;
  options.mover.stepX = 24;
  options.mover.radius = 40;
  testsupport::SyntheticCapture capture;
  std::string error;
  ASSERT_TRUE(testsupport::MakeSyntheticCapture(options, &capture, &error)) << error;
  std::vector<TagCameraConfInfo> lenses;
  std::vector<TagCameraVignetInfo> vignets;
  ASSERT_TRUE(testsupport::MakeCalibrationRecords(options, &lenses, &vignets, &error)) << error;
  StitchTables::Instance()->BuildColourCurves(25, k.mergeMode, 1, vignets.data(), 10, 0.0);

  std::vector<std::vector<uint8_t>> frames(k.exposures, std::vector<uint8_t>(size_t(3) * kPreviewHdrMergerRowsN));
  std::vector<uint8_t> yuv(size_t(3) * kPreviewHdrMergerRowsN);
  for (int e = 0; e < k.exposures; ++e) {
    const testsupport::Bytes& jpeg = capture.capture.Frame(1, kPreviewHdrMergerRowsLens, e);
    ASSERT_GE(DecodeJpgBuf(frames[e].data(), yuv.data(), jpeg.data(), int(jpeg.size()), kPreviewHdrMergerRowsW, kPreviewHdrMergerRowsH, 1, yuv.size()), 0);
  }

  PreviewHdrMerger aloneMerger, sharedMerger;
  const MergeBytes alone = Merge(aloneMerger, frames, k.mergeMode, nullptr);
  PoolHelpers helpers(3);
  // With no helpers running, the comparison below would only set one thread against itself.
  ASSERT_EQ(helpers.Helpers(), 3);
  const MergeBytes shared = Merge(sharedMerger, frames, k.mergeMode, &helpers);
  // Fatal on a mismatch, because the loop below indexes both lists by the same pair number.
  ASSERT_EQ(shared.records.size(), alone.records.size());
  for (size_t pair = 0; pair < alone.records.size(); ++pair) {
    // Comparing inside EXPECT_TRUE keeps a failure from printing whole buffers.
    EXPECT_TRUE(shared.records[pair] == alone.records[pair]) << "record of pair " << pair;
    EXPECT_TRUE(shared.bands[pair] == alone.bands[pair]) << "bands of pair " << pair;
  }
  EXPECT_TRUE(shared.reference == alone.reference);
  EXPECT_TRUE(shared.image == alone.image);
  EXPECT_TRUE(shared.single == alone.single);
  EXPECT_EQ(shared.medians, alone.medians);
}

INSTANTIATE_TEST_SUITE_P(Modes, PreviewHdrMergerRows, ::testing::Values(RowsCase{1, 3}, RowsCase{3, 6}),
                         [](const ::testing::TestParamInfo<RowsCase>& info) {
                           // Names must be unique within the suite, so a second case with the same
                           // merge mode would need its exposure count in the name too.
                           return "Mode" + std::to_string(info.param.mergeMode);
                         });

}  // namespace
