#include "apps/peravel/PeravelProgram.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QSettings>
#include <QTranslator>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <set>

#include "apps/peravel/MainWindow.h"
#include "apps/peravel/NativeServerCore.h"
#include "apps/shared/LeftOutFile.h"
#include "apps/shared/NativeRequestHandler.h"
#include "platform/httpkit/HttpListener.h"

using peravel::NativeServerCore;

namespace {

// The state column's value for a listening socket (TCP_LISTEN).
constexpr char kListening[] = "0A";

// The shipped ports of the programs that may run beside Peravel: the
// camera's command and file ports (8080, 8081; Miravo listens on 8081 too)
// and PanoServe's 8083. A search that steps on from a taken port passes
// over them, so that Peravel does not keep a port another program expects.
constexpr int kOtherProgramsPorts[] = {8080, 8081, 8083};

// Local ports of the listening rows of a /proc/net/tcp-style table. A port
// held only by a connection (established, TIME_WAIT, ...) can still be
// listened on, so it is not taken.
void ReadListeningPorts(const char* table, std::set<int>* ports) {
  QFile file(QString::fromLatin1(table));
  if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return;
  file.readLine();  // the column names
  while (!file.atEnd()) {
    const QList<QByteArray> fields = file.readLine().simplified().split(' ');
    if (fields.size() < 4 || fields[3] != kListening) continue;
    const QByteArray local = fields[1];  // address:port in hexadecimal
    const int colon = local.lastIndexOf(':');
    bool ok = false;
    const int port = local.mid(colon + 1).toInt(&ok, 16);
    if (colon > 0 && ok) ports->insert(port);
  }
}

}  // namespace

PeravelPaths PeravelPathsFor(const QString& appFolder, int argc, char** argv) {
  const QByteArray folder = appFolder.toLocal8Bit();
  PeravelPaths paths;
  paths.settingsFile = folder + "Peravel.ini";
  paths.webFolder = folder + "Web";
  paths.panoFolder = folder + "Out";
  if (!QDir(QString::fromLocal8Bit(paths.panoFolder)).exists()) paths.panoFolder = folder;
  if (argc > 1 && argv[1]) {
    paths.openFile = QString::fromLocal8Bit(argv[1]).replace('\\', '/').toLocal8Bit();
    const int slash = paths.openFile.lastIndexOf('/');
    if (slash >= 0) paths.panoFolder = paths.openFile.left(slash);
  }
  return paths;
}

std::string OpenFileProblem(const QByteArray& openFile) {
  struct stat status {};
  if (::stat(openFile.constData(), &status) != 0) return std::strerror(errno);
  if (!S_ISREG(status.st_mode)) return "not a regular file";
  if (!openFile.endsWith(".pno") && !openFile.endsWith(".roa"))
    return "not a panorama (.pno) or tour (.roa) file by its name";
  return std::string();
}

int FirstUntakenPort(int port, bool stepOn) {
  std::set<int> listening;
  ReadListeningPorts("/proc/net/tcp", &listening);
  ReadListeningPorts("/proc/net/tcp6", &listening);
  return FirstUntakenPort(port, stepOn, listening);
}

int FirstUntakenPort(int port, bool stepOn, const std::set<int>& listening) {
  if (!stepOn && !listening.count(port)) return port;
  std::set<int> taken = listening;
  taken.insert(std::begin(kOtherProgramsPorts), std::end(kOtherProgramsPorts));
  do ++port;
  while (port < 65535 && taken.count(port));
  return port;
}

PeravelProgram::PeravelProgram() = default;
PeravelProgram::~PeravelProgram() = default;

bool PeravelProgram::Start(QApplication& app, const QString& appFolderIn, int argc, char** argv) {
  QString appFolder = appFolderIn;
  if (!appFolder.endsWith('/')) appFolder += '/';
  const bool english = QLocale::system().name() != QLatin1String("zh_CN");
  translator_.reset(new QTranslator);
  if (translator_->load(appFolder + (english ? "peravel_en.qm" : "peravel_zh.qm"))) app.installTranslator(translator_.get());

  const PeravelPaths paths = PeravelPathsFor(appFolder, argc, argv);
  if (!paths.openFile.isEmpty()) {
    const std::string problem = OpenFileProblem(paths.openFile);
    if (!problem.empty()) ReportLeftOut(paths.openFile.toStdString(), problem);
  }
  QSettings* settings = new QSettings(QString::fromLocal8Bit(paths.settingsFile), QSettings::IniFormat, &app);
  settings->beginGroup("listener");
  // Only this program's own window uses the API: loopback unless the
  // settings name another address.
  if (!settings->contains("host")) settings->setValue("host", "127.0.0.1");
  port_ = settings->value("port", 0).toInt();
  const int configured = port_;
  const int free = FirstUntakenPort(port_);
  if (free != port_) {
    port_ = free;
    settings->setValue("port", port_);
  }
  // Written now: the listener answers on a thread of its own, so a client
  // may read the file as soon as it has its first answer.
  settings->sync();

  NativeServerCore* core = NativeServerCore::CreateInstance(4, english ? 1 : 0, 10, paths.webFolder.constData(),
                                                            paths.panoFolder.constData(), paths.openFile.constData());
  if (!core) return false;
  subDir_ = QByteArray::fromStdString(core->SubDir());
  auto* handler = new NativeRequestHandler<NativeServerCore>(&app);
  // A port found free can be taken before the listener binds it (another
  // program's connection, say): the search goes on past it. Each try is
  // quiet; what came of the search is said once, below.
  const httpkit::HttpListener::Trying trying;
  httpkit::HttpListener* listener = new httpkit::HttpListener(settings, handler, trying, &app);
  for (int attempt = 0; attempt < 16 && port_ > 0 && port_ < 65535 && !listener->isListening(); ++attempt) {
    delete listener;
    port_ = FirstUntakenPort(port_, true);
    settings->setValue("port", port_);
    settings->sync();
    listener = new httpkit::HttpListener(settings, handler, trying, &app);
  }
  const QString host = listener->settings().host.isEmpty() ? QStringLiteral("every address") : listener->settings().host;
  if (!listener->isListening())
    qWarning("Peravel: cannot listen on %s port %d: %s", qPrintable(host), port_, qPrintable(listener->failure()));
  else if (port_ != configured)
    qWarning("Peravel: port %d is taken; it listens on %s port %d, which %s now names", configured, qPrintable(host),
             port_, paths.settingsFile.constData());
  // Port 0 takes a free one: the page's address carries the port bound.
  if (port_ == 0 && listener->isListening()) port_ = listener->port();
  return true;
}

MainWindow* PeravelProgram::OpenWindow() {
  window_.reset(new MainWindow);
  window_->setServerSubDir(subDir_.constData(), port_);
  return window_.get();
}
