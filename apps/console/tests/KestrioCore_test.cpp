// KestrioCore as Miravo runs it: a process with 30 options, read through its
// standard output and exit code, against the fake camera program.
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <utility>
#include <sstream>
#include <thread>

#include <turbojpeg.h>

#include "tests/fakecamera/FakeCamera.h"
#include "tests/support/BuildTreePaths.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/OriWriter.h"
#include "tests/support/TestJpeg.h"

namespace {

namespace fs = std::filesystem;
using testsupport::kFixtureCaptureName;

struct Outcome {
  int exitCode = -1000;  // as the shell sees it (0..255)
  std::vector<int> lines;
  std::string errors;
};

// The exit code of a child that could not give up the superuser's right to
// write into any folder.
constexpr int kOverrideKept = 125;

// Runs program with arguments; its standard output and error go to files of
// folder. cameraAddress becomes KESTRIO_CAMERA_ADDRESS. With ownRights, a
// program started by the superuser writes only where a folder's mode lets
// it (the right to override it leaves the child's bounding set, so that the
// program does not get it back when it is started).
Outcome RunProgram(const std::vector<std::string>& arguments, const std::string& folder,
                   const std::string& cameraAddress, bool ownRights = false) {
  const std::string out = folder + "stdout.txt", err = folder + "stderr.txt";
  testsupport::ChildOptions options;
  options.stdoutPath = out;
  options.stderrPath = err;
  options.environment = {{"KESTRIO_CAMERA_ADDRESS", cameraAddress}};
  if (ownRights && geteuid() == 0) {
    options.prepare = [] { return prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) == 0; };
    options.prepareFailedCode = kOverrideKept;
  }
  const pid_t child = testsupport::StartChild(arguments, options);
  Outcome outcome;
  int status = 0;
  if (child > 0) waitpid(child, &status, 0);
  if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
  std::istringstream text(testsupport::ReadWholeFile(out));
  for (std::string line; std::getline(text, line);) outcome.lines.push_back(std::stoi(line));
  outcome.errors = testsupport::ReadWholeFile(err);
  return outcome;
}

// The stitch takes the middle exposure alone (hdr_sel 0): these tests are
// about the program, not the bracket merge.
std::vector<std::string> Arguments(const std::string& out, const std::string& oriFolder,
                                   const std::string& ori = kFixtureCaptureName, int jpgQuality = -1) {
  return {buildtree::kKestrioCore, "-stitch_thread_num:2", "-stitch_mem_mode:6", "-pano_file_dir:" + out,
          "-jpg_file_dir:" + out, "-ori_file_dir:" + oriFolder, "-session:77", "-save_ori_mode:0", "-ori_id:" + ori,
          "-postfix:", "-pno_quality:90", "-jpg_quality:" + std::to_string(jpgQuality), "-mode_pro:0", "-hdr_sel:0",
          "-output_type:0", "-output_jpg_type:0", "-stitch_mode:0", "-gyro_mode:0", "-template_mode:0",
          "-template_file_name:", "-color_mode:1", "-extend_mode:0", "-logo_angle:-1.000000", "-wb_mode:1",
          "-wb_conf_b:1.000000", "-wb_conf_g:1.000000", "-wb_conf_r:1.000000", "-gamma_mode:1",
          "-luminance:1.200000", "-contrast:1.300000", "-only_preview:0"};
}

// The same run of the program's test build, which draws the panorama at
// 8,192 x 4,096: what is checked is the program's progress and outputs.
std::vector<std::string> SmallPanoramaArguments(const std::string& out, const std::string& oriFolder,
                                                const std::string& ori = kFixtureCaptureName, int jpgQuality = -1) {
  std::vector<std::string> arguments = Arguments(out, oriFolder, ori, jpgQuality);
  arguments[0] = buildtree::kKestrioSmallPanorama;
  return arguments;
}

// arguments with the JPEG folder jpegFolder.
std::vector<std::string> WithJpegFolder(std::vector<std::string> arguments, const std::string& jpegFolder) {
  for (std::string& a : arguments)
    if (a.rfind("-jpg_file_dir:", 0) == 0) a = "-jpg_file_dir:" + jpegFolder;
  return arguments;
}

