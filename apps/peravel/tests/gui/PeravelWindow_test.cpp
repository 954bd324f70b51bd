// Peravel's start-up and window on the test display, from a temporary
// application folder holding its settings file and web folder: the page in
// the window reads the folder of the file named on the command line, and
// the folder dialog that a "src" request opens either keeps the folder or
// loads the page again over the new one.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QFileDialog>
#include <QHostAddress>
#include <QLocale>
#include <QSettings>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtWebEngineWidgets/QWebEnginePage>
#include <QtWebEngineWidgets/QWebEngineView>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "apps/peravel/MainWindow.h"
#include "apps/peravel/NativeServerCore.h"
#include "apps/peravel/PeravelProgram.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/support/BuildTreePaths.h"
#include "tests/support/PanoTestWriter.h"
#include "tests/support/WebPageFetch.h"

using peravel::NativeServerCore;

namespace {

namespace fs = std::filesystem;

// The tests run under a Chinese locale other than "zh_CN" (Taiwan's), set
// before the application object reads it: Peravel is in English there.
const bool kTaiwaneseLocale = setenv("LC_ALL", "zh_TW.UTF-8", 1) == 0;

// A listening TCP socket of 127.0.0.1, as IPv4 or as an IPv6 socket with the
// IPv4-mapped address (listed in the IPv6 table); its port, or 0.
class LoopbackListener {
public:
  explicit LoopbackListener(bool ipv6) {
    fd_ = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    sockaddr_storage address{};
    socklen_t length = 0;
    if (ipv6) {
      int off = 0;
      setsockopt(fd_, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
      sockaddr_in6* a = reinterpret_cast<sockaddr_in6*>(&address);
      a->sin6_family = AF_INET6;
      inet_pton(AF_INET6, "::ffff:127.0.0.1", &a->sin6_addr);
      length = sizeof *a;
    } else {
      sockaddr_in* a = reinterpret_cast<sockaddr_in*>(&address);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof *a;
    }
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 1) != 0) return;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
    port_ = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                       : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  }
  ~LoopbackListener() { Close(); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  int Port() const { return port_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

private:
  int fd_ = -1;
  int port_ = 0;
};

void WritePano(const std::string& path, const std::string& id) {
  testsupport::PanoTestOptions o;
  o.identifier = id;
  ASSERT_TRUE(testsupport::WritePanoTestFile(path, o));
}

// The text the test page's script writes when it is done.
QString PageResult(QWebEngineView* view) {
  QString result;
  bool done = false;
  view->page()->runJavaScript(QStringLiteral("document.getElementById('result') ? "
                                             "document.getElementById('result').textContent : ''"),
                              [&](const QVariant& v) {
                                result = v.toString();
                                done = true;
                              });
  testsupport::WaitUntil([&] { return done; }, 10000);
  return result;
}

QString WaitForResult(QWebEngineView* view, int timeoutMs) {
  QString result;
  testsupport::WaitUntil(
      [&] {
        result = PageResult(view);
        return result.contains(QStringLiteral("panoramas="));
      },
      timeoutMs);
  return result;
}

// Answers the next folder dialog: rejects it, or chooses folder. The flag
// goes up once the dialog has been answered (inside the dialog's own event
// loop, so the request flag may rise and fall within one wait).
std::shared_ptr<bool> AnswerFolderDialog(const QString& folder) {
  auto answered = std::make_shared<bool>(false);
  QTimer* poll = new QTimer;
  QObject::connect(poll, &QTimer::timeout, [poll, folder, answered] {
    QFileDialog* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
    if (!dialog) return;
    if (folder.isEmpty()) {
      dialog->reject();
    } else {
      // With nothing typed or selected, a folder dialog answers the folder it shows.
      dialog->setDirectory(folder);
      QMetaObject::invokeMethod(dialog, "accept");
    }
    *answered = true;
    poll->stop();
    poll->deleteLater();
  });
  poll->start(50);
  return answered;
}

TEST(PeravelWindow, ServesTheFolderOfTheNamedFileAndChangesFolderOnRequest) {
  const std::string app = ::testing::TempDir() + "peravel/";
  fs::remove_all(app);
  fs::create_directories(app + "Web");
  fs::create_directories(app + "Out");
  fs::create_directories(app + "shown");
  fs::create_directories(app + "next");
  fs::copy_file(std::string(buildtree::kTestWebDir) + "/template.html", app + "Web/template.html");
  fs::copy_file(std::string(buildtree::kTestWebDir) + "/bundle.js", app + "Web/bundle.js");
  // The configured port is in use: the listener takes the next one not in use.
  QTcpServer taken;
  ASSERT_TRUE(taken.listen(QHostAddress::LocalHost, 0));
  std::ofstream(app + "Peravel.ini") << "[listener]\nport=" << taken.serverPort() << "\n";
  WritePano(app + "Out/default.pno", "dddddddddddddd");
  WritePano(app + "shown/a.pno", "bbbbbbbbbbbbbb");
  WritePano(app + "shown/b.pno", "cccccccccccccc");
  WritePano(app + "next/c.pno", "eeeeeeeeeeeeee");

  // The file argument as a Windows shell would pass it.
  std::string argument = app + "shown/b.pno";
  for (char& c : argument)
    if (c == '/') c = '\\';
  char program[] = "Peravel";
  char* argv[] = {program, &argument[0], nullptr};
  PeravelProgram peravel;
  ASSERT_TRUE(peravel.Start(*qApp, QString::fromStdString(app), 2, argv));
  NativeServerCore* core = NativeServerCore::s_instance;
  ASSERT_NE(core, nullptr);
  EXPECT_EQ(core->PanoFolder(), app + "shown/");

  MainWindow* window = peravel.OpenWindow();
  EXPECT_EQ(window->windowTitle(), QStringLiteral("Torvan Peravel"));
  EXPECT_FALSE(window->windowIcon().pixmap(24, 24).isNull());
  window->resize(1100, 700);
  window->show();
  QWebEngineView* view = window->WebView();
  int loads = 0;
  QObject::connect(view, &QWebEngineView::loadStarted, [&] { ++loads; });
  const QString first = WaitForResult(view, 60000);
  EXPECT_GT(peravel.Port(), taken.serverPort());
  // The settings file keeps the port found, and the listener's loopback host.
  const std::string ini = testsupport::ReadWholeFile(app + "Peravel.ini");
  EXPECT_NE(ini.find("port=" + std::to_string(peravel.Port())), std::string::npos) << ini;
  EXPECT_NE(ini.find("host=127.0.0.1"), std::string::npos) << ini;
  ASSERT_TRUE(kTaiwaneseLocale);
  ASSERT_EQ(QLocale::system().name().toStdString(), "zh_TW");
  EXPECT_TRUE(first.startsWith(QStringLiteral("torvan_mode=4 torvan_id= torvan_account= torvan_local= lang=en ")))
      << first.toStdString();
  EXPECT_TRUE(first.endsWith(QStringLiteral(" panoramas=2 ok=22 wrong=0 failed=0 sel=1"))) << first.toStdString();
  // The view paints a moment after the script is done.
  testsupport::WaitUntil([] { return false; }, 500);
  testsupport::SaveScreenshot(*window, QStringLiteral("peravel_window"));
  const int loadsBefore = loads;

  // Cancelled: the flag goes down, the folder stays, the page is not loaded again.
  const auto cancelled = AnswerFolderDialog(QString());
  view->page()->runJavaScript(QStringLiteral("fetch('folder.src')"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return *cancelled; }, 10000));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !core->FolderRequested(); }, 10000));
  testsupport::WaitUntil([] { return false; }, 500);
  EXPECT_EQ(core->PanoFolder(), app + "shown/");
  EXPECT_EQ(loads, loadsBefore);

  // A folder chosen: the page is loaded again and lists it.
  const auto chosen = AnswerFolderDialog(QString::fromStdString(app + "next"));
  view->page()->runJavaScript(QStringLiteral("document.getElementById('result').textContent = 'waiting';"
                                             "fetch('folder.src')"));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return *chosen && loads > loadsBefore; }, 20000));
  EXPECT_EQ(core->PanoFolder(), app + "next/");
  const QString second = WaitForResult(view, 60000);
  EXPECT_TRUE(second.endsWith(QStringLiteral(" panoramas=1 ok=11 wrong=0 failed=0 sel=none"))) << second.toStdString();
  testsupport::WaitUntil([] { return false; }, 500);
  testsupport::SaveScreenshot(*window, QStringLiteral("peravel_window_next_folder"));
  window->close();
  NativeServerCore::DestroyInstance();
}

