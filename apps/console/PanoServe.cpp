// PanoServe: serves the panoramas and tours of one folder, and the files of
// a web folder, to any browser. No window: the viewer build of the local
// API core in its service mode behind the HTTP listener. Beside the
// program: "severconfig.ini" (group "listener" with the port), "webroot"
// and "panofiles" (the program's own folder when that does not exist).
// It prints the address and port it serves on, or ends with 1 when it
// cannot listen. SIGTERM and SIGINT end it through its event loop.
#include <QCoreApplication>
#include <QDir>
#include <QSettings>
#include <QtGlobal>

#include "apps/console/ServingAddress.h"
#include "apps/peravel/NativeServerCore.h"
#include "apps/shared/NativeRequestHandler.h"
#include "apps/shared/QuitOnSignals.h"
#include "platform/httpkit/HttpListener.h"

using peravel::NativeServerCore;

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QuitOnSignals quitOnSignals(app);
  QString appFolder = QCoreApplication::applicationDirPath();
  if (!appFolder.endsWith('/')) appFolder += '/';
  const QByteArray folder = appFolder.toLocal8Bit();
  const QByteArray settingsFile = folder + "severconfig.ini";
  const QByteArray webFolder = folder + "webroot";
  QByteArray panoFolder = folder + "panofiles";
  if (!QDir(QString::fromLocal8Bit(panoFolder)).exists()) panoFolder = folder;

  QSettings* settings = new QSettings(QString::fromLocal8Bit(settingsFile), QSettings::IniFormat, &app);
  settings->beginGroup("listener");

  NativeServerCore::CreateInstance(NativeServerCore::kServiceMode, 0, 100, webFolder.constData(),
                                   panoFolder.constData(), "");
  auto* handler = new NativeRequestHandler<NativeServerCore>(&app);
  const httpkit::HttpListener* listener = new httpkit::HttpListener(settings, handler, &app);
  if (!listener->isListening()) {
    // A port that cannot be bound: the listener's line told why.
    if (listener->settings().usable) return 1;
    qWarning("PanoServe: not serving: the \"listener\" group of %s names no usable host and port",
             settingsFile.constData());
    return 1;
  }
  qWarning("PanoServe: serving %s on %s", panoFolder.constData(),
           ServingAddressLine(listener->address().toStdString(), unsigned(listener->port())).c_str());

  qWarning("Application has started");
  const int code = app.exec();
  qWarning("Application has stopped");
  return code;
}
