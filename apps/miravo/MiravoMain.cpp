// Miravo, the camera's desktop program: a window showing one web page, whose
// work the local API core and the camera links do behind it.
#include <QApplication>
#include <QLocale>
#include <QtGlobal>

#include "apps/miravo/CameraManager.h"
#include "apps/miravo/MiravoProgram.h"
#include "apps/miravo/MainWindow.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  MiravoProgram program;
  if (!program.Start(app, QCoreApplication::applicationDirPath(), QLocale::system().name())) {
    qWarning("Miravo: the local API core cannot be created");
    return 0;
  }
  qWarning("Application has started");
  program.OpenWindow()->showMaximized();
  app.exec();
  qWarning("Application has stopped");
  CameraManager::Cleanup();
  program.CloseWindow();
  return 0;
}
