/*
 * Checks how a command line becomes a KestrioOptions, how task results become exit codes, and how
 * texts become camera settings. Most tests start from the complete, valid line of MiravoArguments,
 * change or append single options and hand it to Parse, so an unexpected result points at the
 * change. Parse returns the exit code and fills the options and the message through pointers. The
 * last two tests need no command line and call the mapping functions directly. No state is shared
 * between tests.
 */
#include "apps/console/KestrioOptions.h"

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <set>

#include "apps/miravo/StitchTaskCode.h"

namespace {

// The 30 options as Miravo writes them, with some values replaced.
std::vector<std::string> MiravoArguments(const std::map<std::string, std::string>& changes = {}) {
  // A vector keeps the options in this order, which a map would sort by name.
  // CountAndMissingOptions relies on the last entry being a single option it can drop.
  std::vector<std::pair<std::string, std::string>> options = {
      {"-stitch_thread_num", "3"}, {"-stitch_mem_mode", "6"}, {"-pano_file_dir", "/data/out/"},
      {"-jpg_file_dir", "/data/jpg/"}, {"-ori_file_dir", ""}, {"-session", "12345"}, {"-save_ori_mode", "1"},
      {"-ori_id", "2024-05-17_10.20.30"}, {"-postfix", "_1"}, {"-pno_quality", "80"}, {"-jpg_quality", "95"},
      {"-mode_pro", "0"}, {"-hdr_sel", "10"}, {"-output_type", "100"}, {"-output_jpg_type", "1"},
      {"-stitch_mode", "2"}, {"-gyro_mode", "1"}, {"-template_mode", "-5"},
      {"-template_file_name", "/data/t/2024-05-17_10.20.30.tpl"}, {"-color_mode", "3"}, {"-extend_mode", "2"},
      {"-logo_angle", "0.500000"}, {"-wb_mode", "2"}, {"-wb_conf_b", "1.100000"}, {"-wb_conf_g", "0.900000"},
      {"-wb_conf_r", "1.200000"}, {"-gamma_mode", "0"}, {"-luminance", "1.500000"}, {"-contrast", "1.400000"},
      {"-only_preview", "1"}};
  // The program name takes index 0, as in a real argv, so the result has 31 entries for 30 options
  // and the first option is at index 1.
  std::vector<std::string> arguments = {"KestrioCore"};
  for (const auto& option : options) {
    // Only options of the list above are looked up. A key in changes that matches none of them, a
    // misspelt one for instance, has no effect and adds no argument.
    const auto change = changes.find(option.first);
    arguments.push_back(option.first + ":" + (change == changes.end() ? option.second : change->second));
  }
  return arguments;
}

// The argv entries point into the strings of arguments, which therefore must outlive the call.
// Without a message pointer the text goes to a local string and is dropped, so callers that only
// want the exit code can leave it out.
int Parse(const std::vector<std::string>& arguments, KestrioOptions* options, std::string* message = nullptr) {
  std::vector<const char*> argv;
  for (const std::string& a : arguments) argv.push_back(a.c_str());
  std::string ignored;
  return ParseKestrioOptions(static_cast<int>(argv.size()), argv.data(), options, message ? message : &ignored);
}

// Every option with a value of its own lands in its own field: options that
// were mixed up would put one value where the other belongs.
TEST(KestrioOptions, TakesMiravosCommandLineEachOptionInItsOwnField) {
  KestrioOptions o;
  // The unchanged line repeats small numbers: -stitch_mode, -extend_mode and -wb_mode are all 2.
  // Here they become 12, 4 and 8, so a value stored in the wrong one of these fields fails its
  // check.
  ASSERT_EQ(Parse(MiravoArguments({{"-output_jpg_type", "7"}, {"-gyro_mode", "5"}, {"-extend_mode", "4"},
                                   {"-wb_mode", "8"}, {"-gamma_mode", "9"}, {"-stitch_mode", "12"},
                                   {"-color_mode", "13"}, {"-mode_pro", "1"}, {"-hdr_sel", "11"},
                                   {"-save_ori_mode", "2"}, {"-ori_file_dir", "/data/ori/"}}),
                  &o),
            kExitOk);
  EXPECT_EQ(o.threadCount, 3);
  EXPECT_EQ(o.memoryMode, 6);
  EXPECT_EQ(o.panoFileDir, "/data/out/");
  EXPECT_EQ(o.jpgFileDir, "/data/jpg/");
  EXPECT_EQ(o.oriFileDir, "/data/ori/");
  EXPECT_EQ(o.session, "12345");
  EXPECT_EQ(o.saveOriMode, 2);
  const TagStitchTask& t = o.task;
  EXPECT_EQ(t.ori_id, "2024-05-17_10.20.30");
  EXPECT_EQ(t.postfix, "_1");
  EXPECT_EQ(t.pno_quality, 80);
  EXPECT_EQ(t.jpg_quality, 95);
  EXPECT_EQ(t.mode_pro, 1);
  EXPECT_EQ(t.hdr_sel, 11);
  EXPECT_EQ(t.output_type, 100);
  EXPECT_EQ(t.output_jpg_type, 7);
  EXPECT_EQ(t.stitch_mode, 12);
  EXPECT_EQ(t.gyro_mode, 5);
  EXPECT_EQ(t.template_mode, -5);
  EXPECT_EQ(t.template_file_name, "/data/t/2024-05-17_10.20.30.tpl");
  EXPECT_EQ(t.color_mode, 13);
  EXPECT_EQ(t.extend_mode, 4);
  EXPECT_DOUBLE_EQ(t.logo_angle, 0.5);
  EXPECT_EQ(t.wb_mode, 8);
  EXPECT_DOUBLE_EQ(t.wb_conf_b, 1.1);
  EXPECT_DOUBLE_EQ(t.wb_conf_g, 0.9);
  EXPECT_DOUBLE_EQ(t.wb_conf_r, 1.2);
  EXPECT_EQ(t.gamma_mode, 9);
  EXPECT_DOUBLE_EQ(t.luminance, 1.5);
  EXPECT_DOUBLE_EQ(t.contrast, 1.4);
  EXPECT_TRUE(t.only_preview);
}

// A malformed or unknown argument is no error: the parse still ends with kExitOk, and the field it
// would have set keeps its default, such as 1.2 for luminance where the command line had 1.5.
TEST(KestrioOptions, DefaultsOfOptionsThatAreNotRecognised) {
  // Options that are skipped leave the defaults.
  std::vector<std::string> arguments = MiravoArguments();
  // Arguments are replaced in place, not removed, so the count stays at 30 and the parse does not
  // end early with kExitTooFewOptions. rfind with position 0 matches only at the start of the
  // text.
  for (std::string& a : arguments) {
    if (a.rfind("-hdr_sel", 0) == 0) a = "-hdr_sel";                        // no colon
    if (a.rfind("-luminance", 0) == 0) a = ":1.9";                          // begins with a colon
    if (a.rfind("-contrast", 0) == 0) a = "-Contrast:1.9";                  // names are case-sensitive
    if (a.rfind("-postfix", 0) == 0) a = "-postfix:" + std::string(8200, 'x');  // too long
  }
  KestrioOptions o;
  ASSERT_EQ(Parse(arguments, &o), kExitOk);
  EXPECT_EQ(o.task.hdr_sel, 10);
  EXPECT_DOUBLE_EQ(o.task.luminance, 1.2);
  EXPECT_DOUBLE_EQ(o.task.contrast, 1.3);
  EXPECT_EQ(o.task.postfix, "");
  EXPECT_EQ(o.task.color_mode, 3);
}

TEST(KestrioOptions, ValuesAfterTheFirstColonAndRepeats) {
  // The name ends at the first colon, so "-hdr_sel:5:6" has the value "5:6", of which the leading
  // number 5 is taken. "abc" has no leading number and leaves the flag false.
  std::vector<std::string> arguments = MiravoArguments({{"-hdr_sel", "5:6"}, {"-only_preview", "abc"}});
  // A repeat of an option already given as 3: the later one wins, and a 31st option is accepted.
  arguments.push_back("-stitch_thread_num:1");
  KestrioOptions o;
  ASSERT_EQ(Parse(arguments, &o), kExitOk);
  EXPECT_EQ(o.task.hdr_sel, 5);
  EXPECT_FALSE(o.task.only_preview);
  EXPECT_EQ(o.threadCount, 1);
}

struct BadCase {
  // Printed when a check fails, since all cases run through the same two lines.
  const char* name;
  std::map<std::string, std::string> changes;
  int exit;
};

// Each case changes a valid line, so the exit code comes from the changed option. A full date name
// has 19 characters: "2024-05-17_10.20.3" is one short, while "abcdefghijklmnopqrs" has the right
// length and fails by its form.
TEST(KestrioOptions, BadValuesEndTheParseWithTheirExitCode) {
  const BadCase cases[] = {
      {"pano folder of two characters", {{"-pano_file_dir", "ab"}}, kExitBadPanoDir},
      {"jpg folder of two characters", {{"-jpg_file_dir", "ab"}}, kExitBadJpgDir},
      {"ori_id of 18 characters", {{"-ori_id", "2024-05-17_10.20.3"}}, kExitBadOriId},
      {"ori_id that climbs folders", {{"-ori_id", "../../2024-05-17_10.20.30"}}, kExitBadOriId},
      {"ori_id with a backslash", {{"-ori_id", "a\\2024-05-17_10.20.30"}}, kExitBadOriId},
      {"ori_id that is no date", {{"-ori_id", "abcdefghijklmnopqrs"}}, kExitBadOriId},
      {"postfix with a separator", {{"-postfix", "/../x"}}, kExitBadPostfix},
      {"postfix with a backslash", {{"-postfix", "_1\\x"}}, kExitBadPostfix},
      {"session that adds a request key", {{"-session", "1&filename=x"}}, kExitBadSession},
      // Checked in option order: the folder comes before the capture name.
      {"first bad option wins", {{"-pano_file_dir", "ab"}, {"-ori_id", "x"}}, kExitBadPanoDir},
  };
  for (const BadCase& c : cases) {
    // Fresh for each case: a message left by the case before would otherwise satisfy the check
    // that one was written.
    KestrioOptions o;
    std::string message;
    EXPECT_EQ(Parse(MiravoArguments(c.changes), &o, &message), c.exit) << c.name;
    EXPECT_FALSE(message.empty()) << c.name;
  }
  KestrioOptions o;
  // The accepted side of the same rules: text may stand before the date in a capture name, and a
  // session may be negative.
  EXPECT_EQ(Parse(MiravoArguments({{"-ori_id", "Hall_2024-05-17_10.20.30"}, {"-session", "-1"}}), &o), kExitOk);
}

TEST(KestrioOptions, CountAndMissingOptions) {
  std::vector<std::string> arguments = MiravoArguments();
  // Leaves 29 options, one below the required count, although each of them is valid.
  arguments.pop_back();
  KestrioOptions o;
  EXPECT_EQ(Parse(arguments, &o), kExitTooFewOptions);

  // 30 arguments, but no folder and no capture name among them.
  std::vector<std::string> unknown(31, "-unknown:1");
  EXPECT_EQ(Parse(unknown, &o), kExitBadPanoDir);
  // Index 0 is the program name, so the folders go to 1 and 2. With both given, the parse gets as
  // far as the absent capture name.
  unknown[1] = "-pano_file_dir:/data/out";
  unknown[2] = "-jpg_file_dir:/data/jpg";
  EXPECT_EQ(Parse(unknown, &o), kExitBadOriId);
}

// A caller tells each end apart by the exit code alone: no failed task exits
// with an option error's code, nor two failures with one code.
TEST(KestrioOptions, EveryFailureExitsWithACodeOfItsOwn) {
  const int optionExits[] = {kExitTooFewOptions, kExitBadPanoDir, kExitBadJpgDir,
                             kExitBadOriId,      kExitBadPostfix, kExitBadSession};
  const int taskCodes[] = {kLocalOpenFailed, kLocalSizeOutOfRange, kLocalReadShort, kConnectTimedOut,
                           kConnectFailed,   kSendFailed,          kAnnouncedSizeBad, kCameraClosed,
                           kReceiveFailed,   kStitchEndedEarly,    kHeaderCut,       kStitchFailed,
                           kConvertFailed,   kKeepCaptureFailed,   kOutOfMemory};
  // As the shell sees them, 0..255.
  std::set<int> seen;
  // Masking to the low byte matters because different integers can share it: -1 and 255 both
  // arrive as 255.
  for (const int exit : optionExits) seen.insert(exit & 0xFF);
  for (const int code : taskCodes) {
    const int exit = KestrioTaskExitCode(code);
    EXPECT_LT(exit, 0) << code;
    // insert reports false in second when the value is already in the set, so this catches a clash
    // with an option error as well as with an earlier task code.
    EXPECT_TRUE(seen.insert(exit & 0xFF).second) << code << " exits with " << exit << ", a code taken already";
  }
  EXPECT_EQ(KestrioTaskExitCode(kTaskDone), kExitOk);
  EXPECT_EQ(KestrioTaskExitCode(kLocalOpenFailed), kExitCaptureNotOpened);
  EXPECT_EQ(KestrioTaskExitCode(kLocalSizeOutOfRange), kExitCaptureSizeBad);
  EXPECT_EQ(KestrioTaskExitCode(kStitchFailed), kStitchFailed);
}

TEST(KestrioOptions, CameraFileEndpointSetting) {
  // An unset and an empty text both mean the default host, and a host without a port gets 8081.
  EXPECT_EQ(KestrioCameraSettings(nullptr).FileAddress(), std::string(CameraLinkSettings::kDefaultHost) + ":8081");
  EXPECT_EQ(KestrioCameraSettings("").FileAddress(), std::string(CameraLinkSettings::kDefaultHost) + ":8081");
  EXPECT_EQ(KestrioCameraSettings("127.0.0.1").FileAddress(), "127.0.0.1:8081");
  EXPECT_EQ(KestrioCameraSettings("127.0.0.1:4242").FileAddress(), "127.0.0.1:4242");
  // The download's rate floor: "bytes/ms", the default for anything else.
  const RateFloor standard;
  // Both numbers must be there with nothing after them, or the whole text is dropped and both
  // defaults apply. "0/0" is a valid setting of its own and does not fall back.
  const struct {
    const char* text;
    int64_t bytes, ms;
  } floors[] = {{nullptr, standard.minBytes, standard.windowMs}, {"1024/500", 1024, 500}, {"0/0", 0, 0},
                {"1024", standard.minBytes, standard.windowMs},  {"1024/500x", standard.minBytes, standard.windowMs},
                {"-1/500", standard.minBytes, standard.windowMs}};
  for (const auto& f : floors) {
    const RateFloor rate = KestrioCameraSettings("127.0.0.1", f.text).timeouts.rate;
    EXPECT_EQ(rate.minBytes, f.bytes) << (f.text ? f.text : "unset");
    EXPECT_EQ(rate.windowMs, f.ms) << (f.text ? f.text : "unset");
  }
}

}  // namespace
