// Miravo's start-up and window on the test display, from a temporary
// application folder holding its settings file and web folder: the start
// page from the core behind the listener, the language by locale, the
// folder dialog that a "src" request for the local source opens, and the
// output folder that a "path=" line names.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLayout>
#include <QSettings>
#include <QtWebEngineWidgets/QWebEnginePage>
#include <QtWebEngineWidgets/QWebEngineView>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "apps/miravo/MainWindow.h"
#include "apps/miravo/MiravoProgram.h"
#include "apps/miravo/NativeServerCore.h"
#include "apps/shared/ResourceFiles.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/gui/ScriptedDialogs.h"
#include "tests/support/BuildTreePaths.h"
#include "tests/support/PanoTestWriter.h"
#include "tests/support/WebPageFetch.h"

using miravo::NativeServerCore;

namespace {

namespace fs = std::filesystem;

// An application folder with the test page; the camera on a closed loopback port.
std::string MakeAppFolder(const std::string& name, const std::string& iniExtra = std::string()) {
  const std::string app = ::testing::TempDir() + name + "/";
  fs::remove_all(app);
  fs::create_directories(app + "Web");
  fs::copy_file(std::string(buildtree::kTestWebDir) + "/template.html", app + "Web/template.html");
  fs::copy_file(std::string(buildtree::kTestWebDir) + "/bundle.js", app + "Web/bundle.js");
  std::ofstream(app + "Miravo.ini") << iniExtra << "[listener]\nport=0\nhost=127.0.0.1\n"
                                    << "[camera]\nhost=127.0.0.1\ncommandPort=1\nfilePort=1\n";
  return app;
}

QString PageResult(QWebEngineView* view) {
  QString result;
  bool done = false;
  view->page()->runJavaScript(QStringLiteral("document.getElementById('result').textContent"),
                              [&](const QVariant& v) {
                                result = v.toString();
                                done = true;
                              });
  testsupport::WaitUntil([&] { return done; }, 10000);
  return result;
}

TEST(MiravoWindow, ShowsTheStartPageAndAsksForTheCaptureFolder) {
  const std::string app = MakeAppFolder("miravo");
  fs::create_directories(app + "captures");
  {
    MiravoProgram miravo;
    // Taiwan's locale runs in English.
    ASSERT_TRUE(miravo.Start(*qApp, QString::fromStdString(app), QStringLiteral("zh_TW")));
    NativeServerCore* core = NativeServerCore::s_instance;
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(miravo.OutputFolder().toStdString(), app + "Out");
    EXPECT_TRUE(fs::is_directory(app + "Out"));
    EXPECT_GT(miravo.Port(), 0);
    testsupport::PanoTestOptions pano;
    pano.identifier = "aaaaaaaaaaaaaa";
    ASSERT_TRUE(testsupport::WritePanoTestFile(app + "Out/a.pno", pano));

    testsupport::ScriptedDialogs dialogs;
    MainWindow* window = miravo.OpenWindow(&dialogs);
    EXPECT_EQ(window->objectName(), QStringLiteral("MainWindow"));
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Torvan Miravo"));
    EXPECT_FALSE(window->windowIcon().pixmap(24, 24).isNull());
    EXPECT_EQ(window->minimumSize(), QSize(1920, 1000));
    ASSERT_NE(window->findChild<QWidget*>(QStringLiteral("centralWidget")), nullptr);
    ASSERT_NE(window->findChild<QLayout*>(QStringLiteral("horizontalLayout")), nullptr);
    QWebEngineView* view = window->findChild<QWebEngineView*>(QStringLiteral("webEngine"));
    ASSERT_EQ(view, window->WebView());
    bool loaded = false;
    QObject::connect(view, &QWebEngineView::loadFinished, [&](bool ok) { loaded = ok; });
    window->show();
    EXPECT_EQ(view->url().toString().toStdString(),
              "http://127.0.0.1:" + std::to_string(miravo.Port()) + "/" + core->SubDir() + "/local_.html");
    ASSERT_TRUE(testsupport::WaitUntil([&] { return loaded; }, 60000));

    QString attributes;
    bool read = false;
    view->page()->runJavaScript(QStringLiteral("(function(){const e=document.getElementById('torvan');"
                                               "return ['torvan_mode','torvan_account','torvan_local','lang']"
                                               ".map(n=>e.getAttribute(n)).join('|');})()"),
                                [&](const QVariant& v) {
                                  attributes = v.toString();
                                  read = true;
                                });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return read; }, 10000));
    EXPECT_EQ(attributes.toStdString(), "5||" + core->SubDir() + ";" + api::GetNativeIP() + "|en");
    QString result;
    testsupport::WaitUntil([&] { return (result = PageResult(view)).contains(QStringLiteral("panoramas=")); }, 60000);
    EXPECT_NE(result.indexOf(QStringLiteral(" panoramas=1 ok=11 wrong=0 failed=0")), -1) << result.toStdString();
    testsupport::WaitUntil([] { return false; }, 500);
    const QString shot = testsupport::SaveScreenshot(*window, QStringLiteral("miravo_window"));
    EXPECT_EQ(shot.isEmpty(), testsupport::ScreenshotDir().isEmpty());

    // Cancelled: the flag goes down and no folder changes.
    view->page()->runJavaScript(QStringLiteral("fetch('1.src')"));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return dialogs.shown.size() == 1 && !core->FolderRequested(); }, 10000));
    EXPECT_EQ(dialogs.shown[0].kind, QStringLiteral("files"));
    EXPECT_EQ(dialogs.shown[0].title, QStringLiteral("Select ori File Directory"));
    EXPECT_EQ(core->CaptureFolder(), "");
    EXPECT_EQ(core->FileLink().CaptureFolder(), "");

    // A folder chosen: the capture folder of the core and of its file link.
    dialogs.files.push_back({QString::fromStdString(app + "captures")});
    view->page()->runJavaScript(QStringLiteral("fetch('1.src')"));
    ASSERT_TRUE(testsupport::WaitUntil([&] { return dialogs.shown.size() == 2 && !core->FolderRequested(); }, 10000));
    EXPECT_EQ(core->CaptureFolder(), app + "captures/");
    EXPECT_EQ(core->FileLink().CaptureFolder(), app + "captures/");
    EXPECT_EQ(dialogs.shown.size(), 2);  // no second dialog for one request
    window->close();
  }
  NativeServerCore::DestroyInstance();
}

