// One stitch job from the exported calls down to the job driver.
#pragma once

#include <string>

#include "stitch/core/StatusBlock.h"

class RawFileReader;

// The values of one stitch call, named as the callers' options.
struct StitchJobArgs {
  int stitch_thread_num = 1;
  int stitch_mem_mode = 0;
  RawFileReader* reader = nullptr;
  std::string pano_file_dir;
  std::string ori_id;
  int hdr_sel = 0;
  double logo_angle = -1.0;
  double luminance = 0.0;
  double contrast = 1.25;
  double wb_conf_b = 1.0;
  double wb_conf_g = 1.0;
  double wb_conf_r = 1.0;
  double reserved = 1.0;
  int output_type = 0;
  int color_mode = 0;
  int extend_mode = 0;
  int output_jpg_type = 0;
  int pno_quality = 80;
  int stitch_mode = 0;
  int gyro_mode = 0;
  int template_mode = 0;
  std::string template_file_name;
  int gamma_mode = 1;
  int wb_mode = 0;
  StatusBlock* status_block = nullptr;
};

// Runs one job on the caller's thread: 0, or a negative code whose step the
// status block's error byte names.
int RunStitchJob(const StitchJobArgs& args);

// Builds the job's objects, runs the job with stitch_mem_mode 0, frees them.
int StitchEntry(StitchJobArgs args);

// The capture "<oriFileDir><ori_id>.ori" through a file-mode reader of its own.
int MakePanoramaFromFile(const char* oriFileDir, StitchJobArgs args);

// Assembles a tiled container into one JPEG.
int ConvertPNOtoJPGEntry(const char* pnoPath, const char* jpgPath, int outputJpgType, int quality);

// Result of a call refused before the job starts (a capture name that is not
// plain, a missing text): -1, and stage 1 with error 1 in the caller's block.
int RejectStitchCall(StatusBlock* callerBlock);

// Result of a call whose output folder is missing, not a folder or not
// writable: LUMISK_OUTPUT_FOLDER_UNUSABLE with stage 1 and error 38 in the
// caller's block; without a block -1 (no status file can be made there).
int RejectUnusableOutputFolder(StatusBlock* callerBlock);
