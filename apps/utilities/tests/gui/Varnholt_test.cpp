// The calibration tool against a stand-in of the calibration service on
// 127.0.0.1, its dialogs scripted: the capture list, the checks before the
// login, the matching run over scene captures, the replies and the files
// written.
#include <gtest/gtest.h>

#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTimer>

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <utility>

#include "apps/shared/ServiceReply.h"
#include "apps/utilities/Varnholt.h"
#include "apps/utilities/tests/gui/VarnholtFixtures.h"
#include "libs/zentrava/Zentrava.h"
#include "stitch/core/RawFileReaderFileOnly.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/gui/ScriptedDialogs.h"
#include "tests/support/CalibrationStandIn.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/TestJpeg.h"

namespace {

namespace fs = std::filesystem;
using testsupport::CalibrationScript;
using testsupport::CalibrationStandIn;
using testsupport::ScriptedReply;

constexpr const char* kEmail = "tester@calib.example.com";
constexpr const char* kPassword = "a1&b+c%=d";  // every character the query has to encode

QString VarnholtQ(const std::string& s) { return QString::fromStdString(s); }

std::string Read(const std::string& path) { return testsupport::ReadWholeFile(path); }

// A window on the stand-in with short waits; the dialogs scripted.
std::unique_ptr<Varnholt> MakeWindow(testsupport::ScriptedDialogs& dialogs, const CalibrationStandIn& service,
                                     const std::string& startDir, int timeoutMs = 20000) {
  VarnholtSettings settings;
  settings.serviceAddress = VarnholtQ(service.Base());
  // No server is needed at this address, since the help test replaces the window's openPage and
  // only compares the URLs it is handed.
  settings.helpAddress = "http://127.0.0.1:9/help";
  settings.resultWaitMs = 100;
  settings.requestTimeoutMs = timeoutMs;
  // The window works with the caller's dialogs through a plain pointer, so the dialogs have to be
  // declared before the window and outlive it.
  auto window = std::make_unique<Varnholt>(nullptr, &dialogs, settings);
  // The second argument of Init picks the language: 1 leads to the English help page and 0 to the
  // Chinese one. The messages expected in these tests are the English ones.
  window->Init(VarnholtQ(startDir), 1);
  window->ui.lineAccount->setText(kEmail);
  window->ui.linePw->setText(kPassword);
  return window;
}

void Add(Varnholt& window, testsupport::ScriptedDialogs& dialogs, const std::vector<std::string>& paths) {
  QStringList chosen;
  for (const std::string& p : paths) chosen << VarnholtQ(p);
  // The answer is queued before AddOri runs, because the scripted file dialog replies from this
  // queue as soon as the tool opens it. An answer meant for a later dialog, such as the folder
  // choice at the end of a run, must be pushed after this call or AddOri would take it.
  dialogs.files.push_back(chosen);
  window.AddOri();
}

QStringList VarnholtTexts(const QListWidget& list) {
  QStringList texts;
  for (int k = 0; k < list.count(); ++k) texts << list.item(k)->text();
  return texts;
}

// The messages shown, without the file dialogs.
QStringList Messages(const testsupport::ScriptedDialogs& dialogs) {
  QStringList texts;
  // The choice of a folder to save in is recorded with the kind "files" as well, so a run that
  // ends in a save still counts as having shown no message.
  for (const auto& shown : dialogs.shown)
    if (shown.kind != "files") texts << shown.text;
  return texts;
}

// Start, add and delete are enabled and the bar is back at 0. This also holds before a run has
// begun, so a test that waits for the end of a run pairs it with a request count, a message or a
// saved file; alone it would be true at once.
bool ControlsIdle(const Varnholt& w) {
  return w.ui.buttonStartCalib->isEnabled() && w.ui.buttonAddOri->isEnabled() && w.ui.buttonDelOri->isEnabled() &&
         w.ui.progressCalib->value() == 0;
}

// n small 25-lens captures in folder, named c00 ..: their paths.
std::vector<std::string> SmallCaptures(const testsupport::TempFolder& folder, int n) {
  // One set of bytes serves all n files, so these captures have equal lens records and differ only
  // in their paths, which is what the list tells them apart by.
  const testsupport::Bytes bytes = testsupport::WriteOri(testsupport::OriCapture::Make(2));
  std::vector<std::string> paths;
  for (int k = 0; k < n; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "c%02d.ori", k);
    paths.push_back(folder.Sub(name));
    // A failed write gives an empty vector instead of a shorter one, and the callers' check of the
    // size then stops the test.
    if (!testsupport::WriteWholeFile(paths.back(), bytes)) return {};
  }
  return paths;
}

// SmallCaptures(folder, 14), the first with lens records of its own.
std::vector<std::string> CapturesWithAnotherFirst(const testsupport::TempFolder& folder) {
  std::vector<std::string> captures = SmallCaptures(folder, 14);
  testsupport::OriCapture other = testsupport::OriCapture::Make(2);
  // Shifting the lens centres changes the records of this capture alone, so a test can tell
  // whether the records sent or kept came from capture 0 or from one of the other 13.
  for (auto& lens : other.lenses) lens.centerP2DX += 1000;
  if (captures.empty() || !testsupport::WriteOriFile(captures[0], other)) return {};
  return captures;
}

// The lens pairs of the matching library's layout for lensCount lenses.
std::set<std::pair<int, int>> LayoutPairs(int lensCount) {
  std::set<std::pair<int, int>> pairs;
  // The matching library keeps the current layout in its own state between init and clean, with no
  // handle passed around. The pairs are therefore copied out before the clean, and the tests call
  // this only after the window's run has ended.
  ConfigMatchInit(lensCount, 0);
  for (int k = 0; k < ConfigGetMatchNum(); ++k)
    pairs.insert({ConfigGetMatchRelateImageIndex(k, 0), ConfigGetMatchRelateImageIndex(k, 1)});
  ConfigMatchClean();
  return pairs;
}

// Every entry of a match text has the form "%d,%d,%f,%f,%f,%f,%f;" and names
// a lens pair of the layout; the number of entries.
int CheckEntries(const QString& text, const std::set<std::pair<int, int>>& pairs) {
  // Two lens indexes come first, then four signed numbers and one unsigned number, each with
  // exactly six decimals. The canned text "0,1,0.100000,0.200000,-0.300000,0.400000,0.250000"
  // fits, with 0.25 as the seventh field.
  static const QRegularExpression entry(
      "^(\\d+),(\\d+),(-?\\d+\\.\\d{6}),(-?\\d+\\.\\d{6}),(-?\\d+\\.\\d{6}),(-?\\d+\\.\\d{6}),(\\d+\\.\\d{6})$");
  const QStringList parts = text.split(';');
  EXPECT_TRUE(parts.last().isEmpty()) << "text does not end with ';'";
  int count = 0;
  // Splitting at ';' leaves an empty part after the last separator, and the loop stops before it:
  // "a;b;" gives three parts, of which two are visited. An empty text gives a single empty part
  // and a count of 0, which fails the callers' lower bounds.
  for (int k = 0; k + 1 < parts.size(); ++k) {
    const QRegularExpressionMatch m = entry.match(parts[k]);
    EXPECT_TRUE(m.hasMatch()) << parts[k].toStdString();
    // A malformed entry is reported but not counted, and its captured fields are not read, since
    // they would be empty.
    if (!m.hasMatch()) continue;
    EXPECT_TRUE(pairs.count({m.captured(1).toInt(), m.captured(2).toInt()})) << parts[k].toStdString();
    EXPECT_LT(m.captured(7).toDouble(), 0.4);
    ++count;
  }
  return count;
}