TEST(MiravoStartUp, MainlandChinaLocaleGivesTheChineseStartPage) {
  const std::string app = MakeAppFolder("miravo_zh");
  fs::copy_file(std::string(buildtree::kProgramDir) + "/miravo_zh.qm", app + "miravo_zh.qm");
  {
    MiravoProgram miravo;
    ASSERT_TRUE(miravo.Start(*qApp, QString::fromStdString(app), QStringLiteral("zh_CN")));
    NativeServerCore* core = NativeServerCore::s_instance;
    ASSERT_NE(core, nullptr);
    int length = 0, status = 200;
    char contentType[256] = "";
    unsigned char* body =
        core->GetResponse(&length, &status, contentType, ("/" + core->SubDir() + "/local_.html").c_str());
    ASSERT_NE(body, nullptr);
    const std::string page(reinterpret_cast<const char*>(body), static_cast<size_t>(length));
    NativeServerCore::ReleaseResponse(body);
    EXPECT_EQ(status, 200);
    EXPECT_NE(page.find("torvan_mode=\"5\""), std::string::npos) << page;
    EXPECT_NE(page.find("lang=\"ch\""), std::string::npos) << page;
    // The shipped Chinese translation beside the program is installed.
    EXPECT_EQ(QCoreApplication::translate("MainWindow", "Select ori File Directory"),
              QString::fromUtf8("\xe9\x80\x89\xe6\x8b\xa9ori\xe6\x96\x87\xe4\xbb\xb6\xe7\x9b\xae\xe5\xbd\x95"));
  }
  NativeServerCore::DestroyInstance();
}

