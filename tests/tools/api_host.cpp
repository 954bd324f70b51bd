// api_host: serves Miravo's local API core over a folder of panoramas on
// 127.0.0.1, for the desktop tests and for trying a web page by hand.
//
//   api_host WEB_FOLDER OUTPUT_FOLDER PORT_FILE [SECONDS [STITCHER CAMERA_FILE_ADDRESS]]
//
// Listens on a free port of 127.0.0.1, writes "PORT SUBDIR" into PORT_FILE
// and serves until SIGTERM or SIGINT (which end it through its event loop),
// or for SECONDS (default 600). The camera links
// point at a closed loopback port; given a STITCHER program, stitch tasks
// run it (in place of KestrioCore), the file link on CAMERA_FILE_ADDRESS
// (a 127.0.0.1 port).
#include <QCoreApplication>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "apps/shared/NativeRequestHandler.h"
#include "apps/shared/QuitOnSignals.h"
#include "apps/miravo/NativeServerCore.h"
#include "platform/httpkit/HttpListener.h"

using miravo::NativeServerCore;

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: api_host WEB_FOLDER OUTPUT_FOLDER PORT_FILE [SECONDS [STITCHER CAMERA_FILE_ADDRESS]]\n");
    return 2;
  }
  QCoreApplication app(argc, argv);
  QuitOnSignals quitOnSignals(app);
  const int seconds = argc > 4 ? std::atoi(argv[4]) : 600;
  // The settings go beside the port file, in the test's own folder (a
  // SIGKILL leaves no destructor to remove them).
  QTemporaryDir scratch(QFileInfo(QString::fromLocal8Bit(argv[3])).absolutePath() + "/api_host-XXXXXX");
  if (!scratch.isValid()) return 1;
  const QString settingsPath = scratch.filePath("api_host.ini");
  {
    QSettings write(settingsPath, QSettings::IniFormat);
    write.beginGroup("listener");
    write.setValue("host", "127.0.0.1");
    write.setValue("port", 0);
  }
  QSettings settings(settingsPath, QSettings::IniFormat);
  settings.beginGroup("listener");

  NativeServerCore* core = NativeServerCore::CreateInstance(5, 1, 10, argv[1], argv[2], argv[2],
                                                            scratch.filePath("Settings.ini").toLocal8Bit().constData(),
                                                            "127.0.0.1:9", argc > 6 ? argv[6] : "127.0.0.1:9", 2, 6);
  if (!core) return 1;
  if (argc > 6) {
    const std::string address = argv[6];
    if (address.rfind("127.0.0.1:", 0) != 0) {
      std::fprintf(stderr, "api_host: the camera must be on 127.0.0.1\n");
      return 2;
    }
    core->FileLink().SetStitcherProgram(argv[5]);
  }
  NativeRequestHandler<NativeServerCore> handler(&app);
  httpkit::HttpListener listener(&settings, &handler, &app);
  if (!listener.isListening()) {
    std::fprintf(stderr, "api_host: cannot listen\n");
    return 1;
  }
  {
    std::ofstream out(argv[3], std::ios::trunc);
    out << listener.port() << " " << core->SubDir() << "\n";
  }
  QTimer::singleShot(seconds * 1000, &app, &QCoreApplication::quit);
  const int code = app.exec();
  listener.close();
  return code;
}