// On any failure the program's messages (the library's code among them)
// stay in the test's output.
void ExpectCompleted(const Outcome& outcome) {
  SCOPED_TRACE("KestrioCore's messages:\n" + outcome.errors);
  ASSERT_FALSE(outcome.lines.empty());
  EXPECT_EQ(outcome.lines.back(), 100);
  for (size_t i = 0; i + 1 < outcome.lines.size(); i++) {
    EXPECT_GT(outcome.lines[i], 0);
    EXPECT_LT(outcome.lines[i], outcome.lines[i + 1]);
  }
  EXPECT_EQ(outcome.exitCode, 0);
}

// Width and height of a JPEG; zeros when it is none.
std::pair<int, int> JpegSize(const std::string& jpeg) {
  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, sampling = 0, colourspace = 0;
  if (tjDecompressHeader3(decoder, reinterpret_cast<const unsigned char*>(jpeg.data()),
                          static_cast<unsigned long>(jpeg.size()), &width, &height, &sampling, &colourspace) != 0)
    width = height = 0;
  tjDestroy(decoder);
  return {width, height};
}

class KestrioCore : public ::testing::Test {
protected:
  void SetUp() override {
    captures = folder.Sub("captures", true) + "/";
    ASSERT_TRUE(testsupport::WriteCaptureOfSize(captures + kFixtureCaptureName + ".ori", 5400000));
    out = folder.Sub("out", true) + "/";
  }
  testsupport::TempFolder folder;
  std::string captures, out;
};

TEST_F(KestrioCore, DownloadsFromTheFakeCameraProgramAndFromALocalFileAlike) {
  // The fake camera program, as the demonstration runs it.
  const std::string portFile = folder.Path() + "port";
  const pid_t camera = testsupport::StartChild(
      {buildtree::kFakeCamera, "--folder", captures, "--session", "77", "--port-file", portFile, "--lifetime", "20"});
  ASSERT_GT(camera, 0);
  std::string port;
  for (int i = 0; i < 500 && port.empty(); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    port = testsupport::ReadWholeFile(portFile);
  }
  ASSERT_FALSE(port.empty());
  const Outcome fromCamera = RunProgram(SmallPanoramaArguments(out, ""), folder.Path(), "127.0.0.1:" + std::to_string(std::stoi(port)));
  int status = 0;
  waitpid(camera, &status, 0);  // it serves one connection and ends
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ExpectCompleted(fromCamera);

  EXPECT_EQ(testsupport::ListFolder(out), std::vector<std::string>{kFixtureCaptureName + std::string(".pno")});

  // The local file is the capture renamed (its name's date is not the one in
  // its header, after which the library names the panorama), and the task
  // asks for the JPEG: the program converts the panorama of the header's
  // name into the JPEG of the capture's name.
  testsupport::TempFolder other;
  const std::string renamed = "2024-05-18_11.00.00";
  const std::string renamedFolder = other.Sub("captures", true) + "/";
  fs::copy_file(captures + kFixtureCaptureName + ".ori", renamedFolder + renamed + ".ori");
  const Outcome fromFile = RunProgram(SmallPanoramaArguments(other.Sub("out", true) + "/", renamedFolder, renamed, 90),
                                      other.Path(), "127.0.0.1:9");
  ExpectCompleted(fromFile);
  EXPECT_EQ(testsupport::ListFolder(other.Sub("out")),
            (std::vector<std::string>{kFixtureCaptureName + std::string(".pno"), renamed + ".jpg"}));
  const std::string jpeg = testsupport::ReadWholeFile(other.Sub("out/") + renamed + ".jpg");
  EXPECT_EQ(JpegSize(jpeg), std::make_pair(8192, 4096));
  EXPECT_NE(jpeg.substr(0, 65536).find("GPano:ProjectionType"), std::string::npos);
}

