// The downloader against a stand-in of Miravo's local API on 127.0.0.1 and
// against the real API core: the remote list with thumbnails, the local
// folder's list, the four download modes, cancelling, time limits and
// broken answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QIntValidator>
#include <QLineEdit>
#include <QListWidget>
#include <QNetworkReply>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <turbojpeg.h>
#include <xcb/xcb.h>

#ifdef __SANITIZE_ADDRESS__
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "apps/utilities/BgrJpeg.h"
#include "apps/utilities/Drevolt.h"
#include "apps/utilities/tests/gui/MiravoStandIn.h"
#include "apps/utilities/tests/gui/UtilitiesFixtures.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/gui/ScriptedDialogs.h"
#include "tests/support/BuildTreePaths.h"
#include "tests/support/ChildProcess.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ScriptedReply;

QString Q(const std::string& s) { return QString::fromStdString(s); }

std::string Name(int k) { return "2024-05-17_10.20.3" + std::to_string(k) + ".pno"; }

// A 256 x 256 tile: red row y (or flat 128), green 100, blue 40 k.
std::vector<uint8_t> Tile(bool rows, int k) {
  std::vector<uint8_t> bgr(256 * 256 * 3);
  for (int y = 0; y < 256; ++y)
    for (int x = 0; x < 256; ++x) {
      uint8_t* p = &bgr[(y * 256 + x) * 3];
      p[2] = static_cast<uint8_t>(rows ? y : 128);
      p[1] = 100;
      p[0] = static_cast<uint8_t>(40 * k);
    }
  std::vector<uint8_t> yuv(bgrjpeg::YuvBytes(256, 256, TJSAMP_444)), out(bgrjpeg::EncodedBound(256, 256, TJSAMP_444));
  out.resize(static_cast<size_t>(
      bgrjpeg::EncodeBgr(bgr.data(), 256, 256, TJSAMP_444, 90, false, yuv.data(), out.data(), out.size())));
  return out;
}

// Panorama k's bytes (made once a process): its level-0 tile's row y has red
// y and blue 40 k, so that a thumbnail shows where it was cut and whose it is.
const std::vector<uint8_t>& Panorama(int k) {
  static std::map<int, std::vector<uint8_t>> made;
  auto found = made.find(k);
  if (found != made.end()) return found->second;
  testsupport::PanoTestOptions o;
  o.name = Name(k).substr(0, 19);
  o.identifier = std::string("bcdefghijklmn") + static_cast<char>('b' + k);
  const std::vector<uint8_t> top = Tile(true, k), other = Tile(false, k);
  o.tileBytes = [&](int level, int, int) { return level == 0 ? top : other; };
  return made.emplace(k, testsupport::BuildPanoTestFile(o).bytes).first->second;
}

// Panoramas first .. first + n - 1 in folder.
void WritePanoramas(const std::string& folder, int n, int first = 0) {
  for (int k = first; k < first + n; ++k) ASSERT_TRUE(utiltest::WriteBytes(folder + "/" + Name(k), Panorama(k)));
}

QStringList Texts(const QListWidget& list) {
  QStringList texts;
  for (int k = 0; k < list.count(); ++k) texts << list.item(k)->text();
  return texts;
}

std::vector<std::string> FilesAsked(testsupport::ScriptedHttpServer& server) {
  std::vector<std::string> asked;
  for (const auto& r : server.Log())
    if (r.path.size() > 4 && r.path.compare(r.path.size() - 4, 4, ".pno") == 0)
      asked.push_back(r.path.substr(r.path.rfind('/') + 1));
  return asked;
}

// The names in a folder, hidden ones included.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Scripted dialogs that also note a folder's names whenever a message shows.
struct Dialogs : testsupport::ScriptedDialogs {
  std::string watched;
  std::vector<std::vector<std::string>> entriesAtMessage;

  QMessageBox::StandardButton Message(QWidget* parent, QMessageBox::Icon icon, const QString& title,
                                      const QString& text, QMessageBox::StandardButtons buttons,
                                      QMessageBox::StandardButton defaultButton) override {
    if (!watched.empty()) entriesAtMessage.push_back(Entries(watched));
    return ScriptedDialogs::Message(parent, icon, title, text, buttons, defaultButton);
  }
};

size_t ThumbnailsAsked(testsupport::ScriptedHttpServer& server) {
  size_t asked = 0;
  for (const auto& r : server.Log())
    if (r.path.size() > 10 && r.path.compare(r.path.size() - 10, 10, "_0_0_0.jpg") == 0) ++asked;
  return asked;
}

// A window pointed at the stand-in, with a local folder chosen.
struct Session {
  std::string remote, local;
  utiltest::MiravoStandIn standIn;
  Dialogs dialogs;
  DrevoltSettings settings;
  std::unique_ptr<Drevolt> window;

  Session(const std::string& name, int panoramas, DrevoltSettings s = DrevoltSettings())
      : remote(utiltest::FreshFolder(name + "-remote")), local(utiltest::FreshFolder(name + "-local")),
        standIn(remote, "qwerty"), settings(s) {
    WritePanoramas(remote, panoramas);
    settings.address = "127.0.0.1";
    settings.port = standIn.port();
    window = std::make_unique<Drevolt>(nullptr, &dialogs, settings);
    window->ui.password->setText("qwerty");
    window->show();
  }
  void Refresh() { QTest::mouseClick(window->ui.refreshButton, Qt::LeftButton); }
  void ChooseLocal() {
    dialogs.files.push_back({Q(local)});
    QTest::mouseClick(window->ui.folderButton, Qt::LeftButton);
  }
  void Download() { QTest::mouseClick(window->ui.downloadButton, Qt::LeftButton); }
};