TEST(VarnholtList, CapturesListedOnceThreeLensImagesReplaceThemAndDeleteFollowsTheKind) {
  testsupport::TempFolder folder;
  const std::string a = folder.Sub("a.ori"), b = folder.Sub("b.ori"), column = folder.Sub("column.ori"),
                    broken = folder.Sub("broken.ori");
  ASSERT_TRUE(varnholttest::WriteSmallCapture(a, 2));
  ASSERT_TRUE(varnholttest::WriteSmallCapture(b, 2));
  ASSERT_TRUE(varnholttest::WriteSmallCapture(column, 10));
  // These 4096 equal bytes make a file that can be opened but has no capture header, which sets it
  // apart from the missing file: each has its own reason in the log.
  ASSERT_TRUE(testsupport::WriteWholeFile(broken, testsupport::Bytes(4096, 0x5A)));
  testsupport::ScriptedDialogs dialogs;
  CalibrationStandIn service(kEmail, kPassword);
  auto window = MakeWindow(dialogs, service, folder.Path());
  window->show();
  QListWidget& list = *window->ui.listOri;

  ::testing::internal::CaptureStderr();
  // One choice mixes the cases: a appears twice and is listed once, the broken and the missing
  // file are logged, and the bare name without a folder is dropped without a log line.
  Add(*window, dialogs, {a, b, a, broken, "nofolder.ori", folder.Sub("missing.ori")});
  const std::string log = ::testing::internal::GetCapturedStderr();
  // The captures left out are named with why (a path without a folder is no file chosen).
  const std::string program = program_invocation_short_name;
  // The whole log is compared, so an extra line, for instance about the duplicate or the bare
  // name, would fail the test too.
  EXPECT_EQ(log, program + ": leaving out " + broken + ": not a capture file (bad header)\n" + program +
                     ": leaving out " + folder.Sub("missing.ori") + ": the file cannot be opened for reading\n");
  // Choosing b again in a second dialog adds no row, so duplicates are looked for in the existing
  // list and not just within one choice.
  Add(*window, dialogs, {b});
  EXPECT_EQ(VarnholtTexts(list), QStringList({"a", "b"}));
  EXPECT_EQ(window->lensCount, 25);
  for (int k = 0; k < list.count(); ++k) EXPECT_FALSE(list.item(k)->icon().isNull());
  EXPECT_EQ(list.item(1)->data(Qt::ToolTipRole).toString(), VarnholtQ(b));
  EXPECT_EQ(dialogs.shown.front().title, "Select the ori file (multiple selection is supported)");
  // The scripted dialogs record a file dialog's start folder and its filter as one text, joined by
  // '|'.
  EXPECT_EQ(dialogs.shown.front().text, VarnholtQ(folder.Path()) + "|ori File(*.ori)");
  testsupport::SaveScreenshot(*window, "varnholt_list");

  list.item(0)->setSelected(true);
  // In a 25-lens list only the selected rows go, so b stays. The 3-lens case at the end of this
  // test behaves differently.
  window->DelOri();
  EXPECT_EQ(VarnholtTexts(list), QStringList({"b"}));

  // A 3-lens capture: its 30 images; nothing chosen after it is read.
  Add(*window, dialogs, {column, a});
  QStringList numbers;
  for (int k = 0; k < 30; ++k) numbers << QString::number(k);
  // The 3-lens capture replaces the row b that was still listed, and a, chosen after it in the
  // same dialog, is not added. The rows are named by image number, 0 to 29.
  EXPECT_EQ(VarnholtTexts(list), numbers);
  // lensCount describes the camera and not the rows: it is 3 while the list holds 30 images, whose
  // tool tips all lead back to one file.
  EXPECT_EQ(window->lensCount, 3);
  EXPECT_EQ(list.item(29)->data(Qt::ToolTipRole).toString(), VarnholtQ(column));
  testsupport::SaveScreenshot(*window, "varnholt_column");
  // 25-lens captures added afterwards clear the images.
  Add(*window, dialogs, {a});
  EXPECT_EQ(VarnholtTexts(list), QStringList({"a"}));
  // Deleting with a 3-lens list clears it whatever is selected.
  Add(*window, dialogs, {column});
  window->DelOri();
  EXPECT_EQ(list.count(), 0);
  // Files left out are reported on stderr only, so no message box may have appeared in any of the
  // steps above.
  EXPECT_TRUE(Messages(dialogs).isEmpty());
}

