// The "sti" route: the tasks a stitch request queues, from the request's
// kind, its names and the stitch settings (the runner is stopped, so the
// queue keeps them).
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "apps/miravo/NativeServerCore.h"
#include "apps/miravo/StitchParameters.h"

using miravo::NativeServerCore;

namespace {

namespace fs = std::filesystem;

// From kA to kE the captures get newer; kA and kB are of the same day.
const std::string kA = "2024-05-17_10.20.30", kB = "2024-05-17_11.00.00", kC = "2024-05-18_09.30.00";
const std::string kD = "2024-05-19_08.00.00", kE = "2024-05-20_07.00.00";

class StitchRequest : public ::testing::Test {
protected:
  // Deletes what an earlier test or case left, above all its settings file, so that the server
  // starts from its defaults.
  void SetUp() override {
    root_ = ::testing::TempDir() + "sti/";
    fs::remove_all(root_);
    fs::create_directories(root_ + "out");
    core_ = NativeServerCore::CreateInstance(5, 1, 10, root_.c_str(), (root_ + "out").c_str(), (root_ + "out").c_str(),
                                             (root_ + "Settings.ini").c_str(), "127.0.0.1:9", "127.0.0.1:9", 4, 6);
    ASSERT_NE(core_, nullptr);
    core_->FileLink().TerminateThread();
    // With the slash at the end, since the tests put a template's file name directly behind it.
    out_ = root_ + "out/";
  }
  void TearDown() override { NativeServerCore::DestroyInstance(); }

  void Set(const std::string& key, int value) { core_->Settings().Set(SettingsBlock::Index(key), value); }
  // The request's answer text and status.
  std::string Request(const std::string& mainName, int* status = nullptr) {
    int length = 0, s = 200;
    char type[256] = {};
    // The kind and the names travel in the file name of the path, below the server's own sub
    // folder.
    unsigned char* body = core_->GetResponse(&length, &s, type, ("/" + core_->SubDir() + "/" + mainName + ".sti").c_str());
    // Copied with the length the server reports, and before the body is released in the next step.
    std::string text(reinterpret_cast<char*>(body), static_cast<size_t>(length));
    NativeServerCore::ReleaseResponse(body);
    if (status) *status = s;
    EXPECT_STREQ(type, "text/html");
    return text;
  }
  std::vector<TagStitchTask> Queue() { return core_->FileLink().QueuedStitchTasks(); }