TEST(Drevolt, RefreshListsThePanoramasWithTheirThumbnailsAndSkipsOtherLines) {
  Session s("refresh", 3);
  s.standIn.SetExtraListLines(
      // a 24-character name, a line with a byte after a good name, a path,
      // a name that is not a panorama's
      "bcdefghijklmnz 2024-05-17_10.20.300.pno\r\n"
      "bcdefghijklmnw 2024-05-17_10.20.38.pnox\r\n"
      "bcdefghijklmny ../../../etc/passwd.pno\r\n"
      "bcdefghijklmnx 2024-05-17_10.20.39.jpg\r\n");
  s.Refresh();
  EXPECT_TRUE(s.dialogs.shown.isEmpty());
  EXPECT_EQ(Texts(*s.window->ui.remoteList), QStringList({Q(Name(0)), Q(Name(1)), Q(Name(2))}));
  // One list request and one thumbnail each (a few on their way at once, so
  // in any order): the skipped lines are never asked for.
  const auto log = s.standIn.Server().Log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].path, "/qwerty/pano_list.txt");
  std::set<std::string> thumbs;
  for (size_t k = 1; k < log.size(); ++k) thumbs.insert(log[k].path);
  EXPECT_EQ(thumbs, std::set<std::string>({"/qwerty/" + s.standIn.IdentifierOf(Name(0)) + "_0_0_0.jpg",
                                           "/qwerty/" + s.standIn.IdentifierOf(Name(1)) + "_0_0_0.jpg",
                                           "/qwerty/" + s.standIn.IdentifierOf(Name(2)) + "_0_0_0.jpg"}));
  // The thumbnail is the 256 x 96 part at row 16 of the level-0 tile.
  const QImage thumb = s.window->ui.remoteList->item(2)->icon().pixmap(256, 96).toImage();
  ASSERT_EQ(thumb.size(), QSize(256, 96));
  EXPECT_NEAR(qRed(thumb.pixel(100, 0)), 16, 3);
  EXPECT_NEAR(qRed(thumb.pixel(100, 95)), 111, 3);
  EXPECT_NEAR(qBlue(thumb.pixel(100, 50)), 80, 3);
  testsupport::SaveScreenshot(*s.window, "drevolt_remote_list");
}

TEST(Drevolt, WrongFolderNameShortPasswordAndSlowListFail) {
  DrevoltSettings quick;
  quick.listTimeoutMs = 1000;
  Session s("fail", 1, quick);
  struct Case {
    const char* password;
    ScriptedReply fault;
    const char* text;
    size_t requests;
  };
  ScriptedReply slow;
  slow.delayMs = 3000;
  const std::vector<Case> cases = {
      {"qwert", {}, "Please enter the 6-digit password displayed on the remote device!", 0},
      {"asdfgh", {}, "Connection to remote device failed!", 1},
      {"qwerty", slow, "Connection to remote device failed!", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.password);
    s.standIn.SetFault("pano_list.txt", c.fault);
    s.window->ui.password->setText(c.password);
    s.dialogs.shown.clear();
    const size_t before = s.standIn.Server().RequestCount();
    s.Refresh();
    ASSERT_EQ(s.dialogs.shown.size(), 1);
    EXPECT_EQ(s.dialogs.shown[0].kind, "warning");
    EXPECT_EQ(s.dialogs.shown[0].title, "Refresh List");
    EXPECT_EQ(s.dialogs.shown[0].text, c.text);
    EXPECT_EQ(s.standIn.Server().RequestCount() - before, c.requests);
    EXPECT_EQ(s.window->ui.remoteList->count(), 0);
  }
}

TEST(Drevolt, FieldsRefuseWhatCannotBeAnAddressOrAPassword) {
  Session s("fields", 0);
  struct Case {
    QLineEdit* edit;
    QString text;
    bool acceptable;
  };
  const std::vector<Case> cases = {
      {s.window->ui.address[0], "254", true},  {s.window->ui.address[1], "255", false},
      {s.window->ui.address[2], "0", true},    {s.window->ui.password, "abcdef", true},
      {s.window->ui.password, "abc1ef", false}, {s.window->ui.password, "Abcdef", false},
      {s.window->ui.password, "abcdefg", false},
  };
  for (const Case& c : cases) {
    QString text = c.text;
    int pos = 0;
    EXPECT_EQ(c.edit->validator()->validate(text, pos) == QValidator::Acceptable, c.acceptable) << c.text.toStdString();
  }
  // Typed as a person types: the fields take no capitals, digits or 255.
  s.window->ui.password->clear();
  QTest::keyClicks(s.window->ui.password, "aB3cdefgh");
  EXPECT_EQ(s.window->ui.password->text(), "acdefg");
  s.window->ui.address[3]->clear();
  QTest::keyClicks(s.window->ui.address[3], "255");
  EXPECT_EQ(s.window->ui.address[3]->text(), "25");
}

TEST(Drevolt, LocalListShowsTheFoldersPanoramasByName) {
  Session s("local", 0);
  WritePanoramas(s.local, 2);
  fs::rename(s.local + "/" + Name(0), s.local + "/b.PNO");
  fs::rename(s.local + "/" + Name(1), s.local + "/a.pno");
  fs::copy_file(s.local + "/a.pno", s.local + "/c.txt");
  fs::create_directory(s.local + "/d.pno");
  std::ofstream(s.local + "/e.pno") << std::string(2000, 'e');
  ::testing::internal::CaptureStderr();
  s.ChooseLocal();
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(s.window->ui.folderEdit->text(), Q(s.local));
  EXPECT_EQ(Texts(*s.window->ui.localList), QStringList({"a.pno", "b.PNO"}));
  // The damaged panorama left out is named with why; nothing else is.
  EXPECT_EQ(log, std::string(program_invocation_short_name) + ": leaving out " + s.local +
                     "/e.pno: not a panorama file (bad header)\n");
  // A cancelled dialog changes nothing.
  s.dialogs.files.push_back({});
  QTest::mouseClick(s.window->ui.folderButton, Qt::LeftButton);
  EXPECT_EQ(s.window->ui.localList->count(), 2);
}