TEST(VarnholtStart, ChecksComeBeforeTheLogin) {
  testsupport::TempFolder folder;
  // The files are written once for the whole table, and each case lists the first few of them. 31
  // is one more than the largest number the tool accepts.
  const std::vector<std::string> captures = SmallCaptures(folder, 31);
  ASSERT_EQ(captures.size(), 31u);
  const std::string column = folder.Sub("column.ori");
  ASSERT_TRUE(varnholttest::WriteSmallCapture(column, 10));
  CalibrationStandIn service(kEmail, kPassword);
  CalibrationScript script;
  // The reply is neither an OK nor an ER, so the tool stops after the login without a message.
  // That lets the passing cases be checked up to the login request without a matching run.
  script.login = "nothing to do";  // a reply the tool ignores
  service.Script(script);

  struct Case {
    const char* name;
    int captures;  // 25-lens captures listed; -1: a 3-lens capture of 30 images, -2: of 29
    const char* email;
    const char* password;
    const char* message;  // nullptr: the login goes out
  };
  const char* none = "No Ori file selected!";
  const char* count = "Number of photos should be between 14 and 30!";
  const char* email = "Invalid Email!";
  const char* password = "Invalid Password!";
  // The checks run in the order list, number of photos, email, password, and each refused case
  // breaks one of them while the others hold. The limits are approached from both sides: 13 and
  // 14, 30 and 31 captures, and six and seven characters in the password.
  const Case cases[] = {
      {"no capture", 0, kEmail, kPassword, none},
      {"3-lens list of 29", -2, kEmail, kPassword, none},
      {"3-lens list of 30", -1, kEmail, kPassword, nullptr},
      {"13 captures", 13, kEmail, kPassword, count},
      {"14 captures", 14, kEmail, kPassword, nullptr},
      {"30 captures", 30, kEmail, kPassword, nullptr},
      {"31 captures", 31, kEmail, kPassword, count},
      {"no domain", 14, "tester@example", kPassword, email},
      {"one-letter suffix", 14, "tester@mail.c", kPassword, email},
      {"five-letter suffix", 14, "tester@mail.abcde", kPassword, email},
      {"blank in the name", 14, "te ster@mail.com", kPassword, email},
      {"two-letter suffix", 14, "t.e-s_t@m-a.il.de", kPassword, nullptr},
      {"seven letters", 14, kEmail, "abcdefg", password},
      {"seven digits", 14, kEmail, "1234567", password},
      {"six characters", 14, kEmail, "abc123", password},
      {"six letters and a digit", 14, kEmail, "abcdef1", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::ScriptedDialogs dialogs;
    auto window = MakeWindow(dialogs, service, folder.Path());
    if (c.captures > 0) Add(*window, dialogs, std::vector<std::string>(captures.begin(), captures.begin() + c.captures));
    if (c.captures < 0) Add(*window, dialogs, {column});
    // takeItem hands the row over to the caller, so it has to be deleted here. It leaves 29
    // images, and the tool then treats the 3-lens list as if nothing were selected.
    if (c.captures == -2) delete window->ui.listOri->takeItem(29);
    window->ui.lineAccount->setText(c.email);
    window->ui.linePw->setText(c.password);
    // One service is shared by the whole table and its request log keeps growing, so each case
    // compares with the count before its own Start.
    const size_t before = service.Requests("/login").size();
    window->Start();
    if (c.message) {
      ASSERT_EQ(Messages(dialogs), QStringList({c.message}));
      EXPECT_EQ(dialogs.shown.back().kind, "information");
      EXPECT_EQ(dialogs.shown.back().title, "Varnholt");
      // A condition that stays false turns WaitUntil into a plain pause of 30 ms with events still
      // handled, which gives an unwanted login time to reach the service before the count is
      // compared.
      testsupport::WaitUntil([] { return false; }, 30);
      EXPECT_EQ(service.Requests("/login").size(), before);
      continue;
    }
    ASSERT_TRUE(testsupport::WaitUntil([&] { return service.Requests("/login").size() == before + 1; }, 10000));
    const testsupport::ScriptedRequest login = service.Requests("/login").back();
    EXPECT_EQ(login.method, "GET");
    ASSERT_EQ(login.query.size(), 2u);
    EXPECT_EQ(login.query[0], std::make_pair(std::string("email"), std::string(c.email)));
    EXPECT_EQ(login.query[1], std::make_pair(std::string("password"), std::string(c.password)));
    // The stand-in knows one account: another one is told so.
    QStringList answer;
    if (std::string(c.email) != kEmail)
      answer << "Incorrect email";
    else if (std::string(c.password) != kPassword)
      answer << "Incorrect password! You can retry 4 times today";
    // With no message expected this returns at once, so the pause after it is what would reveal an
    // unwanted one. The result of the wait is not tested here, because the comparison below also
    // shows what arrived instead.
    testsupport::WaitUntil([&] { return Messages(dialogs).size() >= answer.size(); }, 10000);
    testsupport::WaitUntil([] { return false; }, 100);
    EXPECT_EQ(Messages(dialogs), answer);
    EXPECT_TRUE(ControlsIdle(*window));
  }
}

// A run over the scene captures, the result after two 404s, into the
// program's folder (the folder dialog cancelled) where a calibration and
// its backups lie already.
TEST(VarnholtRun, FourteenCapturesGiveTheBodyAndTheResultReplacesTheCalibration) {
  const std::string scene = varnholttest::SceneCapture(false);
  ASSERT_FALSE(scene.empty());
  const std::string records = varnholttest::CaptureRecords(scene);
  // 25 lenses with records of 32 bytes each make 800 bytes, the same size as the calibration file
  // the run replaces.
  ASSERT_EQ(records.size(), 800u);
  testsupport::TempFolder folder;
  std::vector<std::string> captures;
  for (int k = 0; k < 14; ++k) {
    captures.push_back(folder.Sub("scene" + std::to_string(k) + ".ori"));
    // Hard links give 14 distinct paths to one large file without copying it, and the list counts
    // by path. The test cache and the temporary folder must lie on the same file system, otherwise
    // this call throws.
    fs::create_hard_link(scene, captures.back());
  }
  const std::string program = folder.Sub("program", true) + "/";
  // Each file is filled with a letter of its own, p, o or b, so the checks at the end can follow
  // where the content of each one went.
  ASSERT_TRUE(testsupport::WriteWholeFile(program + "CameraConf_800", testsupport::Bytes(800, 'p')));
  ASSERT_TRUE(testsupport::WriteWholeFile(program + "CameraConf_800.old", testsupport::Bytes(800, 'o')));
  ASSERT_TRUE(testsupport::WriteWholeFile(program + "CameraConf_800.bak", testsupport::Bytes(800, 'b')));
  CalibrationStandIn service(kEmail, kPassword);
  const auto result = CalibrationStandIn::Records(25);
  CalibrationScript script;
  // Two "not ready" replies come before the result, which is why the wait below looks for three
  // result requests.
  script.pending = 2;
  script.result = CalibrationStandIn::ResultOf(result);
  service.Script(script);
  testsupport::ScriptedDialogs dialogs;
  auto window = MakeWindow(dialogs, service, program);
  Add(*window, dialogs, captures);
  ASSERT_EQ(window->ui.listOri->count(), 14);
  std::vector<int> progress;
  // valueChanged fires only when the value differs from the last one, so the recorded steps hold
  // no repeats and can be compared as an exact list.
  QObject::connect(window->ui.progressCalib, &QProgressBar::valueChanged, [&](int v) { progress.push_back(v); });

  window->Start();
  // Both halves are needed. The controls are idle before the run starts, and the third request
  // reaches the service before its reply has been handled and the files saved. The limit is ten
  // minutes because real full-size images are matched here.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return service.Requests("/get_cam_conf").size() == 3 && ControlsIdle(*window); },
                                     600000));
  testsupport::WaitUntil([] { return false; }, 50);
  EXPECT_TRUE(Messages(dialogs).isEmpty()) << Messages(dialogs).join("|").toStdString();

  const auto calibrate = service.Requests("/calibrate");
  ASSERT_EQ(calibrate.size(), 1u);
  EXPECT_EQ(calibrate[0].method, "POST");
  ASSERT_EQ(calibrate[0].query.size(), 2u);
  EXPECT_EQ(calibrate[0].query[0], std::make_pair(std::string("token"), std::string(CalibrationStandIn::kToken)));
  EXPECT_EQ(calibrate[0].query[1], std::make_pair(std::string("mode"), std::string("oxa")));
  const std::string& body = calibrate[0].body;
  const std::string head = CalibrationStandIn::Base64(records) + "\r\n";
  // Base64 turns 800 bytes into 267 groups of four characters, which is 1068, and the line end
  // adds 2.
  ASSERT_EQ(head.size(), 1070u);
  ASSERT_EQ(body.compare(0, head.size(), head), 0) << body.substr(0, 80);
  // The same capture 14 times: 14 equal match texts in a row.
  const std::string texts = body.substr(head.size());
  // The match texts follow each other without a separator between captures, so equal texts can
  // only be told apart by length. A total that does not divide by 14 means that one capture gave a
  // different text.
  ASSERT_EQ(texts.size() % 14, 0u);
  const std::string one = texts.substr(0, texts.size() / 14);
  for (int k = 1; k < 14; ++k) EXPECT_EQ(texts.compare(k * one.size(), one.size(), one), 0) << "capture " << k;
  const auto pairs = LayoutPairs(25);
  EXPECT_GT(CheckEntries(VarnholtQ(one), pairs), 20);
  // After capture k the bar stands at 100 * k / 15 rounded down: 1 gives 6, 2 gives 13 and 14
  // gives 93. The divisor is one more than the number of captures, so the bar does not reach 100
  // before the end of the run sets it back to 0.
  const std::vector<int> bar = {6, 13, 20, 26, 33, 40, 46, 53, 60, 66, 73, 80, 86, 93, 0};
  EXPECT_EQ(progress, bar);

  for (const auto& request : service.Requests("/get_cam_conf")) {
    ASSERT_EQ(request.query.size(), 2u);
    EXPECT_EQ(request.query[0].second, CalibrationStandIn::kToken);
    EXPECT_EQ(request.query[1], std::make_pair(std::string("taskid"), std::string(CalibrationStandIn::kTaskId)));
  }
  // No answer was queued for the folder dialog, which counts as a cancel, and the files then go to
  // the folder given to Init.
  ASSERT_EQ(dialogs.shown.back().kind, "files");
  EXPECT_EQ(dialogs.shown.back().title, "Select Directory to Save Camera Configuration File");
  EXPECT_EQ(Read(program + "CameraConf_800"),
            std::string(reinterpret_cast<const char*>(result.data()), 800));
  // The .old file holds the lens records read from the captures, not the calibration that was
  // replaced. That one, filled with p, moves to .bak and pushes out the older backup filled with
  // b, while the former .old becomes .old.bak.
  EXPECT_EQ(Read(program + "CameraConf_800.old"), records);
  EXPECT_EQ(Read(program + "CameraConf_800.bak"), std::string(800, 'p'));
  EXPECT_EQ(Read(program + "CameraConf_800.old.bak"), std::string(800, 'o'));
  // The count of four also shows that no temporary file of the save is left behind.
  EXPECT_EQ(testsupport::ListFolder(program).size(), 4u);
}

