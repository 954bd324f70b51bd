// Drunmere's entry point: the translation for the system's language, the
// window, the event loop.
#include <QApplication>
#include <QTranslator>

#include "apps/utilities/BatchTable.h"
#include "apps/utilities/Drunmere.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QTranslator translator;
  batchtable::InstallTranslator(app, translator, "drunmere");
  Drunmere window;
  window.show();
  return app.exec();
}