// Each mode fetches its files; the local list then shows each file once (an
// overwritten one too), and a start with nothing to fetch says so.
TEST(Drevolt, EveryModeFetchesAndWritesItsFiles) {
  struct Case {
    int mode;
    std::vector<int> select;
    std::vector<int> fetched;
    bool allLocal;     // the local folder holds 0, 2 and 3 as well
    std::string says;  // the message after the download; empty for none
  };
  const std::string noneSelected = "Nothing to download: no file of the remote list is selected.";
  const std::string allThere = "Nothing to download: the local folder holds every file already.";
  // Remote 0..3; the local folder already holds another panorama named like 1.
  const std::vector<Case> cases = {
      {0, {}, {0, 2, 3}, false, ""},   {1, {}, {0, 1, 2, 3}, false, ""}, {2, {1, 2}, {2}, false, ""},
      {3, {1, 2}, {1, 2}, false, ""},  {2, {}, {}, false, noneSelected}, {3, {}, {}, false, noneSelected},
      {0, {}, {}, true, allThere},     {2, {0, 3}, {}, true, allThere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Session s("mode" + std::to_string(c.mode) + "-" + std::to_string(c.select.size()) + (c.allLocal ? "-all" : ""), 4);
    if (c.allLocal) WritePanoramas(s.local, 4);
    WritePanoramas(s.local, 1, 7);
    fs::rename(s.local + "/" + Name(7), s.local + "/" + Name(1));
    const std::vector<uint8_t> old = utiltest::ReadBytes(s.local + "/" + Name(1));
    s.Refresh();
    s.ChooseLocal();
    s.window->ui.modeBox->setCurrentIndex(c.mode);
    for (int k : c.select) s.window->ui.remoteList->item(k)->setSelected(true);
    s.Download();
    std::vector<std::string> expected;
    for (int k : c.fetched) expected.push_back(Name(k));
    EXPECT_EQ(FilesAsked(s.standIn.Server()), expected);
    for (int k = 0; k < 4; ++k) {
      const std::vector<uint8_t> local = utiltest::ReadBytes(s.local + "/" + Name(k));
      const bool fetched = std::find(c.fetched.begin(), c.fetched.end(), k) != c.fetched.end();
      if (fetched)
        EXPECT_EQ(local, utiltest::ReadBytes(s.remote + "/" + Name(k))) << k;
      else if (k == 1)
        EXPECT_EQ(local, old);
      else if (c.allLocal)
        EXPECT_EQ(local, utiltest::ReadBytes(s.remote + "/" + Name(k))) << k;
      else
        EXPECT_TRUE(local.empty()) << k;
    }
    QStringList listed = Texts(*s.window->ui.localList);
    std::sort(listed.begin(), listed.end());
    QStringList onDisk;
    for (const std::string& name : Entries(s.local)) onDisk << Q(name);
    EXPECT_EQ(listed, onDisk);
    EXPECT_EQ(s.window->ui.progressBar->value(), c.fetched.empty() ? 0 : 100);
    EXPECT_TRUE(s.window->ui.downloadButton->isEnabled());
    ASSERT_EQ(s.dialogs.shown.size(), c.says.empty() ? 1 : 2);  // the folder dialog, and the message
    if (!c.says.empty()) {
      EXPECT_EQ(s.dialogs.shown[1].kind, "information");
      EXPECT_EQ(s.dialogs.shown[1].text.toStdString(), c.says);
    }
  }
}

// Names holding characters with a meaning in a URL: each is asked for
// escaped, so that it reaches its own file. The files downloaded have the
// mode any new file of the user gets, 0666 less the umask, under each umask.
TEST(Drevolt, NamesAreAskedForEscapedAndTheirFilesGetTheModeOfANewFile) {
  Session s("escaped", 0);
  const struct {
    std::string name, target;
  } files[] = {
      {"2024-05-17_10.%2020.pno", "/qwerty/2024-05-17_10.%252020.pno"},
      {"2024-05-17_10.20.3 .pno", "/qwerty/2024-05-17_10.20.3%20.pno"},
      {"2024-05-17_10.20.3#.pno", "/qwerty/2024-05-17_10.20.3%23.pno"},
      {"2024-05-17_10.20.31.pno", "/qwerty/2024-05-17_10.20.31.pno"},
      {"2024-05-17_10.20.3?.pno", "/qwerty/2024-05-17_10.20.3%3F.pno"},
  };
  QStringList names;
  for (size_t k = 0; k < std::size(files); ++k) {
    ASSERT_TRUE(utiltest::WriteBytes(s.remote + "/" + files[k].name, Panorama(static_cast<int>(k))));
    names << Q(files[k].name);
  }
  s.Refresh();
  ASSERT_EQ(Texts(*s.window->ui.remoteList), names);
  for (const mode_t umaskBits : {022, 002, 077, 007, 0}) {
    SCOPED_TRACE(::testing::Message() << "umask 0" << std::oct << umaskBits);
    struct Umask {
      mode_t old;
      explicit Umask(mode_t bits) : old(umask(bits)) {}
      ~Umask() { umask(old); }
    } mask(umaskBits);
    // A fresh folder each time: every file is new there.
    s.local = utiltest::FreshFolder("escaped-local-" + std::to_string(umaskBits));
    const size_t asked = s.standIn.Server().Log().size();
    s.dialogs.shown.clear();
    s.ChooseLocal();
    s.Download();
    EXPECT_EQ(s.dialogs.shown.size(), 1);  // the folder dialog only
    std::vector<std::string> targets;
    const auto log = s.standIn.Server().Log();
    for (size_t k = asked; k < log.size(); ++k) {
      const std::string& path = log[k].path;
      if (path.size() > 4 && path.compare(path.size() - 4, 4, ".pno") == 0) targets.push_back(log[k].target);
    }
    ASSERT_EQ(targets.size(), std::size(files));
    for (size_t k = 0; k < std::size(files); ++k) {
      SCOPED_TRACE(files[k].name);
      EXPECT_EQ(targets[k], files[k].target);
      const std::string local = s.local + "/" + files[k].name;
      EXPECT_EQ(utiltest::ReadBytes(local), utiltest::ReadBytes(s.remote + "/" + files[k].name));
      EXPECT_EQ(fs::status(local).permissions(), static_cast<fs::perms>(0666 & ~umaskBits));
    }
  }
}

TEST(Drevolt, CancelDuringTheThirdOfFiveLetsItFinishAndStops) {
  // The file in flight may take its time: on a loaded machine its bytes can
  // arrive well after Cancel's usual grace, which would give it up (that
  // grace running out is CancelEndsATricklingFileWithinASecondAndLeavesNoFile).
  DrevoltSettings patient;
  patient.cancelGraceMs = 60000;
  Session s("cancel", 5, patient);
  ScriptedReply hold;
  hold.hold = true;
  s.standIn.SetFault(Name(2), hold);
  s.Refresh();
  s.ChooseLocal();
  // Once the third file is asked for, cancel, then let its answer go.
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (FilesAsked(s.standIn.Server()).size() == 3) {
      watch.stop();
      QTest::mouseClick(s.window->ui.cancelButton, Qt::LeftButton);
      s.standIn.Server().Release();
    }
  });
  watch.start(5);
  s.Download();
  EXPECT_EQ(FilesAsked(s.standIn.Server()), std::vector<std::string>({Name(0), Name(1), Name(2)}));
  for (int k = 0; k < 3; ++k)
    EXPECT_EQ(utiltest::ReadBytes(s.local + "/" + Name(k)), utiltest::ReadBytes(s.remote + "/" + Name(k)));
  EXPECT_FALSE(fs::exists(s.local + "/" + Name(3)));
  EXPECT_EQ(s.window->ui.progressBar->value(), 60);
  EXPECT_EQ(Texts(*s.window->ui.localList), QStringList({Q(Name(0)), Q(Name(1)), Q(Name(2))}));
  EXPECT_EQ(s.window->ui.localList->selectedItems().size(), 3);
}

