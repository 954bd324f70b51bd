// Drevolt's entry point: the translation for the system's language, the
// settings beside the program, the window, the event loop.
#include <QApplication>
#include <QTranslator>

#include "apps/utilities/BatchTable.h"
#include "apps/utilities/Drevolt.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QTranslator translator;
  batchtable::InstallTranslator(app, translator, "drevolt");
  QString folder = QApplication::applicationDirPath();
  if (!folder.endsWith('/')) folder += '/';
  Drevolt window(nullptr, nullptr, DrevoltSettings::Load(folder + "Drevolt.ini"));
  window.lastDir = folder;
  window.show();
  return app.exec();
}
