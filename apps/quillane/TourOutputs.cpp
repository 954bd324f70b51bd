// The navigation map's results handed to the user's output folder: the
// linking library's point lists and binaries moved there, its plan pictures
// copied, and a CSV table of every node's pose written there. A file of the
// output folder is never replaced by a point list or picture, and neither a
// copy nor the table is ever left half written.
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QTemporaryFile>

#include <cstring>

#include "apps/quillane/QuillanePC.h"
#include "apps/shared/PanoFileReader.h"
#include "libs/tessaro/Tessaro.h"

namespace {

// Copies source to target through a temporary file beside target; false
// (and nothing left) when target exists or a step fails.
bool CopyWithoutReplacing(const QString& source, const QString& target) {
  if (QFileInfo::exists(target)) return false;
  QFile in(source);
  if (!in.open(QIODevice::ReadOnly)) return false;
  QTemporaryFile out(QFileInfo(target).absolutePath() + "/.copy-XXXXXX");
  if (!out.open()) return false;
  char chunk[1 << 16];
  for (qint64 n; (n = in.read(chunk, sizeof chunk)) > 0;)
    if (out.write(chunk, n) != n) return false;
  if (in.error() != QFileDevice::NoError || !out.flush()) return false;
  // A temporary file is private to its owner; the copy is not.
  out.setPermissions(in.permissions());
  // A rename that never replaces an existing file; the temporary file is
  // removed unless it succeeds.
  if (!out.rename(target)) return false;
  out.setAutoRemove(false);
  return true;
}

// The fields of one node of the library, as the CSV writes them.
struct NodeRow {
  char name[16] = {};
  double x = 0, y = 0, z = 0;
  double matrix[9] = {};
  int planX = 0, planY = 0;
  char planName[256] = {};
};

NodeRow ReadNode(int index) {
  NodeRow r;
  TessaroGetPanoNodeParasB(r.name, &r.x, &r.y, &r.z, r.matrix, &r.planX, &r.planY, r.planName, index);
  r.name[15] = 0;
  r.planName[255] = 0;
  return r;
}

}  // namespace

void QuillanePC::OutputPlanAndPntCloud() {
  const QStringList names = QDir(workDir).entryList(QDir::Files | QDir::Hidden, QDir::Name | QDir::IgnoreCase);
  for (const QString& name : names) {
    const QString source = workDir + name, target = outDir + name;
    if (name.endsWith("-group.pts") || name.endsWith("-concise.pts") || name.endsWith("-group.bin")) {
      // QFile::rename never replaces an existing file.
      QFile::rename(source, target);
    } else if (name.endsWith("-color.png") || name.endsWith("-gray.png")) {
      CopyWithoutReplacing(source, target);
    }
  }
}

void QuillanePC::OutputPanoInfoCSV() {
  // A library without nodes has no identifiers to name the table by.
  const int n = TessaroGetPanoNodeNum();
  if (n < 1) return;
  const QString first = QString::fromLatin1(ReadNode(0).name), last = QString::fromLatin1(ReadNode(n - 1).name);
  // Written aside and renamed over an older table only when complete.
  QSaveFile file(outDir + first + "_" + last + "_" + QString::number(n) + ".csv");
  if (!file.open(QIODevice::WriteOnly)) return;

  QString text =
      "INDEX,ID,FILE_NAME,POSITION_X,POSITION_Y,POSITION_Z,MATRIX_X_X,MATRIX_X_Y,MATRIX_X_Z,MATRIX_Y_X,MATRIX_Y_Y,"
      "MATRIX_Y_Z,MATRIX_Z_X,MATRIX_Z_Y,MATRIX_Z_Z,PLAN_CENTER_X,PLAN_CENTER_Y,PLAN_FILE_NAME\r\n";
  for (int i = 0; i < n; ++i) {
    const NodeRow r = ReadNode(i);
    const int at = doc_.FindPanorama(PanoFileReader::DigiFromBase26(r.name));
    QStringList fields = {QString::number(i + 1), QString::fromLatin1(r.name),
                          at < 0 ? QString() : doc_.panoItems()[at]->base_name};
    for (double v : {r.x, r.y, r.z}) fields << QString::number(v, 'f', 4);
    for (double v : r.matrix) fields << QString::number(v, 'f', 6);
    fields << QString::number(r.planX) << QString::number(r.planY) << QString::fromLocal8Bit(r.planName);
    text += fields.join(',') + "\r\n";
  }
  file.write(text.toLocal8Bit());
  file.commit();
}
