// The job driver: one stitch from the capture to the depth outputs, on the
// caller's thread.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "stitch/core/CaptureName.h"
#include "stitch/core/JobTestHooks.h"
#include "stitch/core/LensImageStore.h"
#include "stitch/core/LensModel.h"
#include "stitch/core/RawFileReader.h"
#include "stitch/core/RunningJob.h"
#include "stitch/core/SpotList.h"
#include "stitch/core/StitchContext.h"
#include "stitch/core/StitchStatus.h"
#include "stitch/pipeline/StitchEngine.h"
#include "stitch/job/JobDepthStep.h"
#include "stitch/job/JobSettings.h"
#include "stitch/job/LumiskApi.h"
#include "stitch/job/PreviewFolder.h"
#include "stitch/job/StitchJob.h"
#include "stitch/output/LensSideExports.h"
#include "stitch/output/PreviewImageWriter.h"
#include "stitch/render/FullResMergeEngine.h"
#include "stitch/render/PreHDRProcPool.h"
#include "stitch/render/PanoRenderer.h"
#include "stitch/render/PreprocessThread.h"
#include "stitch/engine/ColourMetricTables.h"
#include "stitch/engine/StitchTables.h"

namespace {

constexpr int kNadirImagePosition = 30;
constexpr int kMergeThreshold = 900;
constexpr int kTemplateLoad = 5;

constexpr double kPi = 3.14159265358979323846;

// Images the job stitches: 25, or 30 for the 3-lens kinds, 31 when the
// stitch mode allows the nadir image and the capture holds one.
int JobLensCount(const RawFileReader& reader, int stitchMode) {
  if (reader.lensCount == kOriLensCount) return kOriLensCount;
  const bool nadir = stitchMode >= 10 && (reader.rawImageInfo.multiShootMode & 1) != 0 &&
                     reader.GetJpgFileSize(1, kNadirImagePosition, 0) > 0;
  return nadir ? 31 : 30;
}

// The objects of one run of the driver. However the run ends, they are freed
// in an order that keeps the exit sound: the full-resolution thread and the
// preview workers are stopped and joined first, then the engines are freed,
// and only then is the temporary full-resolution file removed, so that no
// thread can write it again afterwards.
struct JobRun {
  // Unless the job finished, its workers are told not to wait for bytes that
  // have not arrived, so that they can be joined at once.
  RawFileReader* reader = nullptr;
  bool finished = false;
  std::vector<SpotEntry> spots;
  std::unique_ptr<StitchEngine> engine;
  std::unique_ptr<FullResMergeEngine> mergeEngine;  // the driver's until the full-resolution thread takes it
  std::unique_ptr<PreHDRProcPool> pool;
  std::unique_ptr<PreprocessThread> fullResThread;