// One 3-lens scene capture: mode "velt", its three records as the previous
// calibration, the result saved into the folder chosen.
TEST(VarnholtRun, ThreeLensCaptureIsCalibratedAlone) {
  const std::string scene = varnholttest::SceneCapture(true);
  ASSERT_FALSE(scene.empty());
  const std::string records = varnholttest::CaptureRecords(scene);
  ASSERT_EQ(records.size(), 96u);
  testsupport::TempFolder folder;
  const std::string chosen = folder.Sub("chosen", true);
  CalibrationStandIn service(kEmail, kPassword);
  const auto result = CalibrationStandIn::Records(3);
  CalibrationScript script;
  script.result = CalibrationStandIn::ResultOf(result);
  service.Script(script);
  testsupport::ScriptedDialogs dialogs;
  auto window = MakeWindow(dialogs, service, folder.Path());
  Add(*window, dialogs, {scene});
  ASSERT_EQ(window->ui.listOri->count(), 30);
  // The folder is queued without a trailing slash, and only after Add has used up its own answer.
  // The tool has to put the separator in before the file name.
  dialogs.files.push_back({VarnholtQ(chosen)});
  window->Start();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return service.Requests("/get_cam_conf").size() == 1 && ControlsIdle(*window); },
                                     300000));
  testsupport::WaitUntil([] { return false; }, 50);
  EXPECT_TRUE(Messages(dialogs).isEmpty()) << Messages(dialogs).join("|").toStdString();
  const auto calibrate = service.Requests("/calibrate");
  ASSERT_EQ(calibrate.size(), 1u);
  EXPECT_EQ(calibrate[0].query.at(1).second, "velt");
  const std::string head = CalibrationStandIn::Base64(records) + "\r\n";
  ASSERT_EQ(calibrate[0].body.compare(0, head.size(), head), 0);
  // The layout is asked for 30 images, not 3 lenses: in a 3-lens capture the indexes in the match
  // text are image numbers.
  EXPECT_GT(CheckEntries(VarnholtQ(calibrate[0].body.substr(head.size())), LayoutPairs(30)), 5);
  // The file name stays CameraConf_800 for the 3-lens camera although it holds only 3 * 32 = 96
  // bytes.
  EXPECT_EQ(Read(chosen + "/CameraConf_800"), std::string(reinterpret_cast<const char*>(result.data()), 96));
  EXPECT_EQ(Read(chosen + "/CameraConf_800.old"), records);
  // The chosen folder was empty, so nothing was replaced and no backups appear beside the two
  // files.
  EXPECT_EQ(testsupport::ListFolder(chosen).size(), 2u);
}

// The tool with a canned match text per capture instead of the matching
// library, for the tests of what follows the run: it keeps the lens records
// of the capture as the real run does.
class CannedVarnholt : public Varnholt {
public:
  using Varnholt::Varnholt;
  QString FeatureMatch(const QByteArray& path, bool first) override {
    RawFileReaderFileOnly reader(path.constData());
    if (reader.ReadRawFile() != 0) return QString();
    // The copy takes 32 bytes per lens, 800 for the 25-lens kind, and comes before the test for
    // silent captures. A silent capture therefore leaves its records behind as well, until a later
    // call with first set overwrites them.
    if (first) std::memcpy(confRecords, reader.confInfos, static_cast<size_t>(reader.lensCount) * 32);
    // An empty text is how a capture without matches is reported to the run. The path arrives in
    // the local 8-bit encoding and is converted back for the comparison with the list.
    if (silent.contains(QString::fromLocal8Bit(path))) return QString();
    return "0,1,0.100000,0.200000,-0.300000,0.400000,0.250000;";
  }
  QStringList silent;  // captures without a match
};

// A canned window on the service, resultWaitMs before each result request,
// with the account typed in and the captures added.
std::unique_ptr<CannedVarnholt> CannedWindow(testsupport::ScriptedDialogs& dialogs, const CalibrationStandIn& service,
                                             const testsupport::TempFolder& folder,
                                             const std::vector<std::string>& captures, int resultWaitMs) {
  VarnholtSettings settings;
  settings.serviceAddress = VarnholtQ(service.Base());
  settings.resultWaitMs = resultWaitMs;
  auto window = std::make_unique<CannedVarnholt>(nullptr, &dialogs, settings);
  window->Init(VarnholtQ(folder.Path()), 1);
  window->ui.lineAccount->setText(kEmail);
  window->ui.linePw->setText(kPassword);
  Add(*window, dialogs, captures);
  return window;
}

