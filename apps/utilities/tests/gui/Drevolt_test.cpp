// The downloader against a stand-in of Miravo's local API on 127.0.0.1 and
// against the real API core: the remote list with thumbnails, the local
// folder's list, the four download modes, cancelling, time limits and
// broken answers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QComboBox>
#include <QIntValidator>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <turbojpeg.h>

#ifdef __SANITIZE_ADDRESS__
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <chrono>
#include <map>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "apps/utilities/BgrJpeg.h"
#include "apps/utilities/Drevolt.h"
#include "apps/utilities/tests/gui/MiravoStandIn.h"
#include "apps/utilities/tests/gui/UtilitiesFixtures.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/gui/ScriptedDialogs.h"
#include "tests/support/BuildTreePaths.h"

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

// A window pointed at the stand-in, with a local folder chosen.
struct Session {
  std::string remote, local;
  utiltest::MiravoStandIn standIn;
  testsupport::ScriptedDialogs dialogs;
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
  // One list request and one thumbnail each: the skipped lines are never asked for.
  const auto log = s.standIn.Server().Log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].path, "/qwerty/pano_list.txt");
  EXPECT_EQ(log[1].path, "/qwerty/" + s.standIn.IdentifierOf(Name(0)) + "_0_0_0.jpg");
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
  s.ChooseLocal();
  EXPECT_EQ(s.window->ui.folderEdit->text(), Q(s.local));
  EXPECT_EQ(Texts(*s.window->ui.localList), QStringList({"a.pno", "b.PNO"}));
  // A cancelled dialog changes nothing.
  s.dialogs.files.push_back({});
  QTest::mouseClick(s.window->ui.folderButton, Qt::LeftButton);
  EXPECT_EQ(s.window->ui.localList->count(), 2);
}

TEST(Drevolt, EveryModeFetchesAndWritesItsFiles) {
  struct Case {
    int mode;
    std::vector<int> select;
    std::vector<int> fetched;
  };
  // Remote 0..3; the local folder already holds another panorama named like 1.
  const std::vector<Case> cases = {
      {0, {}, {0, 2, 3}}, {1, {}, {0, 1, 2, 3}}, {2, {1, 2}, {2}}, {3, {1, 2}, {1, 2}}, {2, {}, {}}, {3, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    Session s("mode" + std::to_string(c.mode) + "-" + std::to_string(c.select.size()), 4);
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
      else
        EXPECT_TRUE(local.empty()) << k;
    }
    EXPECT_EQ(s.window->ui.progressBar->value(), c.fetched.empty() ? 0 : 100);
    EXPECT_TRUE(s.window->ui.downloadButton->isEnabled());
    EXPECT_TRUE(s.dialogs.shown.size() == 1);  // the folder dialog only
  }
}

TEST(Drevolt, CancelDuringTheThirdOfFiveLetsItFinishAndStops) {
  Session s("cancel", 5);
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

// The names in a folder, hidden ones included.
std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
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

// The real API core behind its listener, over a folder of panoramas.
class ApiHost {
public:
  ApiHost(const std::string& out, const std::string& portFile) {
    const std::string web = utiltest::FreshFolder("api-web");
    pid_ = fork();
    if (pid_ == 0) {
      execl(buildtree::kApiHost, buildtree::kApiHost, web.c_str(), out.c_str(), portFile.c_str(), "120",
            static_cast<char*>(nullptr));
      _exit(127);
    }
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
