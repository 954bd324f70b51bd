// Where the tour editor works: its program folder, the work folder shared
// with the linking library (with the preview tour's "Preview" folder), the
// output folder on the user's desktop, and the viewer program a preview
// starts.
#pragma once

#include <QString>

struct EditorFolders {
  QString appDir;      // the program folder, ending in "/"
  QString workDir;     // desktop + "TorvanQuillaneTmp/"
  QString previewDir;  // workDir + "Preview/"
  QString outDir;      // desktop + "TorvanOut/"
  QString viewerPath;  // appDir + "Peravel"
};

// The folders for a program folder (with or without its final "/"), the
// work, preview and output folders created with their missing parents
// (a folder that cannot be created is not reported).
EditorFolders PrepareEditorFolders(const QString& programFolder);

// The base name of the editor's translation files.
constexpr const char* kEditorTranslation = "quillanepc";