  JobRun() = default;
  JobRun(const JobRun&) = delete;
  JobRun& operator=(const JobRun&) = delete;
  ~JobRun() {
    const bool giveUp = reader && !finished;
    if (giveUp) reader->GiveUpWaits();
    fullResThread.reset();
    pool.reset();
    engine.reset();
    mergeEngine.reset();
    // Every worker has been joined: the caller's reader waits for its bytes
    // again, as before the job (also when a failing worker ended the waits).
    if (reader) reader->ResumeWaits();
    if (LensImageStore* store = LensImageStore::Existing()) store->RemoveTempFile();
  }
};

// The panorama range record of the job: the capture's, or for the per-view
// outputs its default form.
TagPanoRangeInfo JobPanoRange(const RawFileReader& reader, int outputType) {
  TagPanoRangeInfo range = reader.panoRange;
  if (IsViewOutputType(outputType)) {
    range.kind = 2;
    range.blockA[0] = 0;
    range.blockA[1] = kPi;
    range.blockB[0] = 0;
    range.blockB[1] = kPi;
  }
  return range;
}

bool IsDepthJob(const TagRawImageInfo& header, int outputType) {
#if LUMISK_PRO_EDITION
  const bool outputAsksForDepth = outputType >= 100;
#else
  const bool outputAsksForDepth = true;
#endif
  return header.deviceId == 11 && outputAsksForDepth && header.multiShootMode >= 2 && outputType % 10 == 0;
}

std::string JobOutputName(const StitchJobArgs& args, const TagRawImageInfo& header, int exposureIndex, int templateMode,
                          bool depth) {
  auto name = [&](int index) {
    return MakeOutputFileName(args.pano_file_dir.c_str(), args.ori_id.c_str(), header.shootDateYear,
                              header.shootDateMon, header.shootDateDay, header.shootTimeHour, header.shootTimeMin,
                              header.shootTimeSec, index);
  };
  std::string output = name(-1);
  if (templateMode == kTemplateLoad && exposureIndex <= 9)
    output = ChooseTemplateOutputName(name(exposureIndex), output, args.template_file_name);
  if (depth && !IsViewOutputType(args.output_type)) output.replace(output.size() - 4, 4, ".tno");
  return output;
}

void SetContextOutputs(StitchContext& context, const StitchJobArgs& args, const std::string& outputName,
                       const OutputTypeDigits& digits, int logoSize, const unsigned char* logo, RawFileReader* reader) {
  context.SetOutputPath(outputName.c_str());
  context.SetOutputDir(args.pano_file_dir.c_str());
  context.SetCaptureName(args.ori_id.c_str());
#if LUMISK_PRO_EDITION
  context.SetOutputFormat(digits.format);
#else
  // The standard edition has no per-lens export: format 3 is written as 2.
  context.SetOutputFormat(digits.format == 3 ? 2 : digits.format);
#endif
  context.SetColorMode(args.color_mode);
  context.SetExtendMode(args.extend_mode);
  context.SetJpgTypeFlag(args.output_jpg_type);
  context.SetQuality(args.pno_quality);
  context.SetLogoAngle(args.logo_angle);
  if (logoSize > 0 && logo) context.SetLogoImage(logoSize, logo);
  context.SetContrast(args.contrast);
  context.SetWbMode(args.wb_mode);
  context.SetWhiteBalance(args.wb_conf_b, args.wb_conf_g, args.wb_conf_r);
  context.SetReservedValue(args.reserved);
  context.SetReader(reader);
}

// Template mode 5 takes the template only when its file holds a usable
// block (for the column layouts also usable column steps); otherwise the job
// runs without a template.
void SetContextTemplate(StitchContext& context, const StitchJobArgs& args, int lensCount) {
  int mode = args.template_mode;
  if (mode == kTemplateLoad) {
    std::unique_ptr<StitchTemplate> block(new StitchTemplate());
    if (LoadTemplateFile(args.template_file_name.c_str(), *block) &&
        (lensCount == kOriLensCount || block->HasColumnSteps()))
      context.LoadTemplate(*block);
    else
      mode = 0;
  }
  context.SetTemplate(mode, args.template_file_name.c_str());
}

void SetContextLevelAngles(StitchContext& context, const StitchJobArgs& args, const TagRawImageInfo& header) {
  if (context.templateMode == kTemplateLoad)
    context.SetLevelAngles(context.stitchTemplate.levelAngles[0], context.stitchTemplate.levelAngles[1],
                           header.compassValue);
  else if (args.gyro_mode >= 1)
    context.SetLevelAngles(header.vertexX, header.vertexY, header.compassValue);
  else
    context.SetLevelAngles(0, 0, 0);
}

// Waits for lens i's preview: true when it is ready, false when it failed
// or the download was cancelled.
bool AwaitPreview(const LensImageStore& store, const RawFileReader& reader, int lens) {
  for (;;) {
    const uint8_t state = store.PreviewState(lens);
    if (state == LensImageStore::kPreviewReady) return true;
    if (state != LensImageStore::kPreviewWaiting || reader.CancelRequested()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

static_assert(PanoRenderer::kPyramidBadGeometry == LUMISK_PYRAMID_BAD_GEOMETRY &&
                  PanoRenderer::kPyramidNoMemory == LUMISK_PYRAMID_NO_MEMORY &&
                  PanoRenderer::kPyramidWorkersFailed == LUMISK_RENDER_WORKERS_FAILED &&
                  PanoRenderer::kTemplateUnusable == LUMISK_TEMPLATE_UNUSABLE &&
                  PanoRenderer::kLensImageUnreadable == LUMISK_LENS_IMAGE_UNREADABLE &&
                  PanoRenderer::kTileNotEncoded == LUMISK_TILE_NOT_ENCODED &&
                  PanoRenderer::kTemplateNotWritten == LUMISK_TEMPLATE_NOT_WRITTEN,
              "the renderer's results are the exported ones");

int RunStitchJob(const StitchJobArgs& args) {
  StitchStatus& status = *StitchStatus::Instance();

  // Status start. The capture name becomes part of paths that are removed,
  // created and renamed: only a plain name is taken, and nothing is touched
  // before it has been checked.
  std::string statusPath;
  if (!IsPlainCaptureName(args.ori_id.c_str()) ||
      !MakeStatusFilePath(statusPath, args.pano_file_dir.c_str(), args.ori_id.c_str()))
    return RejectStitchCall(args.status_block);
  if (status.Begin(statusPath, args.status_block) != 0) return -1;

  // Stage 1: read and check the capture.
  status.WriteStatusByte(kStatusStage, 1);
  RawFileReader* reader = args.reader;
  const int readResult = reader ? reader->ReadRawFile() : -1;
  if (readResult < 0) {
    status.WriteStatusByte(kStatusError, -readResult);
    return readResult;
  }

  // Stage 2: the capture is read and valid.
  status.WriteStatusByte(kStatusStage, 2);
  const int n = JobLensCount(*reader, args.stitch_mode);
  RunningJob::PublishLensCount(n);
  TagRawImageInfo& header = reader->rawImageInfo;
  const OutputTypeDigits digits(args.output_type);
  const int logoSize = reader->logoSize;
  const unsigned char* logo = reader->GetLogoFile();

  StitchContext& context = *StitchContext::Instance();
  const int lensType = reader->confInfos[0].lensType;
  context.SetLensType(lensType);
  std::vector<int> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), 0);
  context.SetLensOrder(n, order.data());

  const int mergeMode = JobMergeMode(header.hdrMode, args.hdr_sel);
  LensModel& model = *LensModel::Reset(lensType, mergeMode);

  context.SetOutputVariant(args.output_type / 100);
  context.SetPanoRangeInfo(JobPanoRange(*reader, args.output_type));
  const bool depth = IsDepthJob(header, args.output_type);
  context.Set3DMode(depth ? 1 : 0);

  // Preview folder; previews are written only when it exists or was made.
  PreviewFolder previews;
  const bool writePreviews = digits.WritesPreviews() && previews.Open(args.pano_file_dir, args.ori_id);

#if LUMISK_PRO_EDITION
  if (digits.format == 3) return ExportLensDngs(n, reader, args.pano_file_dir.c_str(), args.ori_id.c_str());
#endif
  if (args.template_mode == 2) return ExportBrightSpots(n, reader, args.template_file_name.c_str());

  // A job that asks for previews delivers all of them or fails, whatever else
  // it asks for: without their folder it ends before anything is made.
  const auto previewsFailed = [&status] {
    status.WriteStatusByte(kStatusError, -LUMISK_PREVIEWS_NOT_WRITTEN);
    return LUMISK_PREVIEWS_NOT_WRITTEN;
  };
  if (digits.WritesPreviews() && !writePreviews) return previewsFailed();

  JobRun run;
  run.reader = reader;
  if (args.template_mode == 3) run.spots = ReadSpotList(args.template_file_name.c_str());

  const ExposureSelection exposure = SelectExposure(mergeMode, args.hdr_sel, args.gamma_mode);
  header.hdrSelIdxB = exposure.HeaderSelection();

  // Colour tables, from a copy of the vignetting records (the shading build
  // may rewrite them).
  std::vector<TagCameraVignetInfo> vignetting(reader->vignetInfos, reader->vignetInfos + OriCaptureInfo::kMaxRecords);
  StitchTables::Instance()->BuildColourCurves(n, mergeMode, exposure.toneIndex, vignetting.data(), lensType,
                                              args.luminance);
  ColourMetricTables::Build(ColourMetricTables::Create());

  model.stitchSubMode = args.stitch_mode % 10;
  const int planeSize = model.PaddedWidth() * model.PaddedHeight();

  const std::string outputName = JobOutputName(args, header, exposure.exposureIndex, args.template_mode, depth);
  SetContextOutputs(context, args, outputName, digits, logoSize, logo, reader);
  SetContextTemplate(context, args, n);
  SetContextLevelAngles(context, args, header);

  // Stage 3: the engine is set up and the previews decode.
  run.engine.reset(new StitchEngine());
  run.engine->Setup(header, reader->confInfos);
  status.WriteStatusByte(kStatusStage, 3);

  run.mergeEngine.reset(new FullResMergeEngine());
  run.mergeEngine->SetMergeThreshold(kMergeThreshold);
  run.mergeEngine->mergeMode = mergeMode;
  run.mergeEngine->SetOutputThreads(args.stitch_thread_num);
  LensImageStore& store = *LensImageStore::Instance();
  store.Reset(n);
  run.pool.reset(new PreHDRProcPool(run.mergeEngine.get(), reader, n, args.stitch_thread_num, kMergeThreshold));
  if (!run.pool->Start(exposure.exposureIndex, mergeMode)) {
    status.WriteStatusByte(kStatusError, kStatusErrorThreadStart);
    return -5;
  }

  // Each lens goes to the engine as soon as its preview is ready, in lens
  // order.
  const JobTestHooks& hooks = TestHooks();
  for (int lens = 0; lens < n; ++lens) {
    if (!AwaitPreview(store, *reader, lens)) {
      status.WriteStatusByte(kStatusError, kStatusErrorLensFailed);
      return -6;
    }
    unsigned char* image = store.GetImageBuffer(lens);
    if (digits.FeedsEngine()) run.engine->AddPreview(lens, image + planeSize);
    if (hooks.previewFed) hooks.previewFed(lens, image);
    if (writePreviews && !WritePreviewImage(lens, n, image, StitchTables::Instance()->toneDecode,
                                            StitchTables::Instance()->toneEncode, previews.Path().c_str()))
      return previewsFailed();
    status.WriteStatusByte(kStatusLensesFed, lens + 1);
  }
  if (digits.FeedsEngine() && n != kOriLensCount) {
    for (int lens = 0; lens < n; ++lens) run.engine->AddPreviewSecondPass(lens, store.GetImageBuffer(lens) + planeSize);
    if (hooks.secondPassDone) hooks.secondPassDone(*run.engine);
  }

  status.meanPreviewLevel = static_cast<double>(run.pool->SumMedianLevels()) / n;
  if (writePreviews && !previews.Commit()) return previewsFailed();
  if (digits.PreviewsOnly()) {
    run.finished = true;
    return 0;
  }

  // The full-resolution thread starts once every preview was taken; from
  // here it owns the merge engine.
  store.SetGoMark();
  run.fullResThread.reset(new PreprocessThread(std::move(run.mergeEngine), reader, &run.spots, n,
                                               StitchTables::Instance()->lensCount));
  run.fullResThread->mergeMode = mergeMode;
  run.fullResThread->exposureIndex = exposure.exposureIndex;
  for (int lens = 0; lens < n && lens < PreprocessThread::kMaxLenses; ++lens)
    run.fullResThread->bandingLevels[lens] = run.pool->BandingLevel(lens);
  const bool startFails = hooks.failFullResThreadStart && hooks.failFullResThreadStart();
  if (startFails || !run.fullResThread->CreateThread()) {
    status.WriteStatusByte(kStatusError, kStatusErrorThreadStart);
    return -7;
  }
  if (reader->CancelRequested()) return -100;

  // Stage 4: the engine's stages, while the full-resolution thread decodes.
  status.WriteStatusByte(kStatusStage, 4);
  const int result = run.engine->Run(args.stitch_thread_num);
  if (result < 0) {
    status.WriteStatusByte(kStatusError, -result);
    return result;
  }

  run.pool.reset();
  while (run.fullResThread->IsRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  run.fullResThread.reset();
  run.engine.reset();
  store.RemoveTempFile();
  status.WriteStatusByte(kStatusStage, 22);

  if (depth) {
    // Depth outputs that were asked for and not written fail the job; the
    // panorama stays.
    const int depthResult = RunDepthStep(args.output_type, args.pano_file_dir.c_str(), reader, outputName);
    if (depthResult < 0) {
      status.WriteStatusByte(kStatusError, -depthResult);
      return depthResult;
    }
  }
  status.WriteStatusByte(kStatusStage, 29);
  run.finished = true;
  return 0;
}