// The records sent are those of the first capture that gave matches.
TEST(VarnholtRun, RecordsComeFromTheFirstCaptureWithMatches) {
  testsupport::TempFolder folder;
  const std::vector<std::string> captures = CapturesWithAnotherFirst(folder);
  ASSERT_EQ(captures.size(), 14u);
  CalibrationStandIn service(kEmail, kPassword);
  CalibrationScript script;
  script.calibrate = "ER";  // the run ends after the calibrate request
  service.Script(script);
  testsupport::ScriptedDialogs dialogs;
  VarnholtSettings settings;
  settings.serviceAddress = VarnholtQ(service.Base());
  CannedVarnholt window(nullptr, &dialogs, settings);
  window.Init(VarnholtQ(folder.Path()), 1);
  window.ui.lineAccount->setText(kEmail);
  window.ui.linePw->setText(kPassword);
  // Only the first capture gives no match. For the second one's records to be sent, the run has to
  // pass first as true again after an empty text; if it did so for the first file alone, the body
  // would start with the records of capture 0.
  window.silent << VarnholtQ(captures[0]);
  Add(window, dialogs, captures);
  window.Start();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !Messages(dialogs).isEmpty(); }, 20000));
  const auto calibrate = service.Requests("/calibrate");
  ASSERT_EQ(calibrate.size(), 1u);
  const std::string records = varnholttest::CaptureRecords(captures[1]);
  // If the two sets of records were equal, the comparison of the body's head below could not tell
  // which capture they came from.
  ASSERT_NE(records, varnholttest::CaptureRecords(captures[0]));
  const std::string head = CalibrationStandIn::Base64(records) + "\r\n";
  ASSERT_EQ(calibrate[0].body.compare(0, head.size(), head), 0);
  std::string texts;
  // Thirteen texts are expected, not fourteen, since the silent capture adds nothing to the body.
  for (int k = 1; k < 14; ++k) texts += "0,1,0.100000,0.200000,-0.300000,0.400000,0.250000;";
  EXPECT_EQ(calibrate[0].body.substr(head.size()), texts);
}