TEST(Drevolt, ABrokenDownloadLeavesNoPartAndKeepsTheOldFile) {
  DrevoltSettings quick;
  quick.fileSilenceMs = 2000;
  Session s("broken", 3, quick);
  WritePanoramas(s.local, 1, 7);
  fs::rename(s.local + "/" + Name(7), s.local + "/" + Name(1));
  const std::vector<uint8_t> old = utiltest::ReadBytes(s.local + "/" + Name(1));
  ScriptedReply cut;
  cut.closeAfterBytes = 1000;
  s.standIn.SetFault(Name(1), cut);
  s.Refresh();
  s.ChooseLocal();
  s.window->ui.modeBox->setCurrentIndex(1);
  s.dialogs.shown.clear();
  s.Download();
  ASSERT_EQ(s.dialogs.shown.size(), 1);
  EXPECT_EQ(s.dialogs.shown[0].title, "Download pno Files");
  EXPECT_EQ(s.dialogs.shown[0].text, "Connection to remote device failed!");
  EXPECT_EQ(utiltest::ReadBytes(s.local + "/" + Name(1)), old);
  EXPECT_FALSE(fs::exists(s.local + "/" + Name(2)));
  EXPECT_EQ(s.window->ui.progressBar->value(), 33);
  for (const auto& entry : fs::directory_iterator(s.local))
    EXPECT_EQ(entry.path().extension(), ".pno") << entry.path();
  // A silent answer runs out of time the same way.
  ScriptedReply silent;
  silent.noAnswer = true;
  s.standIn.SetFault(Name(1), silent);
  s.dialogs.shown.clear();
  s.Download();
  ASSERT_EQ(s.dialogs.shown.size(), 1);
  EXPECT_EQ(s.dialogs.shown[0].text, "Connection to remote device failed!");
  EXPECT_EQ(utiltest::ReadBytes(s.local + "/" + Name(1)), old);
}

constexpr const char* kOwnRightsProcess = "DREVOLT_OWN_RIGHTS_PROCESS";
constexpr int kOverrideKept = 125;  // the child could not give up the right to write anywhere

// Runs the test named test of this program in a child that writes only
// where a folder's mode lets it (a superuser's right to override the mode
// leaves its bounding set before it starts); its exit status.
int RunWithOwnRights(const std::string& test) {
  testsupport::ChildOptions options;
  options.environment = {{kOwnRightsProcess, "1"}};
  options.unset = {"GTEST_OUTPUT"};  // the report is this run's
  options.prepare = [] { return geteuid() != 0 || prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) == 0; };
  options.prepareFailedCode = kOverrideKept;
  const pid_t child = testsupport::StartChild({"/proc/self/exe", "--gtest_filter=" + test}, options);
  if (child < 0) return -1;
  int status = 0;
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > giveUp) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A local folder it cannot write into: the message names the folder and
// the cause, and nothing else is said on standard error.
TEST(Drevolt, AFolderItCannotWriteIntoIsNamedWithTheCause) {
  if (!getenv(kOwnRightsProcess)) {
    const int status = RunWithOwnRights("Drevolt.AFolderItCannotWriteIntoIsNamedWithTheCause");
    ASSERT_NE(status, kOverrideKept) << "the superuser's right to write anywhere could not be given up";
    EXPECT_EQ(status, 0) << "the child's failures are in the output above";
    return;
  }
  Session s("locked", 1);
  ASSERT_EQ(chmod(s.local.c_str(), 0555), 0);
  s.Refresh();
  s.ChooseLocal();
  s.dialogs.shown.clear();
  ::testing::internal::CaptureStderr();
  s.Download();
  const std::string errors = ::testing::internal::GetCapturedStderr();
  chmod(s.local.c_str(), 0755);
  ASSERT_EQ(s.dialogs.shown.size(), 1);
  EXPECT_EQ(s.dialogs.shown[0].kind, "warning");
  EXPECT_EQ(s.dialogs.shown[0].text.toStdString(), "Local file write failed!\n" + s.local + ": Permission denied");
  EXPECT_EQ(errors, "");
  EXPECT_TRUE(Entries(s.local).empty());
  testsupport::SaveScreenshot(*s.window, "drevolt_locked_folder");
}

// The memory this process holds, in MB: under the address sanitizer the
// heap's live bytes (its resident size also counts the freed blocks it holds
// back), else the resident size.
double ResidentMb() {
#ifdef __SANITIZE_ADDRESS__
  return static_cast<double>(__sanitizer_get_current_allocated_bytes()) / (1 << 20);
#endif
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") {
      double kb = 0;
      status >> kb;
      return kb / 1024;
    }
    std::getline(status, key);
  }
  return 0;
}

// Runs f while sampling the resident memory every few ms: its peak above
// what it was before, in MB.
template <typename F>
double PeakGrowthMb(F f) {
  const double before = ResidentMb();
  double peak = before;
  QTimer sample;
  QObject::connect(&sample, &QTimer::timeout, [&] { peak = std::max(peak, ResidentMb()); });
  sample.start(5);
  f();
  return std::max(peak, ResidentMb()) - before;
}

// A reply changed as change says.
template <typename F>
ScriptedReply Reply(F change) {
  ScriptedReply r;
  change(r);
  return r;
}

double MsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

