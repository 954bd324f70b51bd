// QuillanePC's entry point: the folders it works in, the viewer a preview
// starts, the translation for the system's language, the window and the
// event loop.
#include <QApplication>
#include <QLocale>
#include <QTranslator>

#include "apps/quillane/EditorStartup.h"
#include "apps/quillane/QuillanePC.h"
#include "apps/shared/ProgramTranslation.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  EditorFolders folders = PrepareEditorFolders(QApplication::applicationDirPath());
  QTranslator translator;
  InstallProgramTranslator(app, translator, folders.appDir, kEditorTranslation, QLocale::system().name());
  QuillanePC window;
  window.Init(folders.appDir, folders.workDir, folders.outDir, folders.viewerPath);
  window.showMaximized();
  return app.exec();
}