TEST(VarnholtReplies, EachReplyEndsTheChainAsItShould) {
  testsupport::TempFolder folder;
  const std::vector<std::string> captures = SmallCaptures(folder, 14);
  ASSERT_EQ(captures.size(), 14u);
  const std::string program = folder.Sub("program", true) + "/";
  ScriptedReply status500;
  status500.status = 500;
  // The body reads like a success on purpose, so a tool that looked at the text before the status
  // would carry on instead of reporting the error.
  status500.body = "OK";
  ScriptedReply status404;
  status404.status = 404;
  ScriptedReply cut;
  cut.body = CalibrationStandIn::ResultOf(CalibrationStandIn::Records(25));
  // The connection closes after 100 bytes of a valid result, so the tool has to notice that the
  // reply is incomplete instead of judging the part it got.
  cut.closeAfterBytes = 100;
  ScriptedReply silent;
  silent.noAnswer = true;
  ScriptedReply endless;
  endless.body = "OK\r\n";
  // No length is announced and the data does not stop, so only a count of the bytes received can
  // end this reply.
  endless.announcedLength = ScriptedReply::kNoLength;
  endless.endless = true;
  ScriptedReply huge = cut;
  // This takes over the valid body from cut, and the -1 below undoes its early close. What is
  // wrong is the announced length, one more than 65536 bytes, which is enough for the reply to be
  // refused as too large.
  huge.announcedLength = 65537;
  huge.closeAfterBytes = -1;
  ScriptedReply notYetWithoutEnd = endless;
  // For the result request a 404 normally means "ask again later". The limit on the size has to
  // hold for such a reply too, or the tool would read on without end.
  notYetWithoutEnd.status = 404;
  ScriptedReply trickle = cut;
  trickle.closeAfterBytes = -1;
  // Data keeps arriving, so the timeout for a silent connection does not apply. It is the lowest
  // allowed rate that ends this reply, and the expected message differs accordingly.
  trickle.trickleMs = 20;

  struct Case {
    const char* name;
    std::string login, calibrate, result;
    const char* faultPath;
    ScriptedReply fault;
    std::string message;  // "" none; "@" stands for the base address
    bool warning;
    size_t calibrates, results;  // requests that reach the service
    bool reset;                  // the controls idle again
    bool saved;
    bool canned = true;
  };
  const std::string valid = CalibrationStandIn::ResultOf(CalibrationStandIn::Records(25));
  const std::string access = "Error accessing @/: ";
  const std::string invalid = "The calibration result is not valid!";
  const Case cases[] = {
      {"login of 7 lines", CalibrationStandIn::LoginOk(7), "", valid, nullptr, {}, "Error accessing @/", false, 0, 0, true, false},
      {"ER 3", "ER 3", "", valid, nullptr, {}, "Incorrect password! You can retry 3 times today", false, 0, 0, true, false},
      {"ER 10", "ER 10", "", valid, nullptr, {}, "Incorrect password! You can retry 10 times today", false, 0, 0, true, false},
      {"ER 11", "ER 11", "", valid, nullptr, {}, "Incorrect email", false, 0, 0, true, false},
      {"ER 12", "ER 12\r\n5", "", valid, nullptr, {}, "Incorrect email", false, 0, 0, true, false},
      {"bare ER", "ER", "", valid, nullptr, {}, "Incorrect password! You can retry 0 times today", false, 0, 0, true, false},
      {"login 500", "", "", valid, "/login", status500, access + "HTTP status 500", false, 0, 0, true, false},
      {"login 404", "", "", valid, "/login", status404, access + "HTTP status 404", false, 0, 0, true, false},
      {"calibrate OK of one line", "", "OK", valid, nullptr, {}, "Unkown error, please retry!", false, 1, 0, true, false},
      {"calibrate ER", "", "ER 1\r\nx", valid, nullptr, {}, "Unkown error, please retry!", false, 1, 0, true, false},
      {"calibrate 500", "", "", valid, "/calibrate", status500, access + "HTTP status 500", false, 1, 0, true, false},
      {"calibrate 404", "", "", valid, "/calibrate", status404, access + "HTTP status 404", false, 1, 0, true, false},
      {"result 500", "", "", valid, "/get_cam_conf", status500, access + "HTTP status 500", false, 1, 1, true, false},
      {"result cut short", "", "", valid, "/get_cam_conf", cut, access + "connection closed by the server", false, 1, 1, true, false},
      {"result never comes", "", "", valid, "/get_cam_conf", silent, access + "the request timed out: no data for 1 s", false, 1, 1, true, false},
      {"login without end", "", "", valid, "/login", endless, access + "the reply was too large", false, 0, 0, true, false},
      {"result announced too large", "", "", valid, "/get_cam_conf", huge, access + "the reply was too large", false, 1, 1, true, false},
      {"not ready, without end", "", "", valid, "/get_cam_conf", notYetWithoutEnd, access + "the reply was too large", false, 1, 1, true, false},
      {"result trickling below the rate", "", "", valid, "/get_cam_conf", trickle,
       access + "the transfer was too slow: fewer than 1024 bytes in the last 1 s", false, 1, 1, true, false},
      {"24 records", "", "", CalibrationStandIn::ResultOf(CalibrationStandIn::Records(24)), nullptr, {}, invalid, true, 1, 1, true, false},
      {"26 records", "", "", CalibrationStandIn::ResultOf(CalibrationStandIn::Records(26)), nullptr, {}, invalid, true, 1, 1, true, false},
      {"a byte short", "", "", CalibrationStandIn::Base64(std::string(799, '\0')), nullptr, {}, invalid, true, 1, 1, true, false},
      {"records out of order", "", "", CalibrationStandIn::ResultOf(CalibrationStandIn::Records(25, true)), nullptr, {}, invalid, true, 1, 1, true, false},
      {"valid, in lines", "", "", valid.substr(0, 76) + "\r\n" + valid.substr(76), nullptr, {}, "", false, 1, 1, true, true},
      // The real run on captures whose lens images are not full size: no text.
      {"no capture matches", "", "", valid, nullptr, {}, "Unkown error, please retry!", false, 0, 0, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A service of its own for each case starts the request log at zero, so the counts at the end
    // can be compared directly.
    CalibrationStandIn service(kEmail, kPassword);
    CalibrationScript script;
    script.login = c.login;
    script.calibrate = c.calibrate;
    script.result = c.result;
    service.Script(script);
    if (c.faultPath) service.SetFault(c.faultPath, c.fault);
    // The calibration and its backup are written again for each case, because a case that saves
    // replaces both. Their letters then show whether anything was touched.
    ASSERT_TRUE(testsupport::WriteWholeFile(program + "CameraConf_800", testsupport::Bytes(800, 'p')));
    ASSERT_TRUE(testsupport::WriteWholeFile(program + "CameraConf_800.bak", testsupport::Bytes(800, 'b')));
    testsupport::ScriptedDialogs dialogs;
    VarnholtSettings settings;
    settings.serviceAddress = VarnholtQ(service.Base());
    settings.resultWaitMs = 20;
    settings.requestTimeoutMs = 1000;
    // These are the figures in the expected texts: at least 1024 bytes in each 1000 ms, and the
    // request timeout above gives "no data for 1 s".
    settings.rate = {1024, 1000};
    // Both kinds are held through the base type, which works because FeatureMatch is virtual and a
    // widget's destructor is virtual too.
    std::unique_ptr<Varnholt> window = c.canned ? std::make_unique<CannedVarnholt>(nullptr, &dialogs, settings)
                                                : std::make_unique<Varnholt>(nullptr, &dialogs, settings);
    window->Init(VarnholtQ(program), 1);
    window->ui.lineAccount->setText(kEmail);
    window->ui.linePw->setText(kPassword);
    Add(*window, dialogs, captures);
    window->Start();
    const QString expected = VarnholtQ(c.message).replace("@", window->BaseAddress());
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] {
          // A case with a message is over when that message appears. A case without one has
          // nothing to show, so the number of result requests marks its end; in both, the controls
          // must be idle as well.
          return (expected.isEmpty() ? service.Requests("/get_cam_conf").size() == c.results : !Messages(dialogs).isEmpty()) &&
                 ControlsIdle(*window);
        },
        20000));
    testsupport::WaitUntil([] { return false; }, 100);
    EXPECT_EQ(Messages(dialogs), expected.isEmpty() ? QStringList() : QStringList({expected}));
    // A '?' would mean that the query of a request address got into the text, and the query
    // carries the password at the login and the token afterwards.
    for (const QString& shown : Messages(dialogs))  // never the password or the token
      EXPECT_FALSE(shown.contains('?') || shown.contains(kPassword) || shown.contains(CalibrationStandIn::kToken));
    if (!expected.isEmpty()) {
      EXPECT_EQ(dialogs.shown.back().kind, c.warning ? "warning" : "information");
    }
    EXPECT_EQ(service.Requests("/calibrate").size(), c.calibrates);
    EXPECT_EQ(service.Requests("/get_cam_conf").size(), c.results);
    EXPECT_TRUE(ControlsIdle(*window));
    // The file still holds the letter p exactly when nothing was saved, so the two sides have to
    // be opposites.
    EXPECT_EQ(Read(program + "CameraConf_800") == std::string(800, 'p'), !c.saved);
    EXPECT_EQ(fs::exists(program + "CameraConf_800.old"), c.saved);
    // The replaced calibration is kept, an older backup giving way.
    EXPECT_EQ(Read(program + "CameraConf_800.bak"), std::string(800, c.saved ? 'p' : 'b'));
    // Removing a file that does not exist is no error for fs::remove, so the cases that saved
    // nothing pass through here as well. What a saved case leaves must not reach the next one,
    // which checks that .old is absent.
    fs::remove(program + "CameraConf_800.old");
    fs::remove(program + "CameraConf_800.old.bak");
    fs::remove(program + "CameraConf_800.bak");
  }
}

// The real run's rule for the lens records (kept from the capture it is
// told is the first) over small captures, which give no match, with a
// canned match text in place of the matching.
class RecordingVarnholt : public Varnholt {
public:
  using Varnholt::Varnholt;
  QString FeatureMatch(const QByteArray& path, bool first) override {
    // The base method is called for its side effect alone, keeping the records when first is set.
    // Its own text is empty for these small captures and is dropped, since a run without any text
    // would end before the calibrate request.
    Varnholt::FeatureMatch(path, first);
    return "0,1,0.100000,0.200000,-0.300000,0.400000,0.250000;";
  }
};