TEST(Drevolt, CancelEndsATricklingFileWithinASecondAndLeavesNoFile) {
  DrevoltSettings settings;
  settings.fileSilenceMs = 60000;
  Session s("trickle-cancel", 2, settings);
  ScriptedReply trickle;
  trickle.trickleMs = 20;
  s.standIn.SetFault(Name(0), trickle);
  s.Refresh();
  s.ChooseLocal();
  // Cancel once the first file has been asked for a while.
  std::chrono::steady_clock::time_point pressed;
  QTimer press;
  press.setSingleShot(true);
  QObject::connect(&press, &QTimer::timeout, [&] {
    pressed = std::chrono::steady_clock::now();
    QTest::mouseClick(s.window->ui.cancelButton, Qt::LeftButton);
  });
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (FilesAsked(s.standIn.Server()).size() == 1) {
      watch.stop();
      press.start(300);
    }
  });
  watch.start(5);
  s.Download();
  const double ms = MsSince(pressed);
  RecordProperty("cancel_to_end_ms", static_cast<int>(ms));
  EXPECT_LT(ms, 3000);  // a second, and room for a loaded machine
  EXPECT_EQ(FilesAsked(s.standIn.Server()), std::vector<std::string>({Name(0)}));
  EXPECT_TRUE(Entries(s.local).empty());
  EXPECT_EQ(s.dialogs.shown.size(), 1);  // the folder dialog: a cancel is no failure
  EXPECT_EQ(s.window->ui.progressBar->value(), 0);
  EXPECT_TRUE(s.window->ui.downloadButton->isEnabled());
}

// The window's replies alive now: the network's replies are its descendants.
int LiveReplies(const Drevolt& window) { return window.findChildren<QNetworkReply*>().size(); }

// Runs f while counting the window's live replies every millisecond: the most
// seen at once.
template <typename F>
int PeakLiveReplies(const Drevolt& window, F f) {
  int peak = LiveReplies(window);
  QTimer sample;
  QObject::connect(&sample, &QTimer::timeout, [&] { peak = std::max(peak, LiveReplies(window)); });
  sample.start(1);
  f();
  return std::max(peak, LiveReplies(window));
}

TEST(Drevolt, AFileReplyReadsAheadAFewMegabytesWhateverTheFileCap) {
  Session s("read-ahead", 1);  // the shipped cap: 256 MiB a file
  ScriptedReply hold;
  hold.hold = true;
  s.standIn.SetFault(Name(0), hold);
  s.Refresh();
  s.ChooseLocal();
  // Once the file is asked for: what Qt may hold of it unread.
  std::vector<qint64> buffers;
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (FilesAsked(s.standIn.Server()).empty()) return;
    watch.stop();
    for (const QNetworkReply* reply : s.window->findChildren<QNetworkReply*>()) buffers.push_back(reply->readBufferSize());
    s.standIn.Server().Release();
  });
  watch.start(5);
  s.Download();
  ASSERT_EQ(buffers.size(), 1u);
  EXPECT_GT(buffers[0], 0);         // not without end
  EXPECT_LE(buffers[0], 4 << 20);  // and far below the file's cap
  EXPECT_EQ(utiltest::ReadBytes(s.local + "/" + Name(0)), utiltest::ReadBytes(s.remote + "/" + Name(0)));
}

TEST(Drevolt, ARefreshAndADownloadOfManyFilesKeepOnlyTheRepliesOnTheirWay) {
  Session s("live-replies", 0);
  constexpr int kFiles = 16;
  QStringList names;
  for (int k = 0; k < kFiles; ++k) {
    // 2024-05-17_10.21.00.pno ...: three panoramas under many names.
    const std::string name = "2024-05-17_10.21." + std::string(k < 10 ? "0" : "") + std::to_string(k) + ".pno";
    ASSERT_TRUE(utiltest::WriteBytes(s.remote + "/" + name, Panorama(k % 3)));
    names << Q(name);
  }
  const int refreshing = PeakLiveReplies(*s.window, [&] { s.Refresh(); });
  EXPECT_EQ(Texts(*s.window->ui.remoteList), names);
  EXPECT_LE(refreshing, Drevolt::kThumbRequests);
  s.ChooseLocal();
  const int downloading = PeakLiveReplies(*s.window, [&] { s.Download(); });
  EXPECT_EQ(FilesAsked(s.standIn.Server()).size(), static_cast<size_t>(kFiles));
  EXPECT_LE(downloading, 1);
  EXPECT_EQ(LiveReplies(*s.window), 0);
  EXPECT_EQ(s.dialogs.shown.size(), 1);  // the folder dialog only
}

TEST(Drevolt, ADownloadLongerThanTheSilenceLimitArrivesWholeWhileBytesKeepComing) {
  DrevoltSettings settings;
  settings.fileSilenceMs = 1000;
  Session s("steady", 1, settings);
  // All but the last 150 bytes at once, then one byte every 20 ms: 3 s.
  ScriptedReply steady;
  steady.burstBytes = static_cast<long>(Panorama(0).size()) - 150;
  steady.trickleMs = 20;
  s.standIn.SetFault(Name(0), steady);
  s.Refresh();
  s.ChooseLocal();
  const auto start = std::chrono::steady_clock::now();
  s.Download();
  EXPECT_GT(MsSince(start), 2 * settings.fileSilenceMs);
  EXPECT_EQ(s.dialogs.shown.size(), 1);  // the folder dialog only
  EXPECT_EQ(utiltest::ReadBytes(s.local + "/" + Name(0)), utiltest::ReadBytes(s.remote + "/" + Name(0)));
  EXPECT_EQ(s.window->ui.progressBar->value(), 100);
}

