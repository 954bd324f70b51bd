// One stitch job: queued by Miravo, handed to KestrioCore as its command line
// and copied into the PanoStitcher that runs it. A plain value type; an empty
// record has empty texts, zero numbers and false.
#pragma once

#include <string>

struct TagStitchTask {
  std::string ori_id;   // capture name (file name of the .ori without extension)
  std::string postfix;  // follows the capture name in the output file's name
  int pno_quality = 0;  // JPEG quality of the standard edition; -1 when not chosen
  int jpg_quality = 0;  // JPEG quality of the Pro edition and of the .pno to JPEG conversion
  int mode_pro = 0;     // non-zero: the Pro edition's entry points
  int hdr_sel = 0;      // 10 merges all exposures, smaller values pick exposures
  int output_type = 0;
  int output_jpg_type = 0;
  int stitch_mode = 0;
  int gyro_mode = 0;
  int template_mode = 0;  // library template mode is its absolute value; negative deletes the file afterwards
  std::string template_file_name;
  int color_mode = 0;
  int extend_mode = 0;      // Pro edition only
  double logo_angle = 0.0;  // radians; -1 means no logo
  int wb_mode = 0;
  double wb_conf_b = 0.0, wb_conf_g = 0.0, wb_conf_r = 0.0;
  int gamma_mode = 0;
  double luminance = 0.0;
  double contrast = 0.0;
  bool only_preview = false;  // the camera cuts the full-size images short
};
