// Peravel, the viewer: serves the panoramas and tours of one folder to the
// web page in its window. An argument names a file to show first; its
// folder is the one served. SIGTERM and SIGINT end it through its event
// loop.
#include <QApplication>
#include <QtGlobal>

#include "apps/peravel/MainWindow.h"
#include "apps/peravel/PeravelProgram.h"
#include "apps/shared/QuitOnSignals.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QuitOnSignals quitOnSignals(app);
  PeravelProgram program;
  if (!program.Start(app, QCoreApplication::applicationDirPath(), argc, argv)) {
    qWarning("Peravel: the panorama folder or web folder cannot be used");
    return 0;
  }
  qWarning("Application has started");
  program.OpenWindow()->showMaximized();
  app.exec();
  qWarning("Application has stopped");
  return 0;
}
