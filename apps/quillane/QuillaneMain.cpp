// QuillanePC's entry point: the folders it works in (a work folder of its
// own beside other running editors), the viewer a preview starts, the
// translation for the system's language, the window and the event loop.
#include <QApplication>
#include <QLocale>
#include <QMessageBox>
#include <QTranslator>

#include "apps/quillane/EditorStartup.h"
#include "apps/quillane/QuillanePC.h"
#include "apps/shared/ProgramTranslation.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  EditorFolders folders = PrepareEditorFolders(QApplication::applicationDirPath());
  QTranslator translator;
  InstallProgramTranslator(app, translator, folders.appDir, kEditorTranslation, QLocale::system().name());
  if (folders.workDir.isEmpty()) {
    // Every work folder belongs to a running editor.
    QMessageBox::information(nullptr, QCoreApplication::translate("QuillanePC", "QuillanePC"),
                             QCoreApplication::translate("QuillanePC", "The tour editor is already running."));
    return 1;
  }
  QuillanePC window;
  window.Init(folders.appDir, folders.workDir, folders.outDir, folders.viewerPath);
  window.showMaximized();
  // Folders that could not be made: said on standard error and in the window.
  for (const QString& problem : folders.problems) qWarning("QuillanePC: %s", qPrintable(problem));
  if (!folders.problems.isEmpty())
    QMessageBox::warning(&window, QCoreApplication::translate("QuillanePC", "QuillanePC"),
                         QCoreApplication::translate("QuillanePC",
                                                     "The tour editor cannot make the folders it works in, so tours "
                                                     "cannot be opened, saved or previewed:") +
                             "\n" + folders.problems.join('\n'));
  return app.exec();
}