TEST(MiravoStartUp, PathLineOfTheSettingsFile) {
  const std::string base = ::testing::TempDir() + "miravo_path/";
  fs::remove_all(base);
  fs::create_directories(base + "out/deep");
  std::string windows = base + "out/deep";
  for (char& c : windows)
    if (c == '/') c = '\\';
  const QByteArray fallback("fallback");
  const struct {
    std::string text, expected;
  } rows[] = {
      {"[listener]\r\npath=" + windows + "\r\nport=1\r\n", base + "out/deep"},  // backslashes, CR LF
      {"path=/\n", "fallback"},                                                 // one character before LF
      {"path=/\r\n", "/"},                                                      // one character before CR LF
      {"path=" + base + "missing\r\n", "fallback"},                             // no such folder
      {"path=" + base + "out", base + "out"},                                   // at the end of the text
      {"path=" + base + "missing\npath=" + base + "out\n", "fallback"},         // only the first counts
      {"port=1\n", "fallback"},
  };
  for (const auto& row : rows)
    EXPECT_EQ(OutputFolderFromSettingsText(QByteArray::fromStdString(row.text), fallback).toStdString(), row.expected)
        << row.text;

  // A "path=" naming an existing folder is the output folder; otherwise the
  // default, created when missing.
  const std::string app = MakeAppFolder("miravo_pathapp", "path=" + windows + "\r\n");
  {
    MiravoProgram miravo;
    ASSERT_TRUE(miravo.Start(*qApp, QString::fromStdString(app), QStringLiteral("en_US")));
    EXPECT_EQ(miravo.OutputFolder().toStdString(), base + "out/deep");
    EXPECT_FALSE(fs::exists(app + "Out"));
  }
  NativeServerCore::DestroyInstance();
}

TEST(MiravoStartUp, ShippedSettingsFileWithTheUsersPathLine) {
  // The settings file as Miravo ships it, on the test's loopback port, with
  // the user's own "path=" line at its end.
  std::ifstream shippedFile(std::string(buildtree::kProgramDir) + "/Miravo.ini", std::ios::binary);
  std::string shipped((std::istreambuf_iterator<char>(shippedFile)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(shipped.empty());
  const size_t port = shipped.find("port=8081");
  ASSERT_NE(port, std::string::npos) << shipped;
  shipped.replace(port, 9, "host=127.0.0.1\nport=0");
  const std::string folder = ::testing::TempDir() + "miravo_user_panoramas";
  fs::remove_all(folder);
  fs::create_directories(folder);
  testsupport::PanoTestOptions o;
  o.identifier = "dddddddddddddd";
  o.markerTiles = true;
  ASSERT_TRUE(testsupport::WritePanoTestFile(folder + "/mine.pno", o));
  const std::string app = MakeAppFolder("miravo_shipped");
  std::ofstream(app + "Miravo.ini", std::ios::binary | std::ios::trunc) << shipped << "path=" << folder << "\r\n";
  {
    MiravoProgram miravo;
    ASSERT_TRUE(miravo.Start(*qApp, QString::fromStdString(app), QStringLiteral("en_US")));
    EXPECT_EQ(miravo.OutputFolder().toStdString(), folder);
    NativeServerCore* core = NativeServerCore::s_instance;
    ASSERT_NE(core, nullptr);
    const std::string path = "/" + core->SubDir() + "/pano_list.txt";
    int length = 0, status = 200;
    char type[256] = {};
    unsigned char* body = core->GetResponse(&length, &status, type, path.c_str());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(body), static_cast<size_t>(length)),
              "dddddddddddddd mine.pno\r\n");
    NativeServerCore::ReleaseResponse(body);
  }
  NativeServerCore::DestroyInstance();
}

