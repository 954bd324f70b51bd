// The stitch template file of template mode 5 on any bytes: the loader
// takes a usable block or says "no template"; a block it takes goes into the
// job's context as the job puts it there (level angles, nadir pose, the
// LiDAR encoder table) without a sanitizer report.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "stitch/core/StitchContext.h"
#include "stitch/core/StitchTemplate.h"
#include "stitch/output/LidarDecoder.h"
#include "tests/fuzz/FuzzScratch.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzzsupport::WriteScratchFile("template.bin", data, size);
  std::unique_ptr<StitchTemplate> block(new StitchTemplate());
  if (!LoadTemplateFile(path.c_str(), *block)) return 0;
  Require(size >= sizeof(StitchTemplate) && (size - sizeof(StitchTemplate)) % kTemplateTileMapBytes == 0);
  Require(block->IsUsable());

  StitchContext& context = *StitchContext::Instance();
  context.LoadTemplate(*block);
  context.SetTemplate(5, path.c_str());
  context.SetLevelAngles(context.stitchTemplate.levelAngles[0], context.stitchTemplate.levelAngles[1], 0);
  Require(std::isfinite(context.levelSinA) && std::isfinite(context.levelCosB));
  const NadirPose pose = block->GetNadirPose();
  Require(pose.markerCount >= 0 && pose.markerCount <= NadirPose::kMaxMarkers);
  BuildEncoderTable(context.stitchTemplate.bandYawSteps);
  return 0;
}
