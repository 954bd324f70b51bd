// Miravo's file link: the order in which queued stitch tasks are taken, and
// the runner that runs each as a process (the scripted fake KestrioCore),
// builds its options and reads its progress lines.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/miravo/MiravoFileLink.h"
#include "tests/support/BuildTreePaths.h"
#include "tests/support/CaptureFixtures.h"

namespace {

using testsupport::ReadWholeFile;

// Sets only the five fields that the order of the queue and the comparisons below look at; the
// rest keep the defaults of TagStitchTask.
TagStitchTask Job(const std::string& id, int outputType = 0, int templateMode = 0, const std::string& tpl = "",
                   int hdrSel = 10) {
  TagStitchTask t;
  t.ori_id = id;
  t.output_type = outputType;
  t.template_mode = templateMode;
  t.template_file_name = tpl;
  t.hdr_sel = hdrSel;
  return t;
}

// The three names are 19 characters long and grow with the number of the day, so day 3 is the
// newest capture.
const std::string kDay1 = "2024-05-17_10.20.30", kDay2 = "2024-05-18_09.00.00", kDay3 = "2024-05-19_08.00.00";

// Takes the queue apart task by task and compares with the expected indexes. In the last case day
// 2 is the newest but uses the template that the third task makes, so that maker (index 2) comes
// first although its capture is older; then day 2 (index 0) follows, and the plain day 1 task
// (index 1) is last.
TEST(StitchQueueOrder, PopTakesNewestFirstAndTemplateMakersBeforeUsers) {
  const std::string tpl1 = "/out/" + kDay1 + ".tpl", tpl2 = "/out/" + kDay2 + ".tpl";
  const struct {
    const char* what;
    std::vector<TagStitchTask> queue;
    std::vector<int> order;  // indexes of the queue in the order they are taken
  } cases[] = {
      {"the next day first", {Job(kDay1), Job(kDay2)}, {1, 0}},
      {"newest of three, then queue order of equals", {Job(kDay2), Job(kDay3), Job(kDay1)}, {1, 0, 2}},
      {"a later time of the same day first", {Job("2024-05-17_09.59.59"), Job(kDay1), Job("2024-05-17_10.20.29")},
       {1, 2, 0}},
      {"output type 100 (0 modulo 100) before 20", {Job(kDay1, 20), Job(kDay1, 100)}, {1, 0}},
      {"equal output types keep queue order", {Job(kDay1, 2, 0, "", 10), Job(kDay1, 2, 0, "", -2)}, {0, 1}},
      {"a template user after its maker", {Job(kDay1, 0, 4, tpl1), Job(kDay2, 0, 5, tpl1)}, {0, 1}},
      {"an exposure-file maker (mode 2) counts too", {Job(kDay1, 0, 2, tpl1), Job(kDay3, 0, -3, tpl1)}, {0, 1}},
      {"of two makers the smaller output type",
       {Job(kDay1, 20, 4, tpl1), Job(kDay1, 100, 4, tpl1, 9), Job(kDay2, 0, 5, tpl1)},
       {1, 0, 2}},
      {"a maker of another capture does not hold a user back",
       {Job(kDay1, 0, 4, tpl1), Job(kDay3, 0, 5, tpl2)},
       {1, 0}},
      {"a template name of 23 characters names no maker",
       {Job(kDay1, 0, 4, kDay1 + ".tpl"), Job(kDay2, 0, 5, kDay1 + ".tpl")},
       {1, 0}},
      {"an exposure series: maker, then the rest in queue order",
       {Job(kDay1, 0, 4, tpl1, 10), Job(kDay1, 0, 5, tpl1, -2), Job(kDay1, 0, 5, tpl1, 0),
        Job(kDay1, 0, -5, tpl1, 2)},
       {0, 1, 2, 3}},
      {"the maker taken out, not a task of its capture with another exposure",
       {Job(kDay2, 2, 5, tpl1, 10), Job(kDay1, 2, 0, "", 0), Job(kDay1, 2, 4, tpl1, 1)},
       {2, 0, 1}},
  };
  for (const auto& c : cases) {
    // The thread of this link is not started, so nothing but the test takes tasks out.
    MiravoFileLink link("/out", "/jpg", "127.0.0.1:9", 1, 6);
    link.AppendStitchTasks(c.queue);
    for (int index : c.order) {
      const TagStitchTask t = link.PopStitchTask();
      // The capture name alone would not tell the tasks apart, since several cases queue the same
      // capture more than once; exposure, output type and template mode settle which one came out.
      EXPECT_EQ(t.ori_id, c.queue[index].ori_id) << c.what;
      EXPECT_EQ(t.hdr_sel, c.queue[index].hdr_sel) << c.what;
      EXPECT_EQ(t.output_type, c.queue[index].output_type) << c.what;
      EXPECT_EQ(t.template_mode, c.queue[index].template_mode) << c.what;
    }
    // An empty queue is answered with a task whose ori_id is empty, which also proves that no task
    // was left over or taken twice.
    EXPECT_TRUE(link.PopStitchTask().ori_id.empty()) << c.what;
  }
}

TEST(StitchQueueOrder, MembershipAndClearing) {
  MiravoFileLink link("/out", "/jpg", "127.0.0.1:9", 1, 6);
  link.AppendStitchTasks({Job(kDay1), Job(kDay2)});
  EXPECT_TRUE(link.IsInStitchTasks(kDay1.c_str()));
  // One character short of the queued name: a beginning of a name is no match.
  EXPECT_FALSE(link.IsInStitchTasks(kDay1.substr(0, 18).c_str()));
  EXPECT_FALSE(link.IsInStitchTasks(nullptr));
  link.CancelStitch(false);
  EXPECT_FALSE(link.IsInStitchTasks(kDay1.c_str()));
  EXPECT_TRUE(link.QueuedStitchTasks().empty());
  // CancelStitch was given false, and that is what the source must read afterwards.
  EXPECT_FALSE(link.CameraSource());
}

// Feeds bytes piece by piece, as reads from a pipe would deliver them. Only a line with its end
// gives a value, and the last such line of a piece wins: "12\r\n34\r\n" gives 34. A value of 100
// or a negative one is final, so in "-16\n100\n" it is the 100 that counts.
TEST(StitchProgressLines, LastCompleteLineCounts) {
  struct Piece {
    std::string bytes;
    bool present;
    int value;
    bool final;
  };
  // The case with the zero byte passes the length 5 to the string, because the literal would
  // otherwise end at that byte. The value stays 3: the 9 behind the zero byte is not read.
  const struct {
    const char* what;
    std::vector<Piece> pieces;
  } cases[] = {
      {"two CR LF lines in one read", {{"12\r\n34\r\n", true, 34, false}}},
      {"a line without its end waits", {{"12\r\n", true, 12, false}, {"4", false, 0, false}, {"\n", true, 4, false}}},
      {"LF lines", {{"5\n6\n", true, 6, false}}},
      {"a failure then 100: the last line", {{"-16\n100\n", true, 100, true}}},
      {"a failure alone is final", {{"-16", false, 0, false}, {"\n", true, -16, true}}},
      {"-1 is a failure too", {{"-1\r\n", true, -1, true}}},
      {"0 and 99 are not final", {{"0\n", true, 0, false}, {"99\n", true, 99, false}}},
      {"a line that is no number counts 0", {{"abc\r\n", true, 0, false}, {"7x\n", true, 0, false}}},
      {"a zero byte ends the piece", {{std::string("3\n\0" "9\n", 5), true, 3, false}}},
      {"an empty line is 0", {{"\r\n", true, 0, false}}},
  };
  for (const auto& c : cases) {
    // One object serves all pieces of a case, since it keeps an unfinished line between calls: "4"
    // gives nothing and the "\n" that follows gives 4. A new object per case keeps such a rest out
    // of the next one.
    StitchProgressLines lines;
    for (const Piece& p : c.pieces) {
      const StitchProgressLines::Value v = lines.Add(p.bytes.data(), p.bytes.size());
      EXPECT_EQ(v.present, p.present) << c.what << " " << p.bytes;
      // The value is compared only where a line was complete; without one there is nothing to
      // compare it with.
      if (p.present) {
        EXPECT_EQ(v.value, p.value) << c.what << " " << p.bytes;
      }
      EXPECT_EQ(v.final, p.final) << c.what << " " << p.bytes;
    }
  }
}

// Polls the condition every 5 ms on the calling thread and returns false once the time is over.
// The condition is tested before the clock, so one that holds already succeeds at once, and one
// that comes true during the last sleep still counts. The steady clock keeps a change of the
// system time from shortening or stretching the wait.
bool WaitFor(const std::function<bool()>& condition, int seconds = 30) {
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > giveUp) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// One run of the fake, as its record line tells it.
struct FakeRun {
  int pid = 0;
  // The camera address the run was given, second in the record line.
  std::string camera;
  std::vector<std::string> arguments;
};

// The runner over the fake KestrioCore, scripted in a folder of its own.
class StitchRunner : public ::testing::Test {
protected:
  // The environment variable must be set before the runner starts a process, because a child gets
  // its environment when it is started. It is overwritten for each test, so that a run never
  // writes into the folder of an earlier one.
  void SetUp() override {
    dir_ = folder_.Sub("fake", true);
    setenv("FAKE_KESTRIO_DIR", dir_.c_str(), 1);
    // The blanks and quotes in the folder names are deliberate: an option that went through a
    // shell or was split at blanks would reach the fake changed.
    out_ = folder_.Sub("out dir \"1\"", true) + "/";
    // The last two numbers come back as the thread number 3 and the memory mode 5 in the options.
    // The JPEG folder is given without a slash at its end, and the option must carry one.
    link_.reset(new MiravoFileLink(out_.c_str(), (folder_.Path() + "jpg 'x'").c_str(), "127.0.0.1:9", 3, 5));
    link_->SetStitcherProgram(buildtree::kFakeKestrio);
  }
  // Ends the runner while the fake's folder still exists. Tests that reset the link themselves
  // leave a null pointer here, on which a second reset does nothing.
  void TearDown() override { link_.reset(); }

