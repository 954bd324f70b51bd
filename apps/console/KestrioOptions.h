// KestrioCore's command line: the program name and 30 options of the form
// -name:value, the camera file endpoint setting, and the exit codes.
#pragma once

#include <string>

#include "apps/miravo/CameraLinkSettings.h"
#include "apps/miravo/TagStitchTask.h"

enum KestrioExit {
  kExitOk = 0,
  kExitTooFewOptions = -1,  // fewer than 30 options
  kExitBadPanoDir = -2,     // -pano_file_dir shorter than 3 characters
  kExitBadJpgDir = -3,      // -jpg_file_dir shorter than 3 characters
  kExitBadOriId = -4,       // -ori_id is not a capture name
  kExitBadPostfix = -5,     // -postfix holds a path separator
  kExitBadSession = -6,     // -session is not a decimal number
  // A failed task exits with the code it printed, but for the local
  // capture's codes, whose printed values are those of the first option
  // errors: they exit with codes of their own.
  kExitCaptureNotOpened = -7,   // printed -1: the local capture cannot be opened
  kExitCaptureSizeBad = -8,     // printed -2: the local capture is under 5 MiB or over 1000 MiB
  kExitCaptureReadShort = -9    // printed -3: the local capture could not be read whole
};

// The exit code of a task that ended with the code it printed.
int KestrioTaskExitCode(int printedCode);

constexpr int kKestrioOptionCount = 30;

struct KestrioOptions {
  int threadCount = 4;
  int memoryMode = 6;
  std::string panoFileDir, jpgFileDir, oriFileDir, session;
  int saveOriMode = 0;
  TagStitchTask task = DefaultTask();

  static TagStitchTask DefaultTask();
};

// Reads the options; returns kExitOk or the exit code, with a message that
// says what was wrong. Checks are made in option order, so a bad option
// ends the parse before any later one is looked at.
int ParseKestrioOptions(int argc, const char* const* argv, KestrioOptions* options, std::string* message);

// What KestrioCore prints (on standard error) when it is started without its
// 30 options or with -help: every option with its meaning and default, the
// camera address setting and the exit codes.
std::string KestrioUsage();

// The camera link: the file endpoint from the text of the environment
// variable KESTRIO_CAMERA_ADDRESS ("host" or "host:port", port 8081 when
// left out), the camera's fixed address when it is not set; the download's
// rate floor from KESTRIO_RATE_FLOOR ("bytes/ms"), the default when it is
// not set or not of that form.
CameraLinkSettings KestrioCameraSettings(const char* addressText, const char* rateText = nullptr);