TEST(Drevolt, FileRepliesPastTheirBoundsFailInTimeAndLeaveOnlyTheOldFile) {
  DrevoltSettings settings;
  settings.rate = {1024, 1500};
  settings.fileMaxBytes = 4 << 20;
  Session s("file-bounds", 2, settings);
  WritePanoramas(s.local, 1, 7);
  fs::rename(s.local + "/" + Name(7), s.local + "/" + Name(0));
  const std::vector<uint8_t> old = utiltest::ReadBytes(s.local + "/" + Name(0));
  const size_t size = Panorama(0).size();
  s.Refresh();
  s.ChooseLocal();
  s.window->ui.modeBox->setCurrentIndex(1);
  struct Case {
    const char* name;
    ScriptedReply reply;
  };
  const std::vector<Case> cases = {
      {"endless body", Reply([](ScriptedReply& r) {
         r.announcedLength = ScriptedReply::kNoLength;
         r.endless = true;
       })},
      {"announced above the cap", Reply([](ScriptedReply& r) {
         r.announcedLength = 5 << 20;
         r.endless = true;
       })},
      {"trickling below the rate", Reply([](ScriptedReply& r) { r.trickleMs = 5; })},
      // The window slides: 3 MiB at once buy no time for the trickle after them.
      {"a burst, then a trickle", Reply([](ScriptedReply& r) {
         r.body = std::string((3 << 20) + 100000, 'x');
         r.announcedLength = 4 << 20;
         r.burstBytes = 3 << 20;
         r.trickleMs = 5;
       })},
      {"larger than announced", Reply([&](ScriptedReply& r) {
         r.announcedLength = static_cast<long>(size / 2);
         r.endless = true;
       })},
      {"not a panorama", Reply([](ScriptedReply& r) { r.body = std::string(100000, 'x'); })},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.standIn.SetFault(Name(0), c.reply);
    s.dialogs.shown.clear();
    const auto start = std::chrono::steady_clock::now();
    const double grown = PeakGrowthMb([&] { s.Download(); });
    // The slowest bound: a window below the rate after the burst.
    EXPECT_LT(MsSince(start), 2 * 1500 + 3000);
    EXPECT_LT(grown, 100);
    ASSERT_EQ(s.dialogs.shown.size(), 1);
    EXPECT_EQ(s.dialogs.shown[0].title, "Download pno Files");
    EXPECT_EQ(s.dialogs.shown[0].text, "Connection to remote device failed!");
    EXPECT_EQ(Entries(s.local), std::vector<std::string>({Name(0)}));
    EXPECT_EQ(utiltest::ReadBytes(s.local + "/" + Name(0)), old);
    EXPECT_EQ(FilesAsked(s.standIn.Server()).back(), Name(0));
    EXPECT_EQ(s.window->ui.progressBar->value(), 0);
  }
}