// Dialogs that, once armed, limit the size of a file this process writes
// from the next folder's answer to the next message, so that the save of
// the result fails as its temporary file is written out.
class SizeLimitingDialogs : public testsupport::ScriptedDialogs {
public:
  bool armed = false;
  QStringList Files(QWidget* parent, QFileDialog::FileMode mode, const QString& title, const QString& folder,
                    const QString& filter, QFileDialog::Options options = QFileDialog::Options()) override {
    // The answer is fetched first and the limit set afterwards, so the limit begins right between
    // the folder choice and the writing of the files.
    const QStringList answer = ScriptedDialogs::Files(parent, mode, title, folder, filter, options);
    if (armed) {
      // Arming works for one dialog only; later dialogs leave the limit alone.
      armed = false;
      getrlimit(RLIMIT_FSIZE, &saved);
      rlimit small = saved;
      // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise
      // the soft one again in Lift without special rights. 100 bytes is less than the 800 of the
      // result, so that write cannot complete.
      small.rlim_cur = 100;
      // Going over the limit raises SIGXFSZ, which by default ends the process. With the signal
      // ignored the write fails with an error instead, and that is the failure the tool has to
      // handle.
      previous = signal(SIGXFSZ, SIG_IGN);
      limited = setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    return answer;
  }
  QMessageBox::StandardButton Message(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                      const QString& text, QMessageBox::StandardButtons buttons,
                                      QMessageBox::StandardButton defaultButton) override {
    // The limit is lifted before the message is recorded, so it covers just the failing save and
    // not the files the test writes for its next case.
    Lift();
    return ScriptedDialogs::Message(parent, icon, title, text, buttons, defaultButton);
  }
  // If no message came, the limit would still be in force for the whole process, so the destructor
  // lifts it too.
  ~SizeLimitingDialogs() override { Lift(); }

private:
  void Lift() {
    // Lift is called from each message and from the destructor, so it does nothing unless a limit
    // is in force.
    if (!limited) return;
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, previous);
    limited = false;
  }
  rlimit saved{};
  void (*previous)(int) = SIG_DFL;
  bool limited = false;
};

TEST(VarnholtSave, TheFilesKeepTheFirstCapturesRecordsAndAFailedSaveKeepsThePreviousFiles) {
  testsupport::TempFolder folder;
  const std::vector<std::string> captures = CapturesWithAnotherFirst(folder);
  ASSERT_EQ(captures.size(), 14u);
  const std::string first = varnholttest::CaptureRecords(captures[0]);
  // The first and the last capture must differ, otherwise a tool that kept the records of the last
  // one read would pass unnoticed.
  ASSERT_NE(first, varnholttest::CaptureRecords(captures[13]));
  const auto result = CalibrationStandIn::Records(25);
  const std::string resultBytes(reinterpret_cast<const char*>(result.data()), 800);
  const std::string program = folder.Sub("program", true) + "/";
  struct Case {
    const char* name;
    QStringList answer;      // the folder dialog's
    bool limitSize;          // the result's file cannot be written out
    bool oldBackupIsFolder;  // "CameraConf_800.old.bak" cannot give way
    const char* failed;      // the file named in the warning; nullptr: none
    std::string conf, old;   // what the two files hold afterwards
  };
  // The expected contents show the order of saving. The result is written first: when that fails,
  // both files keep p and o. When only the records fail, the new result is already in place while
  // .old still holds o. A folder answer of one character counts as no choice, so the files land in
  // the program folder.
  const Case cases[] = {
      {"a one-character folder", {"x"}, false, false, nullptr, resultBytes, first},
      {"the result cannot be written", {}, true, false, "CameraConf_800", std::string(800, 'p'), std::string(800, 'o')},
      {"the records cannot be kept", {}, false, true, "CameraConf_800.old", resultBytes, std::string(800, 'o')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(program);
    fs::create_directory(program);
    ASSERT_TRUE(testsupport::WriteWholeFile(program + "CameraConf_800", testsupport::Bytes(800, 'p')));
    ASSERT_TRUE(testsupport::WriteWholeFile(program + "CameraConf_800.old", testsupport::Bytes(800, 'o')));
    if (c.oldBackupIsFolder) {
      // A folder that is not empty can neither be removed like a file nor be replaced by a rename,
      // so the former .old file cannot be moved to this name.
      fs::create_directories(program + "CameraConf_800.old.bak/inside");
    }
    CalibrationStandIn service(kEmail, kPassword);
    CalibrationScript script;
    script.result = CalibrationStandIn::ResultOf(result);
    service.Script(script);
    SizeLimitingDialogs dialogs;
    VarnholtSettings settings;
    settings.serviceAddress = VarnholtQ(service.Base());
    settings.resultWaitMs = 20;
    RecordingVarnholt window(nullptr, &dialogs, settings);
    window.Init(VarnholtQ(program), 1);
    window.ui.lineAccount->setText(kEmail);
    window.ui.linePw->setText(kPassword);
    Add(window, dialogs, captures);
    dialogs.files.push_back(c.answer);
    // Armed only after Add, whose own file dialog would otherwise set the limit too early and use
    // up the arming.
    dialogs.armed = c.limitSize;
    window.Start();
    ASSERT_TRUE(testsupport::WaitUntil(
        [&] { return service.Requests("/get_cam_conf").size() == 1 && ControlsIdle(window); }, 20000));
    testsupport::WaitUntil([] { return false; }, 50);
    if (c.failed) {
      EXPECT_EQ(Messages(dialogs), QStringList({"File " + VarnholtQ(program + c.failed) + " save failed!"}));
      EXPECT_EQ(dialogs.shown.back().kind, "warning");
    } else {
      EXPECT_TRUE(Messages(dialogs).isEmpty()) << Messages(dialogs).join("|").toStdString();
    }
    EXPECT_EQ(Read(program + "CameraConf_800"), c.conf);
    EXPECT_EQ(Read(program + "CameraConf_800.old"), c.old);
    // The body's head and the kept records are both the first capture's.
    const auto calibrate = service.Requests("/calibrate");
    ASSERT_EQ(calibrate.size(), 1u);
    const std::string head = CalibrationStandIn::Base64(first) + "\r\n";
    // The records are sent in the body and later written to .old. Checking both against the first
    // capture shows that they stay unchanged between the request and the save.
    EXPECT_EQ(calibrate[0].body.compare(0, head.size(), head), 0);
  }
}

// Two 404s: three result requests, each a wait after the reply before it,
// the controls disabled all the while.
TEST(VarnholtReplies, ResultIsAskedForAgainAfterEachWait) {
  testsupport::TempFolder folder;
  const std::vector<std::string> captures = SmallCaptures(folder, 14);
  ASSERT_EQ(captures.size(), 14u);
  CalibrationStandIn service(kEmail, kPassword);
  CalibrationScript script;
  script.pending = 2;
  script.result = CalibrationStandIn::ResultOf(CalibrationStandIn::Records(25));
  service.Script(script);
  testsupport::ScriptedDialogs dialogs;
  const auto owned = CannedWindow(dialogs, service, folder, captures, 300);
  CannedVarnholt& window = *owned;
  window.Start();
  bool busyThroughout = true;
  ASSERT_TRUE(testsupport::WaitUntil(
      [&] {
        const bool started = !service.Requests("/calibrate").empty();
        const bool done = fs::exists(folder.Path() + "CameraConf_800");
        // Once calibrate has been requested and until the result file exists, an enabled start
        // button would mean that a second run could begin during the wait. The loop notes this and
        // goes on, so the test still reaches its end.
        if (started && !done && window.ui.buttonStartCalib->isEnabled()) busyThroughout = false;
        return done && ControlsIdle(window);
      },
      20000));
  EXPECT_TRUE(busyThroughout);
  const std::vector<double> calibrate = service.Arrivals("/calibrate"), results = service.Arrivals("/get_cam_conf");
  ASSERT_EQ(calibrate.size(), 1u);
  ASSERT_EQ(results.size(), 3u);
  // The arrival times are in seconds, so 0.3 stands for the 300 ms set above. The first result
  // request also comes after a full wait and not directly after the calibrate reply.
  EXPECT_GE(results[0] - calibrate[0], 0.3);
  EXPECT_GE(results[1] - results[0], 0.3);
  EXPECT_GE(results[2] - results[1], 0.3);
  EXPECT_TRUE(Messages(dialogs).isEmpty());
}

// Closed while it waits to ask for the result: the wait ends at once, no
// further request goes out and no message shows.
TEST(VarnholtReplies, ClosingTheWindowEndsTheWaitAndSendsNothingMore) {
  testsupport::TempFolder folder;
  const std::vector<std::string> captures = SmallCaptures(folder, 14);
  ASSERT_EQ(captures.size(), 14u);
  CalibrationStandIn service(kEmail, kPassword);
  CalibrationScript script;
  service.Script(script);
  testsupport::ScriptedDialogs dialogs;
  // With a wait of a minute, the wait can only end within the limits below because the window was
  // closed.
  const auto owned = CannedWindow(dialogs, service, folder, captures, 60000);
  CannedVarnholt& window = *owned;
  window.show();
  std::chrono::steady_clock::time_point closedAt;
  bool closed = false;
  // The watch timer looks every 5 ms for the calibrate request to reach the service, then stops
  // and starts the other one. The close comes 300 ms later, time enough for the reply to arrive
  // and the wait for the result to begin.
  QTimer close, watch;
  close.setSingleShot(true);
  QObject::connect(&close, &QTimer::timeout, [&] {
    closedAt = std::chrono::steady_clock::now();
    closed = true;
    window.close();
  });
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (service.Requests("/calibrate").empty()) return;
    watch.stop();
    close.start(300);
  });
  // The timer has to run before Start, so that it can also fire while the tool waits in an event
  // loop of its own.
  watch.start(5);
  window.Start();
  // The close comes inside the reply's wait: this loop looks again only once
  // that wait has returned.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return closed; }, 30000));
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - closedAt).count();
  RecordProperty("close_to_wait_end_ms", static_cast<int>(ms));
  EXPECT_LT(ms, 3000);  // a second, and room for a loaded machine
  // A pause after the close gives a late request or message the chance to show up before both are
  // checked to be absent.
  testsupport::WaitUntil([] { return false; }, 300);
  EXPECT_TRUE(service.Requests("/get_cam_conf").empty());
  EXPECT_TRUE(Messages(dialogs).isEmpty()) << Messages(dialogs).join("|").toStdString();
}

