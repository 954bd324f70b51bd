// Where the tour editor works: its program folder, the work folder shared
// with the linking library (with the preview tour's "Preview" folder), the
// output folder on the user's desktop, and the viewer program a preview
// starts.
#pragma once

#include <QLockFile>
#include <QString>
#include <QStringList>

#include <memory>

struct EditorFolders {
  QString appDir;      // the program folder, ending in "/"
  QString workDir;     // desktop + "TorvanQuillaneTmp/"; empty when every work folder is taken
  QString previewDir;  // workDir + "Preview/"
  QString outDir;      // desktop + "TorvanOut/"
  QString viewerPath;  // appDir + "Peravel"
  // Held while the editor runs: the work folder is this editor's alone
  // (null when the folder could not hold the lock file).
  std::unique_ptr<QLockFile> workLock;
  // One line for each folder that could not be made: the folder and the
  // system's words for why ("cannot make the folder F: Permission denied").
  QStringList problems;
};

// The number of editors that can run side by side, each in a work folder
// of its own: the first in "TorvanQuillaneTmp", the others in
// "TorvanQuillaneTmp2" and so on.
constexpr int kEditorWorkFolders = 8;

// The name of the lock file in a work folder; clearing a tour leaves it.
constexpr const char* kEditorWorkLock = "quillane.lock";

// The folders for a program folder (with or without its final "/"), the
// work, preview and output folders created with their missing parents
// (a folder that cannot be created is named in problems). The work folder is
// the first one on the desktop that no running editor holds; it is locked
// for as long as the result lives (a folder where the lock file cannot be
// made is used unlocked). A lock left by an editor that ended without
// releasing it is taken over. When every work folder is held by a running
// editor, workDir is empty and no preview folder is made.
EditorFolders PrepareEditorFolders(const QString& programFolder);

// The base name of the editor's translation files.
constexpr const char* kEditorTranslation = "quillanepc";