// Frames of a pattern that no other lens sees: blocks of a random colour
// for each lens, so that no two lenses agree anywhere.
testsupport::Bytes UnrelatedFrame(int width, int height, uint32_t seed) {
  constexpr int kBlock = 24;
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  for (int by = 0; by < height; by += kBlock)
    for (int bx = 0; bx < width; bx += kBlock) {
      seed = seed * 1664525u + 1013904223u;
      for (int y = by; y < std::min(by + kBlock, height); ++y)
        for (int x = bx; x < std::min(bx + kBlock, width); ++x)
          for (int c = 0; c < 3; ++c) rgb[(static_cast<size_t>(y) * width + x) * 3 + c] = (seed >> (8 * c + 4)) & 0xFF;
    }
  return testsupport::EncodeJpegRgb(rgb.data(), width, height, 90);
}

// A sound capture whose 25 lenses show unrelated pictures: the panorama's
// content range comes out narrow, yet the container is written within what
// its readers accept and the program converts it to a JPEG with its
// panorama metadata. The capture file was renamed: its name's date is not
// the one in its header, after which the library names the panorama, and
// the program converts that panorama into the JPEG of the capture's name
// (on the drawn-smaller panorama, the local-file download above checks the
// same in every run).
TEST_F(KestrioCore, CaptureWhoseLensesDisagreeEndsWithItsJpeg) {
  testsupport::OriCapture capture = testsupport::OriCapture::Make();
  for (int lens = 0; lens < capture.LensCount(); ++lens)
    for (int e = 0; e < capture.Exposures(); ++e) {
      const uint32_t seed = static_cast<uint32_t>(lens * 7 + e + 1);
      capture.Frame(1, lens, e) = UnrelatedFrame(1632, 1224, seed);
      capture.Frame(2, lens, e) = UnrelatedFrame(3264, 2448, seed);
    }
  const std::string own = folder.Sub("unrelated", true) + "/";
  const std::string renamed = "2024-05-18_11.00.00";
  ASSERT_TRUE(testsupport::WriteOriFile(own + renamed + ".ori", capture));
  ExpectCompleted(RunProgram(Arguments(out, own, renamed, 90), folder.Path(), "127.0.0.1:9"));
  EXPECT_EQ(testsupport::ListFolder(out),
            (std::vector<std::string>{kFixtureCaptureName + std::string(".pno"), renamed + ".jpg"}));
  const std::string jpeg = testsupport::ReadWholeFile(out + renamed + ".jpg");
  EXPECT_EQ(JpegSize(jpeg), std::make_pair(16384, 8192));
  EXPECT_NE(jpeg.substr(0, 65536).find("GPano:ProjectionType"), std::string::npos);
}