TEST(PeravelStartUp, FoldersFromTheApplicationFolderAndTheCommandLine) {
  const std::string app = ::testing::TempDir() + "peravel_paths/";
  fs::remove_all(app);
  fs::create_directories(app);
  char program[] = "Peravel";
  char bare[] = "tour.roa";
  char windows[] = "C:\\tours\\a.roa";
  char* none[] = {program, nullptr};
  char* noSlash[] = {program, bare, nullptr};
  char* backslashed[] = {program, windows, nullptr};
  const QString folder = QString::fromStdString(app);
  PeravelPaths p = PeravelPathsFor(folder, 1, none);
  EXPECT_EQ(p.settingsFile.toStdString(), app + "Peravel.ini");
  EXPECT_EQ(p.webFolder.toStdString(), app + "Web");
  EXPECT_EQ(p.panoFolder.toStdString(), app);  // no "Out" folder
  EXPECT_TRUE(p.openFile.isEmpty());
  fs::create_directories(app + "Out");
  p = PeravelPathsFor(folder, 2, noSlash);
  EXPECT_EQ(p.panoFolder.toStdString(), app + "Out");
  EXPECT_EQ(p.openFile.toStdString(), "tour.roa");
  p = PeravelPathsFor(folder, 2, backslashed);
  EXPECT_EQ(p.panoFolder.toStdString(), "C:/tours");
  EXPECT_EQ(p.openFile.toStdString(), "C:/tours/a.roa");
}

