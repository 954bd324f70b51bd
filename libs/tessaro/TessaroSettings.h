// The linking library's process-wide settings: created on first use,
// released on clean-up.
#pragma once

#include <string>

namespace tessaro {

struct TessaroSettings {
  int working_level = 6;
  int scratch_image_side = 256;
  int working_width = 2048;
  std::string work_folder;  // ends in "/" or "\\" once set
  bool write_tour_xml = false;
  bool lidar_mode = false;

  // Copies the folder and appends "/" unless it ends in "/" or "\\".
  void SetWorkDir(const char* folder);

  // The process-wide record, created when missing.
  static TessaroSettings& Instance();
  static bool Exists();
  static void Release();
};

}  // namespace tessaro