// Stitches that cannot write what they were asked for end with the stitch
// failure's code, never with 100, and leave no panorama: previews with the
// panorama whose folder cannot be made (a file holds its name), an output
// folder that is missing or a file. Each ends before the capture is decoded.
TEST_F(KestrioCore, StitchesThatCannotWriteTheirOutputsFail) {
  const std::string previewsBlocked = folder.Sub("blocked", true) + "/";
  ASSERT_TRUE(testsupport::WriteWholeFile(previewsBlocked + kFixtureCaptureName + "_tmp", {'x'}));
  ASSERT_TRUE(testsupport::WriteWholeFile(folder.Path() + "file", {'x'}));
  struct Case {
    const char* name;
    std::string output;
    int outputType;
    std::vector<std::string> left;  // in the output folder afterwards
  };
  const Case cases[] = {
      {"previews with the panorama", previewsBlocked, 10, {kFixtureCaptureName + std::string("_tmp")}},
      {"missing output folder", folder.Path() + "missing/", 0, {}},
      {"output folder that is a file", folder.Path() + "file/", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> arguments = Arguments(c.output, captures);
    for (std::string& a : arguments)
      if (a.rfind("-output_type:", 0) == 0) a = "-output_type:" + std::to_string(c.outputType);
    const Outcome outcome = RunProgram(arguments, folder.Path(), "127.0.0.1:9");
    ASSERT_FALSE(outcome.lines.empty()) << outcome.errors;
    EXPECT_EQ(outcome.lines.back(), -20) << outcome.errors;
    EXPECT_EQ(std::count(outcome.lines.begin(), outcome.lines.end(), 100), 0);
    EXPECT_EQ(outcome.exitCode, 256 - 20);
    EXPECT_EQ(testsupport::ListFolder(c.output), c.left);
  }
}

TEST_F(KestrioCore, FailuresPrintOneCodeAndExitWithIt) {
  FakeCameraConfig config;
  config.captureFolder = captures;
  config.fault = FakeCameraConfig::Fault::kCloseMidBody;
  config.faultAfterBytes = 1 << 20;
  config.lifetimeMs = 10000;
  FakeCamera camera(config);
  ASSERT_TRUE(camera.Start());
  const Outcome closed = RunProgram(Arguments(out, ""), folder.Path(), camera.Address());
  EXPECT_EQ(closed.lines, std::vector<int>{-16});
  EXPECT_EQ(closed.exitCode, 256 - 16);
  EXPECT_NE(closed.errors.find("closed the connection"), std::string::npos) << closed.errors;

  // Its printed -1 is not the exit code of too few options.
  const Outcome missing = RunProgram(Arguments(out, folder.Path() + "nowhere/"), folder.Path(), camera.Address());
  EXPECT_EQ(missing.lines, std::vector<int>{-1});
  EXPECT_EQ(missing.exitCode, 256 - 7);
}

// A camera that announces the capture's true length, sends most of it at
// once and then a byte every few milliseconds: the download falls below the
// rate floor a window after the burst, and the task leaves nothing (no
// capture, panorama or JPEG).
TEST_F(KestrioCore, ACaptureTricklingBelowTheRateFloorFailsAndLeavesNothing) {
  FakeCameraConfig config;
  config.captureFolder = captures;
  config.fault = FakeCameraConfig::Fault::kTrickleMidBody;
  config.faultAfterBytes = 4 << 20;
  config.dripDelayMs = 5;
  config.lifetimeMs = 20000;
  FakeCamera camera(config);
  ASSERT_TRUE(camera.Start());
  std::vector<std::string> arguments = Arguments(out, "", kFixtureCaptureName, 90);
  for (std::string& a : arguments)
    if (a.rfind("-save_ori_mode:", 0) == 0) a = "-save_ori_mode:1";
  setenv("KESTRIO_RATE_FLOOR", "16384/1000", 1);
  const auto start = std::chrono::steady_clock::now();
  const Outcome outcome = RunProgram(arguments, folder.Path(), camera.Address());
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  unsetenv("KESTRIO_RATE_FLOOR");
  ASSERT_FALSE(outcome.lines.empty()) << outcome.errors;
  EXPECT_EQ(outcome.lines.back(), -17) << outcome.errors;
  EXPECT_EQ(std::count(outcome.lines.begin(), outcome.lines.end(), 100), 0);
  EXPECT_EQ(outcome.exitCode, 256 - 17);
  EXPECT_LT(seconds, 15);  // a window after the burst, and room for a loaded machine
  EXPECT_LT(camera.BodyBytesSent(), 5400000);
  EXPECT_TRUE(testsupport::ListFolder(out).empty());
}

TEST_F(KestrioCore, MessagesNameTheCamerasReasonAndAddress) {
  // The camera refuses: a wrong session, an unknown capture.
  FakeCameraConfig config;
  config.captureFolder = captures;
  config.session = "78";
  config.lifetimeMs = 10000;
  FakeCamera camera(config);
  ASSERT_TRUE(camera.Start());
  const Outcome session = RunProgram(Arguments(out, ""), folder.Path(), camera.Address());
  EXPECT_EQ(session.lines, std::vector<int>{-15});
  EXPECT_NE(session.errors.find("Invalid session"), std::string::npos) << session.errors;
  config.session = "77";
  FakeCamera other(config);
  ASSERT_TRUE(other.Start());
  const Outcome unknown =
      RunProgram(Arguments(out, "", "x2024-05-17_10.20.30"), folder.Path(), other.Address());
  EXPECT_EQ(unknown.lines, std::vector<int>{-15});
  EXPECT_NE(unknown.errors.find("File not found"), std::string::npos) << unknown.errors;

  // Nobody listens: the message names where it tried.
  const std::string address = camera.Address();
  camera.Stop();
  const Outcome refused = RunProgram(Arguments(out, ""), folder.Path(), address);
  EXPECT_EQ(refused.lines, std::vector<int>{-13});
  EXPECT_NE(refused.errors.find(address), std::string::npos) << refused.errors;
}

TEST_F(KestrioCore, WithoutItsOptionsItExplainsThem) {
  const std::vector<std::vector<std::string>> commands = {{buildtree::kKestrioCore},
                                                          {buildtree::kKestrioCore, "-help"}};
  for (const auto& command : commands) {
    const Outcome outcome = RunProgram(command, folder.Path(), "127.0.0.1:9");
    EXPECT_EQ(outcome.exitCode, 256 - 1);
    EXPECT_TRUE(outcome.lines.empty());
    for (const std::string& argument : Arguments(out, captures)) {
      if (argument[0] != '-') continue;
      const std::string name = argument.substr(0, argument.find(':'));
      EXPECT_NE(outcome.errors.find("  " + name + " "), std::string::npos) << name;
    }
    EXPECT_NE(outcome.errors.find("KESTRIO_CAMERA_ADDRESS"), std::string::npos);
    EXPECT_NE(outcome.errors.find("(default 1.2)"), std::string::npos);
  }
}

// Bad inputs that end the task before the capture is decoded: the progress
// line and exit code each has, and the one line on standard error that names
// the file or folder and what is wrong with it.
TEST_F(KestrioCore, EachFailureSaysWhichFileOrFolderAndWhy) {
  const std::string name = kFixtureCaptureName + std::string(".ori");
  const std::string small = folder.Sub("small", true) + "/", truncated = folder.Sub("truncated", true) + "/";
  const std::string notCapture = folder.Sub("magic", true) + "/", noIndex = folder.Sub("noindex", true) + "/";
  ASSERT_TRUE(testsupport::WriteWholeFile(small + name, testsupport::Bytes(1000, 'x')));
  ASSERT_TRUE(testsupport::WriteCaptureOfSize(truncated + name, 5400000));
  ASSERT_EQ(truncate((truncated + name).c_str(), 5300000), 0);
  ASSERT_TRUE(testsupport::WriteCaptureOfSize(notCapture + name, 5400000, testsupport::OriFault::WrongMagic));
  ASSERT_TRUE(testsupport::WriteCaptureOfSize(noIndex + name, 5400000, testsupport::OriFault::MissingIndex));
  ASSERT_TRUE(testsupport::WriteWholeFile(folder.Path() + "file", {'x'}));
  const std::string locked = folder.Sub("locked", true) + "/";
  chmod(locked.c_str(), 0555);
  std::vector<std::string> tooFew = Arguments(out, captures);
  tooFew.pop_back();
  const std::string library = "KestrioCore: the stitching library reported a failure: library code ";
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::vector<int> lines;
    int exitCode;
    std::string message;  // the start of standard error
    bool ownRights = false;
  };
  const Case cases[] = {
      {"too few options", tooFew, {}, 256 - 1, "KestrioCore: expects the 30 options -name:value\nusage: KestrioCore"},
      {"missing capture", Arguments(out, folder.Path() + "nowhere/"), {-1}, 256 - 7,
       "KestrioCore: the local capture file cannot be opened: missing capture " + folder.Path() + "nowhere/" + name +
           ": No such file or directory\n"},
      {"capture under 5 MiB", Arguments(out, small), {-2}, 256 - 8,
       "KestrioCore: the local capture is smaller than 5 MiB or larger than 1000 MiB: capture " + small + name +
           " is 1000 bytes, under 5 MiB (5242880 bytes)\n"},
      {"panorama folder too short", Arguments("ab", captures), {}, 256 - 2,
       "KestrioCore: -pano_file_dir must name a folder (3 characters or more)\n"},
      {"missing panorama folder", Arguments(folder.Path() + "missing/", captures), {-20}, 256 - 20,
       library + "-38 at stage 1, status error 38: the panorama folder cannot be used: " + folder.Path() +
           "missing/: No such file or directory\n"},
      {"panorama folder that is a file", Arguments(folder.Path() + "file/", captures), {-20}, 256 - 20,
       library + "-38 at stage 1, status error 38: the panorama folder cannot be used: " + folder.Path() +
           "file/: Not a directory\n"},
      {"capture cut short", Arguments(out, truncated), {-20}, 256 - 20,
       library + "-4 at stage 1, status error 4: capture " + truncated + name +
           " is damaged: a chunk of the container is bad (cut short, or running past the end)\n"},
      {"no capture at all", Arguments(out, notCapture), {-20}, 256 - 20,
       library + "-3 at stage 1, status error 3: capture " + notCapture + name +
           " is not a capture: its magic number is wrong or missing\n"},
      {"capture without its index", Arguments(out, noIndex), {-20}, 256 - 20,
       library + "-5 at stage 1, status error 5: capture " + noIndex + name +
           " is damaged: a chunk the container needs is missing\n"},
      {"panorama folder that cannot be written", Arguments(locked, captures), {-20}, 256 - 20,
       library + "-38 at stage 1, status error 38: the panorama folder cannot be used: " + locked +
           ": Permission denied\n",
       true},
      // The JPEG folder is looked at with the panorama folder: nothing is
      // stitched (no progress, no panorama in out).
      {"JPEG folder that cannot be written", WithJpegFolder(Arguments(out, captures, kFixtureCaptureName, 90), locked),
       {-20}, 256 - 20,
       library + "-38 at stage 1, status error 38: the JPEG folder cannot be used: " + locked + ": Permission denied\n",
       true},
      {"missing JPEG folder", WithJpegFolder(Arguments(out, captures, kFixtureCaptureName, 90), folder.Path() + "missing/"),
       {-20}, 256 - 20,
       library + "-38 at stage 1, status error 38: the JPEG folder cannot be used: " + folder.Path() +
           "missing/: No such file or directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = RunProgram(c.arguments, folder.Path(), "127.0.0.1:9", c.ownRights);
    if (outcome.exitCode == kOverrideKept) {
      ADD_FAILURE() << "the superuser's right to write anywhere could not be given up";
      continue;
    }
    EXPECT_EQ(outcome.lines, c.lines);
    EXPECT_EQ(outcome.exitCode, c.exitCode);
    EXPECT_EQ(outcome.errors.substr(0, c.message.size()), c.message);
    // One line, but for the usage that follows too few options.
    if (c.message.find("usage:") == std::string::npos) {
      EXPECT_EQ(std::count(outcome.errors.begin(), outcome.errors.end(), '\n'), 1) << outcome.errors;
    }
  }
  EXPECT_TRUE(testsupport::ListFolder(out).empty());
}

TEST_F(KestrioCore, BadOptionsExitBeforeAnythingIsPrintedOrTouched) {
  const std::string previews = out + "x2024-05-17_10.20.30_preview";
  mkdir(previews.c_str(), 0755);
  struct Case {
    std::vector<std::string> arguments;
    int exitCode;
  };
  std::vector<std::string> tooFew = Arguments(out, captures);
  tooFew.pop_back();
  const Case cases[] = {
      {tooFew, 256 - 1},
      {Arguments("ab", captures), 256 - 2},
      {Arguments(out, captures, "2024-05-17_10.20.3"), 256 - 4},
      {Arguments(out, captures, "../out/x2024-05-17_10.20.30"), 256 - 4},
  };
  for (const Case& c : cases) {
    const Outcome outcome = RunProgram(c.arguments, folder.Path(), "127.0.0.1:9");
    EXPECT_EQ(outcome.exitCode, c.exitCode);
    EXPECT_TRUE(outcome.lines.empty());
    EXPECT_FALSE(outcome.errors.empty());
  }
  struct stat info {};
  EXPECT_EQ(stat(previews.c_str(), &info), 0);
}

}  // namespace
