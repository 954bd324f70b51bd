#include "stitch/render/PanoRenderer.h"

#include <chrono>
#include <thread>

#include "stitch/core/LensImageStore.h"
#include "stitch/core/RawFileReader.h"
#include "stitch/core/StitchContext.h"
#include "stitch/core/StitchStatus.h"
#include "stitch/output/PanoramaWriters.h"

namespace {

bool CancelRequested() {
  const StitchContext* context = StitchContext::Existing();
  return context && context->reader && context->reader->CancelRequested();
}

}  // namespace

PanoRenderer::PanoRenderer(PanoCellGrid* grid, std::vector<std::unique_ptr<LensPoseRecord>>* poses,
                           std::vector<std::unique_ptr<LensGeometry>>* geometries, const TagRawImageInfo* header)
    : cellGrid(grid), lensPoses(poses), lensGeometries(geometries), rawHeader(header) {
  pyramid.rawHeader = header;
}

PanoRenderer::~PanoRenderer() = default;

void PanoRenderer::BuildPyramid(int) {}

int PanoRenderer::RenderFullRes(int) {
  StitchStatus& status = *StitchStatus::Instance();
  LensImageStore& store = *LensImageStore::Instance();
  status.WriteStatusByte(kStatusStage, 18);
  status.WriteStatusByte(kStatusLensesDone, 0);

  bool cancelled = false, failed = false;
  const int lensCount = store.LensCount();
  for (int position = 0; position < lensCount && !cancelled && !failed; ++position) {
    for (;;) {
      const uint8_t state = store.FullResState(position);
      if (state == LensImageStore::kFullResReady) break;
      if (state == LensImageStore::kFullResFailed) {
        failed = true;
        break;
      }
      if (CancelRequested()) {
        cancelled = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (cancelled || failed) break;
    // The lens's render pass comes with the tile renderer.
    status.WriteStatusByte(kStatusLensesDone, position + 1);
  }

  store.RemoveTempFile();
  status.WriteStatusByte(kStatusStage, 19);
  int result;
  if (cancelled) {
    result = -1;
  } else if (failed) {
    result = kFullResLensFailed;
  } else {
    store.Clear();
    result = WritePanoramaFiles(pyramid);
  }
  status.WriteStatusByte(kStatusStage, 20);
  return result;
}
