/*
 * Turns the command line and two environment texts into the settings of one stitch run, and the
 * result of that run into the process's exit code. The parser writes over defaults that
 * KestrioOptions already holds, argument by argument, stops at the first value it rejects, and at
 * the end makes sure the required values are there. The camera settings and the exit code mapping
 * are separate steps that the run takes once the options have passed. An option's name, default
 * and branch are written out separately in the parser, the defaults and the usage table, so a
 * change to one must be carried to the others by hand.
 */
#include "apps/console/KestrioOptions.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "apps/miravo/CaptureName.h"
#include "apps/miravo/StitchTaskCode.h"

namespace {

// Counts the whole argument, name and colon included: 8191 characters are still read, 8192 are
// not.
constexpr size_t kMaxArgumentLength = 8192;

// Checks the form alone: an optional minus sign and then digits, 20 characters at most with the
// sign. Empty text passes because a run from a local file needs no session. A lone "-" fails,
// since its size of 1 equals the one character skipped for the sign.
bool IsSession(const std::string& text) {
  if (text.empty()) return true;
  const size_t digits = text[0] == '-' ? 1 : 0;
  if (text.size() == digits || text.size() > 20) return false;
  for (size_t i = digits; i < text.size(); i++) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

// Looks for both kinds of slash, whatever the platform.
bool HasSeparator(const std::string& text) { return text.find_first_of("/\\") != std::string::npos; }

}  // namespace

// Runs as the initializer of KestrioOptions::task, so the values are in place before any argument
// is read. Fields not set here keep what TagStitchTask gives them.
TagStitchTask KestrioOptions::DefaultTask() {
  TagStitchTask task;
  task.pno_quality = 90;
  task.jpg_quality = 90;
  task.hdr_sel = 10;
  task.color_mode = 1;
  task.logo_angle = -1.0;
  task.wb_mode = 1;
  task.wb_conf_b = task.wb_conf_g = task.wb_conf_r = 1.0;
  task.gamma_mode = 1;
  task.luminance = 1.2;
  task.contrast = 1.3;
  return task;
}

int ParseKestrioOptions(int argc, const char* const* argv, KestrioOptions* options, std::string* message) {
  // argc includes the program name, so 30 options make 31. Only the number is checked: 29 options
  // give argc 30 and fail, while a repeated or unknown option counts like any other, and of a
  // repeated one the last value stays.
  if (argc < kKestrioOptionCount + 1) {
    *message = "expects the 30 options -name:value";
    return kExitTooFewOptions;
  }
  KestrioOptions& o = *options;
  TagStitchTask& t = o.task;
  for (int i = 1; i < argc; i++) {
    const char* argument = argv[i];
    // A skipped argument has already been counted above and reports nothing; its option keeps the
    // default.
    if (std::strlen(argument) >= kMaxArgumentLength) continue;
    // The first colon ends the name, so a value may hold colons itself: "-pano_file_dir:C:/out"
    // gives "C:/out".
    const char* colon = std::strchr(argument, ':');
    if (!colon || colon == argument) continue;
    const std::string name(argument, colon);
    const char* value = colon + 1;
    // Both conversions are made for every option, and the text options ignore them. Text that is
    // no number gives 0 and not the default: "-hdr_sel:abc" sets 0, where leaving the option out
    // keeps 10.
    const int number = std::atoi(value);
    const double real = std::atof(value);

    // Names must match exactly, case included. One that matches no branch is passed over without a
    // message.
    if (name == "-stitch_thread_num") o.threadCount = number;
    else if (name == "-stitch_mem_mode") o.memoryMode = number;
    else if (name == "-pano_file_dir") {
      o.panoFileDir = value;
      if (o.panoFileDir.size() < 3) {
        *message = "-pano_file_dir must name a folder (3 characters or more)";
        return kExitBadPanoDir;
      }
    } else if (name == "-jpg_file_dir") {
      o.jpgFileDir = value;
      if (o.jpgFileDir.size() < 3) {
        *message = "-jpg_file_dir must name a folder (3 characters or more)";
        return kExitBadJpgDir;
      }
    } else if (name == "-ori_file_dir") o.oriFileDir = value;
    else if (name == "-session") {
      o.session = value;
      if (!IsSession(o.session)) {
        *message = "-session must be the camera's decimal session number: " + o.session;
        return kExitBadSession;
      }
    } else if (name == "-save_ori_mode") o.saveOriMode = number;
    else if (name == "-ori_id") {
      t.ori_id = value;
      if (!IsCaptureName(t.ori_id)) {
        *message = "-ori_id must be a capture name (an optional prefix of letters, digits, '-', '_' or '.' "
                   "and the date and time yyyy-mm-dd_hh.mm.ss): " + t.ori_id;
        return kExitBadOriId;
      }
    } else if (name == "-postfix") {
      t.postfix = value;
      // The postfix becomes part of output file names, where a separator would move the file to
      // another folder.
      if (HasSeparator(t.postfix)) {
        *message = "-postfix must not hold a path separator: " + t.postfix;
        return kExitBadPostfix;
      }
    } else if (name == "-pno_quality") t.pno_quality = number;
    else if (name == "-jpg_quality") t.jpg_quality = number;
    else if (name == "-mode_pro") t.mode_pro = number;
    else if (name == "-hdr_sel") t.hdr_sel = number;
    else if (name == "-output_type") t.output_type = number;
    else if (name == "-output_jpg_type") t.output_jpg_type = number;
    else if (name == "-stitch_mode") t.stitch_mode = number;
    else if (name == "-gyro_mode") t.gyro_mode = number;
    else if (name == "-template_mode") t.template_mode = number;
    else if (name == "-template_file_name") t.template_file_name = value;
    else if (name == "-color_mode") t.color_mode = number;
    else if (name == "-extend_mode") t.extend_mode = number;
    else if (name == "-logo_angle") t.logo_angle = real;
    else if (name == "-wb_mode") t.wb_mode = number;
    else if (name == "-wb_conf_b") t.wb_conf_b = real;
    else if (name == "-wb_conf_g") t.wb_conf_g = real;
    else if (name == "-wb_conf_r") t.wb_conf_r = real;
    else if (name == "-gamma_mode") t.gamma_mode = number;
    else if (name == "-luminance") t.luminance = real;
    else if (name == "-contrast") t.contrast = real;
    else if (name == "-only_preview") t.only_preview = number > 0;
  }
  // Options that were never given: the folders and the capture name become
  // paths that are deleted and written, so they must be there.
  if (o.panoFileDir.size() < 3) {
    *message = "-pano_file_dir is missing";
    return kExitBadPanoDir;
  }
  if (o.jpgFileDir.size() < 3) {
    *message = "-jpg_file_dir is missing";
    return kExitBadJpgDir;
  }
  // A malformed name has already returned from the loop, so this catches an option that never
  // arrived: left out, misspelt or skipped. The two folder checks above work the same way.
  if (!IsCaptureName(t.ori_id)) {
    *message = "-ori_id is missing";
    return kExitBadOriId;
  }
  // The session needs no second look, as its empty default is valid.
  return kExitOk;
}

// Keeps a failed task apart from a bad command line: an unopened local capture prints -1, which is
// also kExitTooFewOptions, so it exits with -7, seen by a shell as 249. Other codes pass
// unchanged, kTaskDone among them.
int KestrioTaskExitCode(int printedCode) {
  switch (printedCode) {
    case kLocalOpenFailed: return kExitCaptureNotOpened;
    case kLocalSizeOutOfRange: return kExitCaptureSizeBad;
    case kLocalReadShort: return kExitCaptureReadShort;
    default: return printedCode;
  }
}

std::string KestrioUsage() {
  // Each row holds name, meaning and default. The defaults are plain text, not read from
  // KestrioOptions or DefaultTask.
  static const char* const kOptions[][3] = {
      {"-stitch_thread_num", "threads the stitch may use", "4"},
      {"-stitch_mem_mode", "memory mode of the stitch", "6"},
      {"-pano_file_dir", "folder of the panorama and of the kept capture (required)", "none"},
      {"-jpg_file_dir", "folder of the JPEG made from the panorama (required)", "none"},
      {"-ori_file_dir", "folder of a local capture; empty downloads it from the camera", "empty"},
      {"-session", "the camera's session number (decimal)", "empty"},
      {"-save_ori_mode", "keep the capture: 0 no, 1 when downloaded, 2 always", "0"},
      {"-ori_id", "capture name: [prefix]yyyy-mm-dd_hh.mm.ss (required)", "none"},
      {"-postfix", "text after the capture name in the output names", "empty"},
      {"-pno_quality", "JPEG quality of the standard edition's panorama", "90"},
      {"-jpg_quality", "quality of the Pro edition and of the JPEG conversion (30..100 converts)", "90"},
      {"-mode_pro", "1 stitches with the Pro edition", "0"},
      {"-hdr_sel", "10 merges every exposure, 0..9 picks exposures", "10"},
      {"-output_type", "kind of output", "0"},
      {"-output_jpg_type", "kind of JPEG made from the panorama", "0"},
      {"-stitch_mode", "stitch mode", "0"},
      {"-gyro_mode", "levelling mode", "0"},
      {"-template_mode", "stitch template mode; negative deletes the template file afterwards", "0"},
      {"-template_file_name", "stitch template file", "empty"},
      {"-color_mode", "colour mode", "1"},
      {"-extend_mode", "extended output (Pro edition)", "0"},
      {"-logo_angle", "logo angle in radians; -1 for no logo", "-1.0"},
      {"-wb_mode", "white balance mode", "1"},
      {"-wb_conf_b", "blue white-balance gain", "1.0"},
      {"-wb_conf_g", "green white-balance gain", "1.0"},
      {"-wb_conf_r", "red white-balance gain", "1.0"},
      {"-gamma_mode", "tone curve mode", "1"},
      {"-luminance", "brightness", "1.2"},
      {"-contrast", "contrast", "1.3"},
      {"-only_preview", "1 asks the camera for the previews only", "0"},
  };
  std::string text = "usage: KestrioCore -name:value ... (all 30 options, in any order)\n\n";
  char line[256];
  for (const auto& option : kOptions) {
    // The longest name has 19 characters, so a column of 20 leaves a space after each. A row that
    // outgrew the buffer would be cut and lose its line break.
    std::snprintf(line, sizeof line, "  %-20s %s (default %s)\n", option[0], option[1], option[2]);
    text += line;
  }
  // Host, port and rate floor come from the settings' own defaults and follow them; the exit codes
  // are typed in and must be kept equal to KestrioExit.
  text +=
      "\nKESTRIO_CAMERA_ADDRESS=host[:port] names the camera's file port (default " +
      std::string(CameraLinkSettings::kDefaultHost) + ":" + std::to_string(CameraLinkSettings::kDefaultFilePort) +
      ").\n"
      "KESTRIO_RATE_FLOOR=bytes/ms fails a download that brings fewer bytes over any such time (default " +
      RateFloorText(RateFloor()) +
      ").\n"
      "Progress goes to standard output, one number per line, 100 at the end or a negative code on failure.\n"
      "Exit codes: 0 done; -1 fewer than 30 options; -2 bad -pano_file_dir; -3 bad -jpg_file_dir; -4 bad -ori_id;\n"
      "-5 bad -postfix; -6 bad -session; -7 the local capture cannot be opened (printed -1), -8 it is under 5 MiB\n"
      "or over 1000 MiB (printed -2), -9 it could not be read whole (printed -3); otherwise the failure code\n"
      "that was printed (-12 to -23).\n";
  return text;
}

CameraLinkSettings KestrioCameraSettings(const char* addressText, const char* rateText) {
  CameraLinkSettings settings;
  if (rateText) ParseRateFloor(rateText, &settings.timeouts.rate);
  // An empty variable counts as unset, so the default host and port stay.
  if (addressText && *addressText) {
    const std::string address = addressText;
    const size_t colon = address.find(':');
    // Without a colon the length is npos and the whole text is the host, with the default port
    // kept. "camera:9000" has its colon at 6, giving host "camera" and port 9000.
    settings.host = address.substr(0, colon);
    if (colon != std::string::npos) settings.filePort = std::atoi(address.c_str() + colon + 1);
  }
  return settings;
}
