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
  folders.outDir = desktop + "TorvanOut" + "/";
  folders.viewerPath = folders.appDir + "Peravel";
  for (int k = 1; k <= kEditorWorkFolders && folders.workDir.isEmpty(); ++k) {
    const QString work = desktop + "TorvanQuillaneTmp" + (k > 1 ? QString::number(k) : QString()) + "/";
    if (!QDir(work).exists()) QDir().mkpath(work);
    auto lock = std::make_unique<QLockFile>(work + kEditorWorkLock);
    // Held as long as the editor runs, however long that is.
    lock->setStaleLockTime(0);
    if (lock->tryLock(0)) {
      folders.workLock = std::move(lock);
    } else if (lock->error() == QLockFile::LockFailedError) {
      continue;  // another editor's
    }
    // A folder that cannot hold the lock is used as it is; its writes fail
    // where they happen.
    folders.workDir = work;
  }
  if (!folders.workDir.isEmpty()) {
    folders.previewDir = folders.workDir + "Preview" + "/";
    if (!QDir(folders.previewDir).exists()) QDir().mkpath(folders.previewDir);
  }
  if (!QDir(folders.outDir).exists()) QDir().mkpath(folders.outDir);
  return folders;
}
