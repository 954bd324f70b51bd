// Varnholt's entry point: the translation for the system's language, the
// settings beside the program, the window, the event loop.
#include <QApplication>
#include <QLocale>
#include <QTranslator>

#include "apps/utilities/BatchTable.h"
#include "apps/utilities/Varnholt.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QTranslator translator;
  batchtable::InstallTranslator(app, translator, "varnholt");
  QString folder = QApplication::applicationDirPath();
  if (!folder.endsWith('/')) folder += '/';
  Varnholt window(nullptr, nullptr, VarnholtSettings::Load(folder + "Varnholt.ini"));
  window.Init(folder, QLocale::system().name() == QLatin1String("zh_CN") ? 0 : 1);
  window.show();
  return app.exec();
}