TEST(Drevolt, ListAndThumbnailRepliesPastTheirBoundsFailInTime) {
  DrevoltSettings settings;
  settings.listTimeoutMs = 1000;
  Session s("list-bounds", 2, settings);
  const std::string thumb = s.standIn.IdentifierOf(Name(1)) + "_0_0_0.jpg";
  std::vector<uint8_t> wide;
  {
    // A picture wider than any tile.
    std::vector<uint8_t> bgr(2100 * 128 * 3, 77);
    std::vector<uint8_t> yuv(bgrjpeg::YuvBytes(2100, 128, TJSAMP_420));
    wide.resize(bgrjpeg::EncodedBound(2100, 128, TJSAMP_420));
    wide.resize(static_cast<size_t>(
        bgrjpeg::EncodeBgr(bgr.data(), 2100, 128, TJSAMP_420, 50, false, yuv.data(), wide.data(), wide.size())));
  }
  struct Case {
    const char* name;
    std::string path;
    ScriptedReply reply;
    const char* message;  // nullptr: none
    QStringList listed;
  };
  const std::vector<Case> cases = {
      {"endless list", "pano_list.txt", Reply([](ScriptedReply& r) {
         r.announcedLength = ScriptedReply::kNoLength;
         r.endless = true;
       }),
       "Connection to remote device failed!", {}},
      {"list announced above the cap", "pano_list.txt", Reply([](ScriptedReply& r) {
         r.announcedLength = (1 << 20) + 1;
         r.endless = true;
       }),
       "Connection to remote device failed!", {}},
      {"trickling endless list", "pano_list.txt", Reply([](ScriptedReply& r) {
         r.trickleMs = 1;
         r.endless = true;
         r.announcedLength = ScriptedReply::kNoLength;
       }),
       "Connection to remote device failed!", {}},
      {"thumbnail above the cap", thumb, Reply([](ScriptedReply& r) { r.body = std::string((1 << 20) + 1, 'j'); }),
       "Connection to remote device failed!", {Q(Name(0))}},
      {"endless thumbnail", thumb, Reply([](ScriptedReply& r) {
         r.announcedLength = ScriptedReply::kNoLength;
         r.endless = true;
       }),
       "Connection to remote device failed!", {Q(Name(0))}},
      {"thumbnail wider than a tile", thumb,
       Reply([&](ScriptedReply& r) { r.body.assign(wide.begin(), wide.end()); }), nullptr, {Q(Name(0))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.standIn.SetFault("pano_list.txt", ScriptedReply());
    s.standIn.SetFault(thumb, ScriptedReply());
    s.standIn.SetFault(c.path, c.reply);
    s.dialogs.shown.clear();
    const auto start = std::chrono::steady_clock::now();
    const double grown = PeakGrowthMb([&] { s.Refresh(); });
    EXPECT_LT(MsSince(start), 1000 + 5000);
    EXPECT_LT(grown, 100);
    if (c.message) {
      ASSERT_EQ(s.dialogs.shown.size(), 1);
      EXPECT_EQ(s.dialogs.shown[0].title, "Refresh List");
      EXPECT_EQ(s.dialogs.shown[0].text, c.message);
    } else {
      EXPECT_TRUE(s.dialogs.shown.isEmpty()) << s.dialogs.shown[0].text.toStdString();
    }
    EXPECT_EQ(Texts(*s.window->ui.remoteList), c.listed);
  }
}

TEST(Drevolt, ListShowsAtMostTheSetNumberOfPanoramasAndAsksAFewThumbnailsAtATime) {
  const std::string ini = utiltest::FreshFolder("cap-ini") + "/Drevolt.ini";
  std::ofstream(ini) << "[remote]\nmaxListEntries=5\n";
  Session s("cap", 8, DrevoltSettings::Load(Q(ini)));
  ScriptedReply hold;
  hold.hold = true;
  for (int k = 0; k < 8; ++k) s.standIn.SetFault(s.standIn.IdentifierOf(Name(k)) + "_0_0_0.jpg", hold);
  // The thumbnails go out only when released: what was asked for 500 ms
  // after the first is what the refresh has on its way at once.
  size_t atOnce = 0;
  QTimer release, watch;
  release.setSingleShot(true);
  QObject::connect(&release, &QTimer::timeout, [&] {
    atOnce = ThumbnailsAsked(s.standIn.Server());
    s.standIn.Server().Release();
  });
  QObject::connect(&watch, &QTimer::timeout, [&] {
    if (ThumbnailsAsked(s.standIn.Server()) == 0) return;
    watch.stop();
    release.start(500);
  });
  watch.start(5);
  s.Refresh();
  EXPECT_GE(atOnce, 2u);
  EXPECT_LE(atOnce, static_cast<size_t>(Drevolt::kThumbRequests));
  QStringList first;
  for (int k = 0; k < 5; ++k) first << Q(Name(k));
  EXPECT_EQ(Texts(*s.window->ui.remoteList), first);
  EXPECT_EQ(ThumbnailsAsked(s.standIn.Server()), 5u);
  EXPECT_TRUE(s.dialogs.shown.isEmpty());
}

TEST(Drevolt, CancelEndsARefreshWithinASecondAndAbortsItsRequests) {
  struct Case {
    const char* name;
    bool listHeld;  // else the thumbnails from the third on
    int listed;
  };
  for (const Case& c : {Case{"the list on its way", true, 0}, Case{"thumbnails on their way", false, 2}}) {
    SCOPED_TRACE(c.name);
    Session s(std::string("refresh-cancel-") + (c.listHeld ? "list" : "thumbs"), 6);
    ScriptedReply hold;
    hold.hold = true;
    if (c.listHeld) s.standIn.SetFault("pano_list.txt", hold);
    for (int k = 2; k < 6 && !c.listHeld; ++k) s.standIn.SetFault(s.standIn.IdentifierOf(Name(k)) + "_0_0_0.jpg", hold);
    std::chrono::steady_clock::time_point pressed;
    QTimer press, watch;
    press.setSingleShot(true);
    QObject::connect(&press, &QTimer::timeout, [&] {
      pressed = std::chrono::steady_clock::now();
      QTest::mouseClick(s.window->ui.cancelButton, Qt::LeftButton);
    });
    QObject::connect(&watch, &QTimer::timeout, [&] {
      if (c.listHeld ? s.standIn.Server().RequestCount() == 0 : ThumbnailsAsked(s.standIn.Server()) < 3) return;
      watch.stop();
      press.start(200);
    });
    watch.start(5);
    s.Refresh();
    const double ms = MsSince(pressed);
    RecordProperty(c.listHeld ? "list_cancel_to_end_ms" : "thumbnails_cancel_to_end_ms", static_cast<int>(ms));
    EXPECT_LT(ms, 3000);  // a second, and room for a loaded machine
    EXPECT_TRUE(s.dialogs.shown.isEmpty());
    QStringList before;
    for (int k = 0; k < c.listed; ++k) before << Q(Name(k));
    EXPECT_EQ(Texts(*s.window->ui.remoteList), before);
    // The held answers let go find no request waiting: nothing more is
    // asked or listed.
    const size_t sent = s.standIn.Server().RequestCount();
    s.standIn.Server().Release();
    QTest::qWait(300);
    EXPECT_EQ(s.standIn.Server().RequestCount(), sent);
    EXPECT_EQ(Texts(*s.window->ui.remoteList), before);
    // The cancel is spent: the next refresh lists everything.
    s.Refresh();
    EXPECT_EQ(s.window->ui.remoteList->count(), 6);
  }
}

TEST(Drevolt, AFailedDownloadsTemporaryIsGoneBeforeItsMessageAndAnEarlierRunsAreRemoved) {
  Session s("temporaries", 1);
  s.Refresh();
  s.ChooseLocal();
  s.dialogs.watched = s.local;
  std::string noise(100000, '\0');
  std::mt19937 random(7);
  for (char& b : noise) b = static_cast<char>(random());
  const std::string stale = "." + Name(0) + ".aB3dE9";
  // Not a download temporary of this program, or one that a running
  // download holds: all stay.
  const std::vector<std::string> kept = {
      ".notes.txt.aB3dE9", "." + Name(0) + ".aB3dE", "." + Name(0) + ".aB3dE9x", Name(0) + ".aB3dE9",
      "." + Name(0) + ".held01", "." + Name(0) + ".zZ9zZ9"};
  fs::create_directory(s.local + "/" + kept.back());
  for (size_t k = 0; k + 1 < kept.size(); ++k) ASSERT_TRUE(utiltest::WriteBytes(s.local + "/" + kept[k], {1, 2, 3}));
  QFile held(Q(s.local + "/" + kept[4]));
  ASSERT_TRUE(held.open(QIODevice::ReadWrite));
  ASSERT_EQ(flock(held.handle(), LOCK_EX | LOCK_NB), 0);
  std::vector<std::string> expected = kept;
  std::sort(expected.begin(), expected.end());
  struct Case {
    const char* name;
    std::string body;
  };
  for (const Case& c : {Case{"an HTML page", "<!DOCTYPE html><html><body><h1>Not Found</h1></body></html>\n"},
                        Case{"random bytes", noise}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(utiltest::WriteBytes(s.local + "/" + stale, {1, 2, 3}));
    ScriptedReply page;
    page.body = c.body;
    page.contentType = "text/html";
    s.standIn.SetFault(Name(0), page);
    s.dialogs.shown.clear();
    s.dialogs.entriesAtMessage.clear();
    s.Download();
    ASSERT_EQ(s.dialogs.shown.size(), 1);
    EXPECT_EQ(s.dialogs.shown[0].text, "Connection to remote device failed!");
    ASSERT_EQ(s.dialogs.entriesAtMessage.size(), 1u);
    EXPECT_EQ(s.dialogs.entriesAtMessage[0], expected);
    EXPECT_EQ(Entries(s.local), expected);
  }
}

// The window's own process for the closing test: given in this variable as
// "mode|port|local folder|window id file", it shows a window pointed at the
// peer and, as a person would, picks the local folder and refreshes the list
// ("refresh") or also starts a download ("download"), then runs the event
// loop as the program does until its window is closed.
constexpr const char* kWindowProcess = "DREVOLT_WINDOW_PROCESS";

void RunWindowProcess(const QString& description) {
  const QStringList parts = description.split('|');
  ASSERT_EQ(parts.size(), 4);
  Dialogs dialogs;
  dialogs.files.push_back({parts[2]});
  DrevoltSettings settings;
  settings.address = "127.0.0.1";
  settings.port = parts[1].toInt();
  // Long enough that only the closing can end the exchanges in time.
  settings.listTimeoutMs = settings.thumbTimeoutMs = 60000;
  settings.fileSilenceMs = 60000;
  // And a Cancel waited on as long: the closing must not wait for it.
  settings.cancelGraceMs = 60000;
  Drevolt window(nullptr, &dialogs, settings);
  window.ui.password->setText("qwerty");
  window.show();
  QTimer::singleShot(0, [&] {
    QFile id(parts[3]);
    if (id.open(QIODevice::WriteOnly)) id.write(QByteArray::number(static_cast<qulonglong>(window.winId())));
    id.close();
    QTest::mouseClick(window.ui.folderButton, Qt::LeftButton);
    QTest::mouseClick(window.ui.refreshButton, Qt::LeftButton);
    if (parts[0] == "download") QTest::mouseClick(window.ui.downloadButton, Qt::LeftButton);
  });
  EXPECT_EQ(QApplication::exec(), 0);
}

// What a window manager sends when a person closes a window.
bool CloseWindow(uint32_t window) {
  xcb_connection_t* x = xcb_connect(nullptr, nullptr);
  const auto atom = [x](const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    free(reply);
    return a;
  };
  xcb_client_message_event_t event{};
  event.response_type = XCB_CLIENT_MESSAGE;
  event.format = 32;
  event.window = window;
  event.type = atom("WM_PROTOCOLS");
  event.data.data32[0] = atom("WM_DELETE_WINDOW");
  event.data.data32[1] = XCB_CURRENT_TIME;
  // Checked: the server has taken the event before the connection goes.
  xcb_generic_error_t* error = xcb_request_check(
      x, xcb_send_event_checked(x, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event)));
  const bool sent = !xcb_connection_has_error(x) && !error;
  free(error);
  xcb_disconnect(x);
  return sent;
}

TEST(Drevolt, ClosingTheWindowEndsTheProcessWithinASecondAndLeavesNoTemporary) {
  if (const char* description = getenv(kWindowProcess)) return RunWindowProcess(QString::fromLocal8Bit(description));
  for (const std::string mode : {"refresh", "download"}) {
    SCOPED_TRACE(mode);
    const std::string remote = utiltest::FreshFolder("close-" + mode + "-remote"),
                      local = utiltest::FreshFolder("close-" + mode + "-local"),
                      idFile = utiltest::FreshFolder("close-" + mode + "-id") + "/window";
    WritePanoramas(remote, 1);
    utiltest::MiravoStandIn standIn(remote, "qwerty");
    ScriptedReply slow;
    if (mode == "refresh") {
      slow.hold = true;
      standIn.SetFault(standIn.IdentifierOf(Name(0)) + "_0_0_0.jpg", slow);
    } else {
      slow.trickleMs = 20;
      standIn.SetFault(Name(0), slow);
    }
    // The window in a process of its own: this test program again, told so.
    testsupport::ChildOptions options;
    options.unset = {"GTEST_OUTPUT"};  // the report is this run's
    options.environment = {
        {kWindowProcess, mode + "|" + std::to_string(standIn.port()) + "|" + local + "|" + idFile}};
    pid_t child = testsupport::StartChild(
        {"/proc/self/exe", "--gtest_filter=Drevolt.ClosingTheWindowEndsTheProcessWithinASecondAndLeavesNoTemporary"},
        options);
    ASSERT_GT(child, 0);
    struct Reap {
      pid_t& pid;
      ~Reap() {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
          kill(pid, SIGKILL);
          waitpid(pid, nullptr, 0);
        }
      }
    } reap{child};
    // Closed once the slow exchange is under way.
    const auto underWay = [&] {
      return mode == "refresh" ? ThumbnailsAsked(standIn.Server()) > 0 : !FilesAsked(standIn.Server()).empty();
    };
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!underWay() && std::chrono::steady_clock::now() < giveUp && waitpid(child, nullptr, WNOHANG) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(underWay());
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    uint32_t window = 0;
    std::ifstream(idFile) >> window;
    ASSERT_NE(window, 0u);
    const auto closed = std::chrono::steady_clock::now();
    ASSERT_TRUE(CloseWindow(window));
    int status = 0;
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && MsSince(closed) < 10000)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double ms = MsSince(closed);
    RecordProperty(mode + "_close_to_exit_ms", static_cast<int>(ms));
    EXPECT_EQ(ended, child) << "still running after 10 s";
    if (ended == child) child = -1;
    EXPECT_LT(ms, 3000);  // a second, and room for a loaded machine
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(Entries(local).empty());
  }
}

