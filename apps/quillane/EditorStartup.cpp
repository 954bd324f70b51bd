#include "apps/quillane/EditorStartup.h"

#include <QDir>
#include <QStandardPaths>

namespace {

QString WithSlash(QString folder) {
  if (!folder.endsWith('/')) folder += '/';
  return folder;
}

}  // namespace

EditorFolders PrepareEditorFolders(const QString& programFolder) {
  EditorFolders folders;
  folders.appDir = WithSlash(programFolder);
  const QString desktop = WithSlash(QStandardPaths::writableLocation(QStandardPaths::DesktopLocation));
  folders.workDir = desktop + "TorvanQuillaneTmp" + "/";
  folders.outDir = desktop + "TorvanOut" + "/";
  folders.previewDir = folders.workDir + "Preview" + "/";
  for (const QString& folder : {folders.workDir, folders.previewDir, folders.outDir})
    if (!QDir(folder).exists()) QDir().mkpath(folder);
  folders.viewerPath = folders.appDir + "Peravel";
  return folders;
}