// What Miravo cannot use at start is named on standard error: a "path="
// folder that does not exist, an output folder that cannot be made, and a
// settings file that cannot be written when the page saves the settings.
// The output folder's problems are shown in its window too, in one warning
// over it.
TEST(MiravoStartUp, FoldersAndFilesItCannotUseAreNamedWithTheCause) {
  const struct {
    std::string text, named;
  } rows[] = {
      {"path=/no/such/folder\r\nport=1\r\n", "/no/such/folder"},
      {"[listener]\npath=/no/such\n", "/no/such"},
      {"path=/\n", "/"},
      {"path=", "(empty)"},
      {"path=/\r\n", ""},
      {"port=1\n", ""},
  };
  for (const auto& row : rows)
    EXPECT_EQ(UnusedOutputFolderLine(QByteArray::fromStdString(row.text)).toStdString(), row.named) << row.text;

  const std::string missing = ::testing::TempDir() + "miravo_no_such_folder";
  fs::remove_all(missing);
  const std::string app = MakeAppFolder("miravo_unusable", "path=" + missing + "\r\n");
  // "Out" is a file: the output folder cannot be made; a folder under the
  // camera settings file's name cannot be written as one.
  std::ofstream(app + "Out") << "x";
  fs::create_directories(app + "Settings.ini");
  {
    MiravoProgram miravo;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(miravo.Start(*qApp, QString::fromStdString(app), QStringLiteral("en_US")));
    NativeServerCore* core = NativeServerCore::s_instance;
    ASSERT_NE(core, nullptr);
    int length = 0, status = 200;
    char type[256] = {};
    unsigned char* body = core->GetResponse(&length, &status, type, ("/" + core->SubDir() + "/save_mutemode-1.ini").c_str());
    const std::string reply(reinterpret_cast<const char*>(body), static_cast<size_t>(length));
    NativeServerCore::ReleaseResponse(body);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, 404);
    EXPECT_EQ(reply, "File not found");
    for (const std::string& line :
         {"Miravo: the output folder \"" + missing + "\" that \"path=\" names in " + app +
              "Miravo.ini is no existing folder: " + app + "Out is used\n",
          "Miravo: cannot make the output folder " + app + "Out: Not a directory; no panorama can be stitched there\n",
          "Miravo: cannot write the settings file " + app + "Settings.ini: Is a directory\n"})
      EXPECT_NE(log.find(line), std::string::npos) << line << log;

    testsupport::ScriptedDialogs dialogs;
    MainWindow* window = miravo.OpenWindow(&dialogs);
    window->resize(1920, 1000);
    window->show();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return !dialogs.shown.empty(); }, 10000));
    testsupport::WaitUntil([] { return false; }, 300);
    ASSERT_EQ(dialogs.shown.size(), 1);
    EXPECT_EQ(dialogs.shown[0].kind, QStringLiteral("warning"));
    EXPECT_EQ(dialogs.shown[0].title, QStringLiteral("Miravo"));
    EXPECT_EQ(dialogs.shown[0].text.toStdString(),
              "The output folder \"" + missing + "\" that \"path=\" names in " + app +
                  "Miravo.ini is no existing folder: " + app + "Out is used.\n\nCannot make the output folder " + app +
                  "Out: Not a directory; no panorama can be stitched there.");
    window->close();
  }
  NativeServerCore::DestroyInstance();
}