  // The file is named after the capture, which is how the fake finds the script of a run. It must
  // be written before the task is queued, since the runner may start the task at once.
  void Script(const std::string& name, const std::string& text) {
    std::ofstream(dir_ + "/" + name + ".script") << text;
  }
  // Lets a script go on that stands at a wait line with this name. The file stays, so a gate
  // opened early is not missed.
  void Gate(const std::string& name) { std::ofstream(dir_ + "/" + name) << "open"; }
  // Reads the whole record anew at each call, so a test can poll it while processes come and go.
  // The runs stand in the order in which they were recorded.
  std::vector<FakeRun> Runs() {
    std::vector<FakeRun> runs;
    std::istringstream lines(ReadWholeFile(dir_ + "/runs.log"));
    for (std::string line; std::getline(lines, line);) {
      FakeRun r;
      std::vector<std::string> fields;
      // Cuts the line at the unit separator, a character that the paths and options here do not
      // contain, so blanks and quotes stay inside their field. An empty field is kept, and the
      // last one runs to the end of the line. A run with thirty options gives 32 fields: process
      // id, camera, then the options.
      for (size_t start = 0;;) {
        const size_t end = line.find('\x1f', start);
        fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
      }
      r.pid = std::atoi(fields[0].c_str());
      r.camera = fields[1];
      // Needs the process id and the camera in front; option 0 of a run is field 2 of its line.
      r.arguments.assign(fields.begin() + 2, fields.end());
      runs.push_back(r);
    }
    return runs;
  }
  // Both halves are needed: the queue is already empty while the last task runs, and the current
  // task is empty while others still wait to be taken.
  bool Idle() { return link_->CurrentTask().ori_id.empty() && link_->QueuedStitchTasks().empty(); }