// A file named on the command line that cannot be shown is named with why.
TEST(PeravelStartUp, AnOpenFileThatCannotBeShownSaysWhy) {
  const std::string folder = ::testing::TempDir() + "peravel-openfile/";
  fs::remove_all(folder);
  fs::create_directories(folder + "dir.pno");
  for (const char* name : {"a.pno", "a.roa", "a.PNO", "a.jpg"}) std::ofstream(folder + name) << "x";
  const struct {
    std::string file, why;
  } rows[] = {
      {folder + "missing.pno", "No such file or directory"},
      {folder + "file.pno/under.pno", "No such file or directory"},
      {folder + "a.pno/under.pno", "Not a directory"},
      {folder + "dir.pno", "not a regular file"},
      {folder + "a.PNO", "not a panorama (.pno) or tour (.roa) file by its name"},
      {folder + "a.jpg", "not a panorama (.pno) or tour (.roa) file by its name"},
      {folder + "a.pno", ""},
      {folder + "a.roa", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(OpenFileProblem(QByteArray::fromStdString(row.file)), row.why) << row.file;
}

// A port in use in the IPv4 table or only in the IPv6 one is skipped.
TEST(PeravelStartUp, WithoutAPortSetTheWindowGetsThePortBound) {
  // No settings file beside the program: the listener takes a free port,
  // and that one, not 0, is the port of the window's page.
  const std::string app = ::testing::TempDir() + "peravel-noport/";
  fs::remove_all(app);
  fs::create_directories(app + "Web");
  char program[] = "Peravel";
  char* argv[] = {program, nullptr};
  PeravelProgram peravel;
  ASSERT_TRUE(peravel.Start(*qApp, QString::fromStdString(app), 1, argv));
  ASSERT_GT(peravel.Port(), 0);
  QTcpSocket probe;
  probe.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(peravel.Port()));
  EXPECT_TRUE(probe.waitForConnected(5000));
  probe.abort();
  NativeServerCore::DestroyInstance();
}

// A port that no socket listens on but a connection holds (a client's own
// port) is found free and then cannot be bound: Peravel searches on past it
// and listens on the next one, which its settings file keeps. It says which
// port it took, and no failed bind of the search.
TEST(PeravelStartUp, APortFoundFreeButNotBoundableMakesTheSearchGoOn) {
  QTcpServer server;
  ASSERT_TRUE(server.listen(QHostAddress::LocalHost, 0));
  QTcpSocket client;
  client.connectToHost(QHostAddress::LocalHost, server.serverPort());
  ASSERT_TRUE(client.waitForConnected(5000));
  const int held = client.localPort();
  ASSERT_EQ(FirstUntakenPort(held), held) << "a connection's port is not taken as listened on";
  const std::string app = ::testing::TempDir() + "peravel-heldport/";
  fs::remove_all(app);
  fs::create_directories(app + "Web");
  std::ofstream(app + "Peravel.ini") << "[listener]\nport=" << held << "\n";
  char program[] = "Peravel";
  char* argv[] = {program, nullptr};
  PeravelProgram peravel;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(peravel.Start(*qApp, QString::fromStdString(app), 1, argv));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_GT(peravel.Port(), held);
  EXPECT_EQ(said, "Peravel: port " + std::to_string(held) + " is taken; it listens on 127.0.0.1 port " +
                      std::to_string(peravel.Port()) + ", which " + app + "Peravel.ini now names\n");
  QTcpSocket probe;
  probe.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(peravel.Port()));
  EXPECT_TRUE(probe.waitForConnected(5000));
  probe.abort();
  const std::string ini = testsupport::ReadWholeFile(app + "Peravel.ini");
  EXPECT_NE(ini.find("port=" + std::to_string(peravel.Port())), std::string::npos) << ini;
  NativeServerCore::DestroyInstance();
}