// The real API core behind its listener, over a folder of panoramas.
class ApiHost {
public:
  ApiHost(const std::string& out, const std::string& portFile) {
    const std::string web = utiltest::FreshFolder("api-web");
    pid_ = testsupport::StartChild({buildtree::kApiHost, web, out, portFile, "120"});
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < giveUp) {
      std::ifstream in(portFile);
      if (in >> port >> subDir) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~ApiHost() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port = 0;
  std::string subDir;

private:
  pid_t pid_ = -1;
};

TEST(Drevolt, DownloadsFromTheRealApiCore) {
  const std::string out = utiltest::FreshFolder("api-out"), local = utiltest::FreshFolder("api-local");
  WritePanoramas(out, 3);
  ApiHost host(out, utiltest::FreshFolder("api-port") + "/port");
  ASSERT_GT(host.port, 0);
  testsupport::ScriptedDialogs dialogs;
  DrevoltSettings settings;
  settings.address = "127.0.0.1";
  settings.port = host.port;
  Drevolt window(nullptr, &dialogs, settings);
  window.ui.password->setText(Q(host.subDir));
  QTest::mouseClick(window.ui.refreshButton, Qt::LeftButton);
  ASSERT_EQ(Texts(*window.ui.remoteList), QStringList({Q(Name(0)), Q(Name(1)), Q(Name(2))}));
  const QImage thumb = window.ui.remoteList->item(1)->icon().pixmap(256, 96).toImage();
  EXPECT_NEAR(qRed(thumb.pixel(10, 0)), 16, 3);
  EXPECT_NEAR(qBlue(thumb.pixel(10, 0)), 40, 3);
  dialogs.files.push_back({Q(local)});
  QTest::mouseClick(window.ui.folderButton, Qt::LeftButton);
  QTest::mouseClick(window.ui.downloadButton, Qt::LeftButton);
  EXPECT_TRUE(dialogs.shown.size() == 1);
  for (int k = 0; k < 3; ++k)
    EXPECT_EQ(utiltest::ReadBytes(local + "/" + Name(k)), utiltest::ReadBytes(out + "/" + Name(k))) << k;
}

}  // namespace