TEST(ServiceAddress, HttpsUnlessOnLoopbackAndNothingButSchemeHostAndPort) {
  // Plain http survives only for the loopback hosts. Elsewhere it becomes https and the http port
  // 80 goes with it, while a port given with https is kept. Path and query are cut off, another
  // scheme becomes https even on loopback, and an empty address stays empty.
  const std::pair<const char*, const char*> cases[] = {
      {"http://calibration.example.com", "https://calibration.example.com"},
      {"calibration.example.com", "https://calibration.example.com"},
      {"http://calibration.example.com:80/api?x=1", "https://calibration.example.com"},
      {"https://calibration.example.com:8443/", "https://calibration.example.com:8443"},
      {"http://127.0.0.1:8080/path?token=1", "http://127.0.0.1:8080"},
      {"http://localhost:81", "http://localhost:81"},
      {"http://[::1]:82", "http://[::1]:82"},
      {"ftp://127.0.0.1", "https://127.0.0.1"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(servicereply::BaseAddress(c.first), c.second) << c.first;
}

TEST(VarnholtHelp, PageFollowsTheLanguage) {
  testsupport::ScriptedDialogs dialogs;
  CalibrationStandIn service(kEmail, kPassword);
  auto window = MakeWindow(dialogs, service, "/tmp/");
  QList<QUrl> opened;
  // Replacing openPage collects the addresses instead of opening a browser.
  window->openPage = [&](const QUrl& url) { opened << url; };
  window->Init("/tmp/", 1);
  window->ui.buttonHelp->click();
  // Init is called again on the same window, so a help address remembered from the first call
  // would show up as the wrong page here.
  window->Init("/tmp/", 0);
  window->ui.buttonHelp->click();
  EXPECT_EQ(opened, QList<QUrl>({QUrl("http://127.0.0.1:9/help/calibration_en.html"),
                                 QUrl("http://127.0.0.1:9/help/calibration_zh.html")}));
}

TEST(VarnholtImages, FullSizeJpegDecodesBottomUpAndGrayWeighsTheChannels) {
  // The top half white, the bottom half black.
  std::vector<uint8_t> rgb(static_cast<size_t>(kOriFullWidth) * kOriFullHeight * 3, 0);
  // The rows are stored from the top down, so the first half of the bytes is the upper half of the
  // picture.
  std::fill(rgb.begin(), rgb.begin() + static_cast<long>(rgb.size() / 2), 255);
  const testsupport::Bytes full = testsupport::EncodeJpegRgb(rgb.data(), kOriFullWidth, kOriFullHeight, 90);
  const testsupport::Bytes small = testsupport::EncodeJpegRgb(rgb.data(), 32, 24, 90);
  testsupport::ScriptedDialogs dialogs;
  CalibrationStandIn service(kEmail, kPassword);
  auto window = MakeWindow(dialogs, service, "/tmp/");
  // The buffer starts out filled with 7, a value that shows whether a refused JPEG wrote to it.
  std::vector<uint8_t> bgr(rgb.size(), 7);
  EXPECT_FALSE(window->LoadJPGBuf(bgr.data(), small.data(), static_cast<int>(small.size()), true));
  EXPECT_EQ(bgr[0], 7);  // a JPEG of another size is never decoded into the buffer
  ASSERT_TRUE(window->LoadJPGBuf(bgr.data(), full.data(), static_cast<int>(full.size()), true));
  // JPEG is lossy, so black and white are checked with a margin of a few steps rather than as
  // exactly 0 and 255.
  EXPECT_LT(bgr[0], 5);                 // the picture's bottom row first
  EXPECT_GT(bgr[bgr.size() - 1], 250);  // its top row last

  const uint8_t pixels[] = {255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 20, 30};  // blue, green, red, a mix
  uint8_t gray[4] = {};
  Varnholt::GrayFromJpg(gray, pixels, 2, 2);
  // The weights are 29 for blue, 150 for green and 77 for red, 256 together, with 128 added for
  // rounding before the shift. Pure green gives (150 * 255 + 128) >> 8 = 149, and the mix gives
  // (290 + 3000 + 2310 + 128) >> 8 = 22. Swapped channels would exchange the 29 and the 77.
  EXPECT_EQ(std::vector<int>(gray, gray + 4), std::vector<int>({29, 149, 77, (29 * 10 + 150 * 20 + 77 * 30 + 128) >> 8}));
}

}  // namespace