// The configured port in use: Peravel steps on past every taken port and past
// the ports the other programs of the suite are shipped with (PanoServe's
// 8083 above Peravel's own 8082), listens on the port it found and keeps it
// in its settings file.
TEST(PeravelStartUp, APortInUseMakesPeravelTakeTheNextFreePortThatNoOtherProgramExpects) {
  struct Case {
    const char* name;
    int configured;         // 0: the first of two consecutive free ports
    bool secondTaken;       // the port after the configured one taken too
    int mustBeAbove;        // the port found lies above it (0: the configured port + 1)
  };
  const Case cases[] = {
      {"the shipped 8082 taken", 8082, false, 8083},
      {"two consecutive ports taken", 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The ports held for the case: a listener of this test, or of another
    // program of this computer (a taken port is all the case needs).
    std::vector<std::unique_ptr<QTcpServer>> held;
    int configured = c.configured;
    for (int attempt = 0; attempt < 20 && held.empty(); ++attempt) {
      auto first = std::make_unique<QTcpServer>();
      if (configured == 0) {
        if (!first->listen(QHostAddress::LocalHost, 0)) continue;
        auto second = std::make_unique<QTcpServer>();
        if (first->serverPort() >= 65534 || !second->listen(QHostAddress::LocalHost, first->serverPort() + 1)) continue;
        configured = first->serverPort();
        held.push_back(std::move(first));
        held.push_back(std::move(second));
      } else {
        first->listen(QHostAddress::LocalHost, static_cast<quint16>(configured));
        held.push_back(std::move(first));
      }
    }
    ASSERT_GT(configured, 0);
    const int above = c.mustBeAbove ? c.mustBeAbove : configured + 1;
    ASSERT_GT(FirstUntakenPort(configured), configured) << "the configured port is not in use";

    const std::string app = ::testing::TempDir() + "peravel-taken/";
    fs::remove_all(app);
    fs::create_directories(app + "Web");
    std::ofstream(app + "Peravel.ini") << "[listener]\nhost=127.0.0.1\nport=" << configured << "\n";
    char program[] = "Peravel";
    char* argv[] = {program, nullptr};
    PeravelProgram peravel;
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(peravel.Start(*qApp, QString::fromStdString(app), 1, argv));
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_GT(peravel.Port(), above);
    EXPECT_EQ(said, "Peravel: port " + std::to_string(configured) + " is taken; it listens on 127.0.0.1 port " +
                        std::to_string(peravel.Port()) + ", which " + app + "Peravel.ini now names\n");
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(peravel.Port()));
    EXPECT_TRUE(probe.waitForConnected(5000));
    probe.abort();
    EXPECT_EQ(QSettings(QString::fromStdString(app + "Peravel.ini"), QSettings::IniFormat).value("listener/port").toInt(),
              peravel.Port());
    NativeServerCore::DestroyInstance();
  }
}

TEST(PeravelStartUp, PortSearchSkipsAPortInUse) {
  for (const bool ipv6 : {false, true}) {
    LoopbackListener taken(ipv6);
    const int port = taken.Port();
    ASSERT_GT(port, 0) << (ipv6 ? "IPv6" : "IPv4");
    const int found = FirstUntakenPort(port);
    EXPECT_GT(found, port) << (ipv6 ? "IPv6" : "IPv4");
    taken.Close();
    EXPECT_EQ(FirstUntakenPort(found), found);
  }
}

}  // namespace