  std::string root_, out_;
  NativeServerCore* core_ = nullptr;
};

// What a case expects of one queued task.
struct Expect {
  std::string id, postfix;
  int hdrSel, outputType, modePro, templateMode;
  std::string templateFile;  // relative to the output folder; empty for none
  // A quality of -1 stands for no JPEG output of that task.
  int pnoQuality, jpgQuality;
};

TEST_F(StitchRequest, KindsNamesAndOutputsBecomeTasks) {
  const struct {
    const char* what;
    // Settings not listed keep their defaults. Quality steps show up as 80, 85, 90 and 95 for 0 to
    // 3, and tasks in Pro mode get 100 whatever the setting.
    std::map<std::string, int> settings;
    // The exposure kind decides how long a series gets. Without one, kind 3 gives the merged task
    // and three exposures (-2, 0, 2); with kind 1 or 2 there are six exposures beside the merged
    // one.
    std::map<std::string, int> kinds;  // exposure kinds of captures
    // A request reads kind, mark and names: "0_1_" followed by two names joined with a semicolon
    // is kind 0, marked as last, with two captures. Mark 0 says that more names follow in another
    // request.
    std::vector<std::string> requests;
    // In the order of the queue, not in the order of running. A negative template mode marks the
    // last user of a template. In the reverse case kA makes it; the runner then takes the newer kC
    // before kB, so kB has the -5 although it stands before kC.
    std::vector<Expect> tasks;
  } cases[] = {
      {"kind 0, two names, stitchout 1, quality 2",
       {{"stitchout", 1}, {"stitchquality", 2}, {"stitchhdr", 3}},
       {},
       {"0_1_" + kA + ";" + kB},
       {{kA, "", -2, 0, 0, 0, "", 90, 90}, {kB, "", -2, 0, 0, 0, "", 90, 90}}},
      {"stitchout 0: no JPEG quality", {{"stitchout", 0}}, {}, {"0_1_" + kA}, {{kA, "", 10, 0, 0, 0, "", -1, -1}}},
      {"stitchout 4: a standard and a Pro raw task",
       {{"stitchout", 4}, {"modelout", 1}, {"stitchquality", 0}},
       {},
       {"0_1_" + kA},
       {{kA, "", 10, 100, 0, 0, "", 80, 80}, {kA, "", 10, 2, 1, 0, "", 100, -1}}},
      {"stitchout 2: Pro colour", {{"stitchout", 2}}, {}, {"0_1_" + kA}, {{kA, "", 10, 1, 1, 0, "", 100, -1}}},
      {"stitchout 3: Pro raw", {{"stitchout", 3}}, {}, {"0_1_" + kA}, {{kA, "", 10, 2, 1, 0, "", 100, -1}}},
      {"kind 3, unknown exposure kind: four with a quality although stitchout is 0",
       {{"stitchout", 0}, {"modelout", 1}, {"stitchquality", 1}},
       {},
       {"3_1_" + kA},
       {{kA, "", 10, 100, 0, 4, kA + ".tpl", 85, 85},
        {kA, "_0", -2, 0, 0, 5, kA + ".tpl", 85, 85},
        {kA, "_1", 0, 0, 0, 5, kA + ".tpl", 85, 85},
        {kA, "_2", 2, 0, 0, -5, kA + ".tpl", 85, 85}}},
      {"kind 3 of exposure kind 2: seven",
       {{"stitchout", 1}},
       {{kA, 2}},
       {"3_1_" + kA},
       {{kA, "", 10, 0, 0, 4, kA + ".tpl", 90, 90},
        {kA, "_0", -5, 0, 0, 5, kA + ".tpl", 90, 90},
        {kA, "_1", -3, 0, 0, 5, kA + ".tpl", 90, 90},
        {kA, "_2", -1, 0, 0, 5, kA + ".tpl", 90, 90},
        {kA, "_3", 0, 0, 0, 5, kA + ".tpl", 90, 90},
        {kA, "_4", 1, 0, 0, 5, kA + ".tpl", 90, 90},
        {kA, "_5", 2, 0, 0, -5, kA + ".tpl", 90, 90}}},
      {"kind 4 of exposure kind 1: seven Pro raw",
       {},
       {{kB, 1}},
       {"4_1_" + kB},
       {{kB, "", 10, 2, 1, 4, kB + ".tpl", 100, -1},
        {kB, "_0", -3, 2, 1, 5, kB + ".tpl", 100, -1},
        {kB, "_1", -2, 2, 1, 5, kB + ".tpl", 100, -1},
        {kB, "_2", -1, 2, 1, 5, kB + ".tpl", 100, -1},
        {kB, "_3", 0, 2, 1, 5, kB + ".tpl", 100, -1},
        {kB, "_4", 1, 2, 1, 5, kB + ".tpl", 100, -1},
        {kB, "_5", 2, 2, 1, -5, kB + ".tpl", 100, -1}}},
      {"kind 1, three names: an exposure file chain",
       {},
       {},
       {"1_1_" + kC + ";" + kB + ";" + kA},
       {{kC, "", 10, 0, 0, 2, kC + ".tpl", 90, 90},
        {kB, "", 10, 0, 0, 3, kC + ".tpl", 90, 90},
        {kA, "", 10, 0, 0, -3, kC + ".tpl", 90, 90}}},
      {"kind 2, three names, normal order",
       {{"stitchorder", 0}},
       {},
       {"2_1_" + kC + ";" + kB + ";" + kA},
       {{kC, "", 10, 0, 0, 4, kC + ".tpl", 90, 90},
        {kB, "", 10, 0, 0, 5, kC + ".tpl", 90, 90},
        {kA, "", 10, 0, 0, -5, kC + ".tpl", 90, 90}}},
      {"kind 2, three names, reverse order",
       {{"stitchorder", 1}},
       {},
       {"2_1_" + kC + ";" + kB + ";" + kA},
       {{kA, "", 10, 0, 0, 4, kA + ".tpl", 90, 90},
        {kB, "", 10, 0, 0, -5, kA + ".tpl", 90, 90},
        {kC, "", 10, 0, 0, 5, kA + ".tpl", 90, 90}}},
      {"kind 2 with stitchout 4: the Pro raw chain has its own template",
       {{"stitchout", 4}},
       {},
       {"2_1_" + kA},
       {{kA, "", 10, 0, 0, -4, kA + ".tpl", 90, 90}, {kA, "", 10, 2, 1, -4, "_" + kA + ".tpl", 100, -1}}},
      {"kind 1, one name", {}, {}, {"1_1_" + kA}, {{kA, "", 10, 0, 0, -2, kA + ".tpl", 90, 90}}},
      {"kind 2, one name", {{"stitchorder", 0}}, {}, {"2_1_" + kA}, {{kA, "", 10, 0, 0, -4, kA + ".tpl", 90, 90}}},
      {"kind 2, one name, reverse: the template is kept",
       {{"stitchorder", 1}},
       {},
       {"2_1_" + kA},
       {{kA, "", 10, 0, 0, 4, kA + ".tpl", 90, 90}}},
      {"kind 1 ignores the reverse order", {{"stitchorder", 1}}, {}, {"1_1_" + kA + ";" + kB},
       {{kA, "", 10, 0, 0, 2, kA + ".tpl", 90, 90}, {kB, "", 10, 0, 0, -3, kA + ".tpl", 90, 90}}},
      {"kind 5: Pro raw with output type 3", {}, {}, {"5_1_" + kA}, {{kA, "", 10, 3, 1, 0, "", 100, -1}}},
      {"a batch over two requests",
       {},
       {},
       {"0_0_" + kA + ";" + kB + ";" + kC, "0_1_" + kD + ";" + kE},
       {{kA, "", 10, 0, 0, 0, "", 90, 90},
        {kB, "", 10, 0, 0, 0, "", 90, 90},
        {kC, "", 10, 0, 0, 0, "", 90, 90},
        {kD, "", 10, 0, 0, 0, "", 90, 90},
        {kE, "", 10, 0, 0, 0, "", 90, 90}}},
      {"pieces that are no capture names are dropped",
       {},
       {},
       {"0_1_2024-05-17_10.20.3x;" + kA + ";x;2024-05-17_10.20.300;2024.05.17_10-20-30;2024-05-17_10.2\" -x"},
       {{kA, "", 10, 0, 0, 0, "", 90, 90}}},
      {"a name alone: its date is read as the kind, the rest dropped", {}, {}, {kA}, {}},
      {"mark 1 without names", {}, {}, {"0_1_"}, {}},
  };
  for (const auto& c : cases) {
    // Builds a new server for each case, so that settings, exposure kinds, queued tasks and a
    // batch left open do not reach the next one. The fixture's own first set up and last tear down
    // stay paired with these calls.
    TearDown();
    SetUp();
    for (const auto& s : c.settings) Set(s.first, s.second);
    for (const auto& k : c.kinds) core_->ExposureKinds().Set(k.first, k.second);
    for (size_t r = 0; r < c.requests.size(); r++) {
      int status = 0;
      EXPECT_EQ(Request(c.requests[r], &status), "OK") << c.what;
      EXPECT_EQ(status, 200);
      // Names under mark 0 are held back until a request with mark 1 arrives. In the batch case
      // the queue is empty after the first three names and holds all five after the second
      // request.
      if (r + 1 < c.requests.size()) {
        EXPECT_TRUE(Queue().empty()) << c.what << ": a request not marked last";
      }
    }
    const std::vector<TagStitchTask> queue = Queue();
    // Must stop the test on a difference, because the loop reads the expected tasks by the index
    // of the queue.
    ASSERT_EQ(queue.size(), c.tasks.size()) << c.what;
    for (size_t i = 0; i < queue.size(); i++) {
      const TagStitchTask& t = queue[i];
      const Expect& e = c.tasks[i];
      EXPECT_EQ(t.ori_id, e.id) << c.what << " #" << i;
      EXPECT_EQ(t.postfix, e.postfix) << c.what << " #" << i;
      EXPECT_EQ(t.hdr_sel, e.hdrSel) << c.what << " #" << i;
      EXPECT_EQ(t.output_type, e.outputType) << c.what << " #" << i;
      EXPECT_EQ(t.mode_pro, e.modePro) << c.what << " #" << i;
      EXPECT_EQ(t.template_mode, e.templateMode) << c.what << " #" << i;
      // Templates lie in the output folder. With stitchout 4 a capture has two chains, and the Pro
      // raw one puts "_" before the name, so the two do not write or remove each other's file.
      EXPECT_EQ(t.template_file_name, e.templateFile.empty() ? "" : out_ + e.templateFile) << c.what << " #" << i;
      EXPECT_EQ(t.pno_quality, e.pnoQuality) << c.what << " #" << i;
      EXPECT_EQ(t.jpg_quality, e.jpgQuality) << c.what << " #" << i;
      EXPECT_FALSE(t.only_preview);
      EXPECT_EQ(t.extend_mode, 0);
    }
  }
}

// The gains of the colour temperatures either side of the row switch (the
// 6144 K and 3809 K rows up to 8, then 3809 K and 2894 K), worked out by
// hand from the rows' gains.
TEST(WhiteBalanceGains, RowsSwitchAfterEight) {
  // For n = 9 the temperature is 3500 K, and the weight of the 3809 K row is (2894 - 3500) / (2894
  // - 3809) = 0.6623. Blue is then 0.6623 * 1.5762 + 0.3377 * 1.9826 = 1.7135. For n = 2 the 7000
  // K lie beyond the 6144 K row, and the line through both rows is carried on.
  const struct {
    int n;  // 8000 - 500 n kelvin
    double blue, green, red;
  } cases[] = {{2, 1.1264941265, 1.03889, 1.3615510835},
               {8, 1.5493133749, 1.03889, 1.0030542955},
               {9, 1.7134596806, 1.03889, 0.9067893115}};
  for (const auto& c : cases) {
    double b = 0, g = 0, r = 0;
    WhiteBalanceGains(c.n, &b, &g, &r);
    EXPECT_NEAR(b, c.blue, 1e-9) << c.n;
    EXPECT_NEAR(g, c.green, 1e-9) << c.n;
    EXPECT_NEAR(r, c.red, 1e-9) << c.n;
  }
}

// Sets nearly every stitch setting away from neutral and asks for the standard and the Pro raw
// task at once, so that one request shows which settings each form takes and which it leaves out.
TEST_F(StitchRequest, TaskFormsTakeTheirSettings) {
  Set("stitchout", 4);
  Set("stitchquality", 3);
  Set("stitchwb", 12);
  Set("stitchlogo", 1);
  Set("gamma", 3);
  Set("luminance", 4);
  Set("contrast", 7);
  Set("stitcheven", 1);
  Set("stitchtripod", 1);
  Set("stitchmode", 2);
  Set("stitchgyro", 1);
  ASSERT_EQ(Request("0_1_" + kA), "OK");
  // 12 is cut to 10 (3000 K), between the 3809 K and 2894 K rows.
  EXPECT_EQ(core_->Settings().Get("stitchwb"), 10);
  // The weight of the 3809 K row: -106 / -915 is about 0.116, so the result lies close to the 2894
  // K row, with a blue gain of about 1.936 and a red gain of about 0.788. Green is the same in
  // both rows and needs no weighting.
  const double t = (2894.0 - 3000.0) / (2894.0 - 3809.0);
  const std::vector<TagStitchTask> queue = Queue();
  ASSERT_EQ(queue.size(), 2u);
  const TagStitchTask& standard = queue[0];
  EXPECT_EQ(standard.pno_quality, 95);
  EXPECT_EQ(standard.output_jpg_type, 1);
  EXPECT_DOUBLE_EQ(standard.wb_conf_b, t * 1.576232867 + (1 - t) * 1.9825841112);
  EXPECT_DOUBLE_EQ(standard.wb_conf_g, 1.03889);
  EXPECT_DOUBLE_EQ(standard.wb_conf_r, t * 0.98023 + (1 - t) * 0.76276);
  EXPECT_EQ(standard.wb_mode, 10);
  EXPECT_DOUBLE_EQ(standard.logo_angle, 10.0 / 180 * 3.1415926);
  // Tone settings count in tenths above 1: luminance 4 gives 1.4 and contrast 7 gives 1.7.
  EXPECT_DOUBLE_EQ(standard.luminance, 1.4);
  EXPECT_DOUBLE_EQ(standard.contrast, 1.7);
  EXPECT_EQ(standard.color_mode, 3);
  EXPECT_EQ(standard.gamma_mode, 3);
  EXPECT_EQ(standard.stitch_mode, 12);
  EXPECT_EQ(standard.gyro_mode, 1);
  const TagStitchTask& raw = queue[1];
  EXPECT_EQ(raw.output_jpg_type, 1);
  // The raw task stays neutral although the settings ask for more: gains, luminance and contrast
  // are 1 and gamma is 0. The logo angle and the way of stitching are still taken over.
  EXPECT_DOUBLE_EQ(raw.wb_conf_b, 1.0);
  EXPECT_DOUBLE_EQ(raw.wb_conf_r, 1.0);
  EXPECT_EQ(raw.wb_mode, 1);
  EXPECT_DOUBLE_EQ(raw.luminance, 1.0);
  EXPECT_DOUBLE_EQ(raw.contrast, 1.0);
  EXPECT_EQ(raw.color_mode, 2);
  EXPECT_EQ(raw.gamma_mode, 0);
  EXPECT_DOUBLE_EQ(raw.logo_angle, standard.logo_angle);
  EXPECT_EQ(raw.stitch_mode, 12);

  // A Pro colour task keeps the gains and tone, without a JPEG type.
  core_->FileLink().ClearStitchTasks();
  Set("stitchout", 2);
  Set("stitchwb", 2);  // 7000 K: beyond the 6144 K row
  Set("stitchlogo", 0);
  ASSERT_EQ(Request("0_1_" + kA), "OK");
  const TagStitchTask colour = Queue().at(0);
  // Here the weight is -3191 / -2335, about 1.367, and the other row gets about -0.367. Cutting
  // the weight to 1 would give the gains of the 6144 K row instead and fail the comparison.
  const double u = (3809.0 - 7000.0) / (3809.0 - 6144.0);
  EXPECT_DOUBLE_EQ(colour.wb_conf_b, u * 1.247138552 + (1 - u) * 1.576232867);
  EXPECT_DOUBLE_EQ(colour.wb_conf_r, u * 1.25926 + (1 - u) * 0.98023);
  EXPECT_EQ(colour.output_jpg_type, 0);
  EXPECT_EQ(colour.color_mode, 3);
  EXPECT_DOUBLE_EQ(colour.luminance, 1.4);
  // With the logo switched off the angle is -1, which cannot be mistaken for an angle of 0.
  EXPECT_DOUBLE_EQ(colour.logo_angle, -1.0);

  core_->FileLink().ClearStitchTasks();
  // Setting 1 does not go through the temperature rows: the gains are exactly 1 and the mode is
  // passed on as 1.
  Set("stitchwb", 1);
  ASSERT_EQ(Request("0_1_" + kA), "OK");
  EXPECT_DOUBLE_EQ(Queue().at(0).wb_conf_b, 1.0);
  EXPECT_DOUBLE_EQ(Queue().at(0).wb_conf_r, 1.0);
  EXPECT_EQ(Queue().at(0).wb_mode, 1);
}

TEST_F(StitchRequest, ExposureSelections) {
  // The setting is a position in a list, the result the exposure itself: 0 gives 10 for the merged
  // result, 1 gives -5 and 7 gives 2.
  for (const auto& c : std::vector<std::pair<int, int>>{{0, 10}, {1, -5}, {2, -3}, {5, 0}, {7, 2}}) {
    Set("stitchhdr", c.first);
    EXPECT_EQ(core_->GetHdrSel(), c.second) << c.first;
  }
}

TEST_F(StitchRequest, CancelEmptiesTheQueueAndTakesTheSource) {
  ASSERT_EQ(Request("0_1_" + kA + ";" + kB), "OK");
  ASSERT_EQ(Queue().size(), 2u);
  // Set to false first, so that the true read at the end can only come from the cancel request.
  core_->FileLink().SetCameraSource(false);
  EXPECT_EQ(Request("cancel"), "OK");
  EXPECT_TRUE(Queue().empty());
  EXPECT_TRUE(core_->FileLink().CameraSource());
}

// The save-ori mode of the command lines follows the settings text.
TEST_F(StitchRequest, SavedSaveOriModeReachesTheFileLink) {
  int length = 0, status = 200;
  char type[256] = {};
  // Only the effect on the settings matters here, so the answer is handed back unread.
  NativeServerCore::ReleaseResponse(
      core_->GetResponse(&length, &status, type, ("/" + core_->SubDir() + "/save_stitchsaveori-2.ini").c_str()));
  EXPECT_EQ(core_->FileLink().SaveOriMode(), 2);
  // The task is an empty one, which shows that the mode comes from the link and not from the task.
  EXPECT_EQ(core_->FileLink().StitchArguments(TagStitchTask())[6], "-save_ori_mode:2");
}

}  // namespace