  testsupport::TempFolder folder_;
  std::string dir_, out_;
  std::unique_ptr<MiravoFileLink> link_;
};

// Gives the fields of the task and of the link values of their own, so that a swapped or forgotten
// option shows in the comparison.
TEST_F(StitchRunner, PassesThirtyOptionsEachOneArgument) {
  TagStitchTask t = Job(kDay1, 100, -5, folder_.Path() + "my templates/" + kDay1 + ".tpl", -2);
  t.postfix = "_1";
  t.pno_quality = 90;
  t.jpg_quality = -1;
  t.mode_pro = 1;
  t.output_jpg_type = 1;
  t.stitch_mode = 12;
  t.gyro_mode = 1;
  t.color_mode = 3;
  t.extend_mode = 0;
  // Ten degrees in radians: 10 / 180 * 3.1415926 is 0.17453292, which the option carries with six
  // decimals as 0.174533.
  t.logo_angle = 10 / 180.0 * 3.1415926;
  t.wb_mode = 10;
  t.wb_conf_b = 1.25;
  t.wb_conf_g = 1.03889;
  t.wb_conf_r = -0.5;
  t.gamma_mode = 2;
  t.luminance = 1.3;
  t.contrast = 1.5;
  t.only_preview = true;
  // Without a slash at the end, like the JPEG folder; the expected option has it added.
  link_->SetCaptureFolder(folder_.Path() + "my captures");
  link_->SetCameraSource(false);
  link_->SetSession("s e\"ss");
  link_->SetSaveOriMode(2);
  CameraLinkTimeouts timeouts;
  timeouts.rate = {1234, 5678};
  link_->SetTimeouts(timeouts);
  link_->AppendStitchTasks({t});
  ASSERT_TRUE(link_->CreateThread());
  // The run is recorded while its process is still alive, so the test also waits until the runner
  // is idle before it looks at what the process left behind.
  ASSERT_TRUE(WaitFor([&] { return Runs().size() == 1 && Idle(); }));
  const FakeRun run = Runs()[0];
  EXPECT_EQ(ReadWholeFile(dir_ + "/rate.txt"), "1234/5678");  // the link's rate floor
  // Compared as a whole, so number, order and text of the options all count. Other tests rely on
  // the order: index 4 is the capture folder, 6 the save-ori mode and 7 the capture name.
  const std::vector<std::string> expected = {
      "-stitch_thread_num:3", "-stitch_mem_mode:5", "-pano_file_dir:" + out_,
      "-jpg_file_dir:" + folder_.Path() + "jpg 'x'/", "-ori_file_dir:" + folder_.Path() + "my captures/",
      "-session:s e\"ss", "-save_ori_mode:2", "-ori_id:" + kDay1, "-postfix:_1", "-pno_quality:90",
      "-jpg_quality:-1", "-mode_pro:1", "-hdr_sel:-2", "-output_type:100", "-output_jpg_type:1", "-stitch_mode:12",
      "-gyro_mode:1", "-template_mode:-5", "-template_file_name:" + folder_.Path() + "my templates/" + kDay1 + ".tpl",
      "-color_mode:3", "-extend_mode:0", "-logo_angle:0.174533", "-wb_mode:10", "-wb_conf_b:1.250000",
      "-wb_conf_g:1.038890", "-wb_conf_r:-0.500000", "-gamma_mode:2", "-luminance:1.300000", "-contrast:1.500000",
      "-only_preview:1"};
  EXPECT_EQ(run.arguments, expected);
  EXPECT_EQ(run.camera, "127.0.0.1:9");
  // The fake wrote its panorama where the task's folder says.
  EXPECT_FALSE(ReadWholeFile(out_ + kDay1 + "_1.pno").empty());

  // From the camera the capture folder is not passed.
  link_->SetCameraSource(true);
  link_->AppendStitchTasks({Job(kDay2)});
  ASSERT_TRUE(WaitFor([&] { return Runs().size() == 2 && Idle(); }));
  // The option stays in its place with an empty value, so the indexes of the ones behind it do not
  // move.
  EXPECT_EQ(Runs()[1].arguments[4], "-ori_file_dir:");
}

TEST_F(StitchRunner, ReadsProgressLinesAsTheyArrive) {
  // The gates hold the fake after each output, so that the test can see one progress value before
  // the next arrives. The first print sends two lines at once, and the "4" is sent apart from its
  // line end.
  Script(kDay1,
         "print 12\\r\\n34\\r\\n\nwait g1\nprint 4\nwait g2\nprint \\n\nwait g3\nprint 0\\n\nwait g4\nprint "
         "100\\n\nhang\n");
  link_->AppendStitchTasks({Job(kDay1)});
  ASSERT_TRUE(link_->CreateThread());
  ASSERT_TRUE(WaitFor([&] { return link_->Progress() == 3400; }));
  EXPECT_EQ(link_->CurrentTask().ori_id, kDay1);
  Gate("g1");
  // "4" without its line end changes nothing.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // That nothing happens cannot be polled for, hence the fixed pause before this look.
  EXPECT_EQ(link_->Progress(), 3400);
  Gate("g2");
  ASSERT_TRUE(WaitFor([&] { return link_->Progress() == 400; }));
  Gate("g3");
  // 0 is a progress value like any other, not the end.
  ASSERT_TRUE(WaitFor([&] { return link_->Progress() == 0; }, 10));
  EXPECT_EQ(link_->CurrentTask().ori_id, kDay1);
  Gate("g4");
  // 100 is final: the hanging process is ended and the runner is idle.
  ASSERT_TRUE(WaitFor([&] { return Idle(); }));
  // A finished task leaves 0 behind, not 10000, so the next one does not start from the old value.
  EXPECT_EQ(link_->Progress(), 0);
  const int pid = Runs().at(0).pid;
  // Signal 0 sends nothing and only asks whether the process exists. A child that has ended but
  // was not waited for still exists in this sense, so ESRCH shows that the runner has ended the
  // process and also collected it.
  EXPECT_TRUE(WaitFor([&] { return kill(pid, 0) != 0 && errno == ESRCH; }));
}

// The script hangs after its failure code, so the second run can only start if the runner ends the
// first process itself.
TEST_F(StitchRunner, FailureCodeEndsTheTaskAndKillsTheProcess) {
  Script(kDay2, "print -16\\n\neprint KestrioCore: the camera closed the connection\\n\nhang\n");
  link_->AppendStitchTasks({Job(kDay1), Job(kDay2)});
  ASSERT_TRUE(link_->CreateThread());
  ASSERT_TRUE(WaitFor([&] { return Runs().size() == 2 && Idle(); }));
  const std::vector<FakeRun> runs = Runs();
  // Day 2 was queued second but is the newer capture, so it is the first run.
  EXPECT_EQ(runs[0].arguments[7], "-ori_id:" + kDay2);
  EXPECT_EQ(runs[1].arguments[7], "-ori_id:" + kDay1);
  EXPECT_TRUE(WaitFor([&] { return kill(runs[0].pid, 0) != 0 && errno == ESRCH; }));
}

// A process that ends without 100 or a failure code (silently, with a code,
// killed, in the middle of a line) ends its task; so does -1 from a process
// that goes on. The queue goes on with the next task each time.
TEST_F(StitchRunner, EveryEndOfTheProcessEndsTheTask) {
  const struct {
    const char* name;
    const char* script;
  } cases[] = {
      {"2024-05-21_10.00.00", "exit 0\n"},
      {"2024-05-22_10.00.00", "print 30\\n\nexit 3\n"},
      {"2024-05-23_10.00.00", "print 30\\n\ncrash\n"},
      {"2024-05-24_10.00.00", "print 55\n"},
      {"2024-05-25_10.00.00", "print -1\\n\neprint KestrioCore: the local capture file cannot be opened\\n\nhang\n"},
  };
  std::vector<TagStitchTask> tasks;
  for (const auto& c : cases) {
    Script(c.name, c.script);
    tasks.push_back(Job(c.name));
  }
  tasks.push_back(Job(kDay1));  // the oldest, taken last
  link_->AppendStitchTasks(tasks);
  ASSERT_TRUE(link_->CreateThread());
  // The run count is printed on failure because it shows which task the queue stopped at.
  EXPECT_TRUE(WaitFor([&] { return Runs().size() == tasks.size() && Idle(); }, 20)) << Runs().size() << " runs";
  const std::vector<FakeRun> runs = Runs();
  // Stops the test here if the counts differ, since the loop below works out an index into the
  // cases from the number of runs.
  ASSERT_EQ(runs.size(), tasks.size());
  for (size_t i = 0; i < runs.size(); ++i) {
    // The cases are listed from old to new and run from new to old. With six runs, run 0 is case 4
    // (the 25th), run 4 is case 0, and run 5 is the day 1 task added at the end.
    const std::string name = i + 1 < runs.size() ? cases[std::size(cases) - 1 - i].name : kDay1;
    EXPECT_EQ(runs[i].arguments[7], "-ori_id:" + name);
    EXPECT_TRUE(WaitFor([&] { return kill(runs[i].pid, 0) != 0 && errno == ESRCH; }, 5)) << name;
  }
  EXPECT_EQ(link_->Progress(), 0);
}

// The capture list shows a failed task only as no longer queued: each failure
// is named on standard error with the capture, the stitcher's code and the
// cause its own line gives (which follows the code, as KestrioCore writes it
// once its stitch has ended), from a local folder and from the camera; a task
// that ends well names nothing. A stitch the library refused names the
// library's cause, not the download's end.
TEST_F(StitchRunner, EachFailedTaskIsNamedWithItsCaptureAndCode) {
  const std::string captures = folder_.Path() + "my captures/";
  const std::string refused = "library code -38 at stage 1, status error 38: the panorama folder cannot be used: " +
                              out_ + ": Permission denied";
  // The sleep puts a gap between the code and the line with its cause. A runner that ended the
  // process as soon as it read -18 would never see the cause.
  const std::string refusedScript =
      "print 3\\n\nprint -18\\n\nsleep 300\neprint KestrioCore: the stitch ended before the download was "
      "complete: " + refused + "\\n\nhang\n";
  const struct {
    const char* name;
    std::string script;
    bool fromCamera;
    // The text is looked for together with a line end, so the code -20 case also proves that
    // nothing is added when the process gives no cause. In the -17 case the process does write a
    // line, but not one that starts with KestrioCore, so it is not taken for the cause.
    std::string why;  // empty: no line
  } cases[] = {
      {"2024-05-21_10.00.00",
       "print 40\\n\nprint -2\\n\neprint KestrioCore: the local capture is smaller than 5 MiB or larger than 1000 "
       "MiB: capture x.ori is 1000 bytes\\n\nhang\n",
       false, "code -2: the local capture is smaller than 5 MiB or larger than 1000 MiB: capture x.ori is 1000 bytes"},
      {"2024-05-20_10.00.00", refusedScript, true, "code -18: the stitching library reported a failure: " + refused},
      // No line of its own: the code's meaning, once the wait for it ran out.
      {"2024-05-19_10.00.00", "print -17\\n\neprint something else\\n\nhang\n", true,
       "code -17: receiving from the camera failed or the camera went silent"},
      {"2024-05-22_10.00.00", "print 5\\n\nprint -20\\n\n", false, "code -20: the stitching library reported a failure"},
      {"2024-05-23_10.00.00", "print 30\\n\nexit 3\n", false, "the stitcher ended with exit code 3 and no result"},
      {"2024-05-24_10.00.00", "print 30\\n\ncrash\n", false, "the stitcher crashed before a result"},
      {"2024-05-25_10.00.00", "print 100\\n\n", false, ""},
      {"2024-05-26_10.00.00",
       "print -16\\n\neprint KestrioCore: the camera closed the connection before the whole capture arrived\\n\nhang\n",
       true, "code -16: the camera closed the connection before the whole capture arrived"},
      {"2024-05-27_10.00.00", "print 100\\n\n", true, ""},
  };
  link_->SetCaptureFolder(captures);
  ::testing::internal::CaptureStderr();
  // Started only after the capture of standard error has begun, so that no line of the runner
  // escapes it.
  ASSERT_TRUE(link_->CreateThread());
  size_t runs = 0;
  for (const auto& c : cases) {
    Script(c.name, c.script);
    // The source is a setting of the link, not of a task. It may change here only because the loop
    // waits for the idle runner after each case.
    link_->SetCameraSource(c.fromCamera);
    link_->AppendStitchTasks({Job(c.name)});
    ++runs;
    ASSERT_TRUE(WaitFor([&] { return Runs().size() == runs && Idle(); })) << c.name;
  }
  // The last task has no process at all: its failure must be named as well, with the path of the
  // program.
  link_->SetStitcherProgram(folder_.Path() + "no such program");
  link_->SetCameraSource(false);
  link_->AppendStitchTasks({Job(kDay1)});
  ASSERT_TRUE(WaitFor([&] { return Idle(); }));
  // The link goes before the captured text is fetched, so its runner has ended and can write no
  // more lines.
  link_.reset();
  const std::string log = ::testing::internal::GetCapturedStderr();
  for (const auto& c : cases) {
    // A capture from the camera is named by its name and the camera's address, one from a folder
    // by its whole path with the ending .ori.
    const std::string line = "Miravo: the stitch of capture " +
                             (c.fromCamera ? std::string(c.name) + " of the camera at 127.0.0.1:9"
                                           : captures + c.name + ".ori") +
                             " failed: ";
    // A task that ended with 100 must not be named as failed, so here the line must be missing.
    if (c.why.empty())
      EXPECT_EQ(log.find(line), std::string::npos) << log;
    else
      EXPECT_NE(log.find(line + c.why + "\n"), std::string::npos) << line << c.why << "\n" << log;
  }
  // The stitcher's lines are passed on as they came.
  EXPECT_NE(log.find("KestrioCore: the stitch ended before the download was complete: " + refused + "\n"),
            std::string::npos)
      << log;
  // Compared only up to the colon, as the reason that follows is not fixed by this test.
  EXPECT_NE(log.find("Miravo: the stitch of capture " + captures + kDay1 + ".ori failed: the stitcher " +
                     folder_.Path() + "no such program cannot be started: "),
            std::string::npos)
      << log;
}

// A failed start must neither keep the task as the current one nor end the runner's thread: the
// same link then runs the next task with a program that exists.
TEST_F(StitchRunner, ProgramThatCannotStartDropsTheTask) {
  link_->SetStitcherProgram(folder_.Path() + "no such program");
  link_->AppendStitchTasks({Job(kDay1)});
  ASSERT_TRUE(link_->CreateThread());
  ASSERT_TRUE(WaitFor([&] { return Idle(); }));
  link_->SetStitcherProgram(buildtree::kFakeKestrio);
  link_->AppendStitchTasks({Job(kDay2)});
  // The first task started no process and left no record, so the only run is that of day 2.
  ASSERT_TRUE(WaitFor([&] { return Runs().size() == 1 && Idle(); }));
  EXPECT_EQ(Runs()[0].arguments[7], "-ori_id:" + kDay2);
}

TEST_F(StitchRunner, CancelEmptiesTheQueueWhileTheRunningTaskGoesOn) {
  Script(kDay3, "print 10\\n\nwait g1\nprint 50\\n\nwait g2\nprint 100\\n\n");
  // Day 3 is the newest and is taken first, although it stands in the middle; days 1 and 2 are
  // still waiting when the cancel comes.
  link_->AppendStitchTasks({Job(kDay1), Job(kDay3), Job(kDay2)});
  ASSERT_TRUE(link_->CreateThread());
  ASSERT_TRUE(WaitFor([&] { return link_->Progress() == 1000; }));
  link_->CancelStitch(false);
  EXPECT_FALSE(link_->IsInStitchTasks(kDay1.c_str()));
  EXPECT_FALSE(link_->IsInStitchTasks(kDay2.c_str()));
  // Cancelling does not touch the current task. Its progress must still go from 1000 to 5000 after
  // the gate opens, which shows that its process is alive and still being read.
  EXPECT_EQ(link_->CurrentTask().ori_id, kDay3);
  Gate("g1");
  ASSERT_TRUE(WaitFor([&] { return link_->Progress() == 5000; }));
  Gate("g2");
  ASSERT_TRUE(WaitFor([&] { return Idle(); }));
  // Leaves time for a cancelled task to start after all; the run count would then be more than 1.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Runs().size(), 1u);
}

TEST_F(StitchRunner, StoppingTheRunnerKillsARunningProcess) {
  Script(kDay1, "print 5\\n\nhang\n");
  link_->AppendStitchTasks({Job(kDay1)});
  ASSERT_TRUE(link_->CreateThread());
  ASSERT_TRUE(WaitFor([&] { return link_->Progress() == 500; }));
  // Destroys the link in the middle of a run. The script hangs for good, so the process can only
  // vanish if the link ends it.
  link_.reset();
  // The record lies in the folder of the test, not in the link, so it can still be read.
  const int pid = Runs().at(0).pid;
  EXPECT_TRUE(WaitFor([&] { return kill(pid, 0) != 0 && errno == ESRCH; }, 5));
}

}  // namespace
