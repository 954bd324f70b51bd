#include "apps/quillane/EditorStartup.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <filesystem>
#include <system_error>

namespace {

QString WithSlash(QString folder) {
  if (!folder.endsWith('/')) folder += '/';
  return folder;
}

// Makes the folder with its missing parents; a failure is one line of problems.
void MakeFolder(const QString& folder, QStringList* problems) {
  std::error_code error;
  std::filesystem::create_directories(QFile::encodeName(folder).toStdString(), error);
  if (error)
    problems->append(QStringLiteral("cannot make the folder %1: %2").arg(folder, QString::fromLocal8Bit(error.message().c_str())));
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
    if (!QDir(work).exists()) MakeFolder(work, &folders.problems);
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
    if (!QDir(folders.previewDir).exists()) MakeFolder(folders.previewDir, &folders.problems);
  }
  if (!QDir(folders.outDir).exists()) MakeFolder(folders.outDir, &folders.problems);
  return folders;
}