// A second Miravo whose port another program holds: the window says so, with
// the port and the system's cause, in place of a blank page.
TEST(MiravoWindow, ShowsWhyItCannotListenOnATakenPort) {
  const testsupport::TakenLoopbackPort taken;
  const int port = taken.port();
  ASSERT_GT(port, 0);
  const std::string app = MakeAppFolder("miravo_taken");
  std::ofstream(app + "Miravo.ini", std::ios::trunc) << "[listener]\nhost=127.0.0.1\nport=" << port
                                                    << "\n[camera]\nhost=127.0.0.1\ncommandPort=1\nfilePort=1\n";
  {
    MiravoProgram miravo;
    ASSERT_TRUE(miravo.Start(*qApp, QString::fromStdString(app), QStringLiteral("en_US")));
    testsupport::ScriptedDialogs dialogs;
    MainWindow* window = miravo.OpenWindow(&dialogs);
    QWebEngineView* view = window->WebView();
    bool loaded = false;
    QObject::connect(view, &QWebEngineView::loadFinished, [&](bool ok) { loaded = ok; });
    window->resize(1920, 1000);
    window->show();
    ASSERT_TRUE(testsupport::WaitUntil([&] { return loaded; }, 60000));
    QString shown;
    bool read = false;
    view->page()->runJavaScript(QStringLiteral("document.body.innerText"), [&](const QVariant& v) {
      shown = v.toString();
      read = true;
    });
    ASSERT_TRUE(testsupport::WaitUntil([&] { return read; }, 10000));
    EXPECT_NE(shown.indexOf(QStringLiteral("Miravo cannot listen on port %1: bind: Address already in use").arg(port)),
              -1)
        << shown.toStdString();
    EXPECT_NE(shown.indexOf(QString::fromStdString(app + "Miravo.ini")), -1) << shown.toStdString();
    testsupport::WaitUntil([] { return false; }, 500);
    const QString shot = testsupport::SaveScreenshot(*window, QStringLiteral("miravo_port_taken"));
    EXPECT_EQ(shot.isEmpty(), testsupport::ScreenshotDir().isEmpty());
    window->close();
  }
  NativeServerCore::DestroyInstance();
}

// The settings file as Miravo ships it leaves the command bound at 0: each
// command then ends within the default 10 s (the README's). The same for a
// 0 written out; a bound of the user's own stands.
TEST(MiravoStartUp, TheShippedSettingsBoundEachCommandToTenSeconds) {
  const std::string app = MakeAppFolder("miravo_command_bound");
  const struct {
    const char* name;
    int commandMs;  // written into the shipped file; -1: nothing
    int boundMs;    // the command link's whole-exchange bound
  } cases[] = {
      {"the shipped file", -1, 10000},
      {"commandMs=0 written out", 0, 10000},
      {"a bound of the user's own", 7000, 7000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string ini = app + "shipped.ini";
    fs::copy_file(std::string(buildtree::kProgramDir) + "/Miravo.ini", ini, fs::copy_options::overwrite_existing);
    QSettings settings(QString::fromStdString(ini), QSettings::IniFormat);
    if (c.commandMs >= 0) {
      settings.setValue("camera/commandMs", c.commandMs);
      settings.sync();
    }
    EXPECT_EQ(CommandLinkTimeouts(CameraLinkFromSettings(settings).timeouts).exchangeMs, c.boundMs);
  }
}

TEST(MiravoStartUp, CameraAddressFromTheSettings) {
  const std::string app = MakeAppFolder("miravo_camera");
  QSettings settings(QString::fromStdString(app + "Miravo.ini"), QSettings::IniFormat);
  const CameraLinkSettings link = CameraLinkFromSettings(settings);
  EXPECT_EQ(link.CommandAddress(), "127.0.0.1:1");
  EXPECT_EQ(link.FileAddress(), "127.0.0.1:1");
  QSettings empty(QString::fromStdString(app + "none.ini"), QSettings::IniFormat);
  const CameraLinkSettings defaults = CameraLinkFromSettings(empty);
  EXPECT_EQ(defaults.CommandAddress(), CameraLinkSettings().CommandAddress());
  EXPECT_EQ(defaults.FileAddress(), CameraLinkSettings().FileAddress());
  EXPECT_EQ(defaults.timeouts.rate.minBytes, RateFloor().minBytes);
  EXPECT_EQ(defaults.timeouts.rate.windowMs, RateFloor().windowMs);
  EXPECT_EQ(defaults.timeouts.exchangeMs, 0);
  // The rate floor and the command bound beside the address.
  QSettings limits(QString::fromStdString(app + "limits.ini"), QSettings::IniFormat);
  limits.setValue("camera/rateMinBytes", 2048);
  limits.setValue("camera/rateWindowMs", 4000);
  limits.setValue("camera/commandMs", 7000);
  const CameraLinkTimeouts set = CameraLinkFromSettings(limits).timeouts;
  EXPECT_EQ(set.rate.minBytes, 2048);
  EXPECT_EQ(set.rate.windowMs, 4000);
  EXPECT_EQ(set.exchangeMs, 7000);
}

}  // namespace
