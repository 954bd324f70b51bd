// The navigation map's outputs in the output folder: point lists and
// binaries moved, plan pictures copied, nothing replaced; and the CSV table
// of the library's nodes.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>

#include "apps/quillane/tests/editor/EditorHarness.h"
#include "libs/tessaro/Tessaro.h"

namespace {

using namespace editortest;

// An ASSERT in a void helper returns from the helper alone, so a failed write marks the test as
// failed while the calling test runs on.
void Write(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  ASSERT_EQ(file.write(bytes), bytes.size());
}

// A file that cannot be opened reads as "<missing>", so a comparison tells an absent file from an
// empty one.
QByteArray Read(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// Hidden files are listed too, so a leftover whose name starts with a dot would show. Subfolders
// are not listed.
QStringList Files(const QString& folder) {
  return QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

TEST(TourOutputs, PointListsMovePlansCopyAndNothingIsReplaced) {
  Editor editor;
  const QString work = editor.workDir, out = editor.outDir;
  const QStringList moved = {"ab-group.pts", "ab-concise.pts", "ab-group.bin"};
  const QStringList copied = {"ab-color.png", "ab-gray.png"};
  // Near misses of the names above: upper case, an extra suffix, another spelling and an unrelated
  // file. The upper-case name needs a file system that tells case apart, or it would overwrite
  // ab-group.pts.
  const QStringList kept = {"ab-GROUP.PTS", "ab-group.pts.old", "ab-colour.png", "notes.txt"};
  // Each file holds its own name, so content that lands under a wrong name fails the comparison.
  for (const QString& name : moved + copied + kept) Write(work + name, "work " + name.toUtf8());
  // Outputs of an earlier map under the same names.
  Write(work + "cd-group.pts", "new list");
  Write(out + "cd-group.pts", "old list");
  Write(work + "cd-color.png", "new plan");
  Write(out + "cd-color.png", "old plan");

  editor.window->OutputPlanAndPntCloud();
  for (const QString& name : moved) {
    EXPECT_FALSE(QFile::exists(work + name)) << name.toStdString();
    EXPECT_EQ(Read(out + name), "work " + name.toUtf8());
  }
  for (const QString& name : copied) {
    EXPECT_EQ(Read(work + name), "work " + name.toUtf8());
    EXPECT_EQ(Read(out + name), "work " + name.toUtf8());
    EXPECT_EQ(QFileInfo(out + name).permissions(), QFileInfo(work + name).permissions());
  }
  for (const QString& name : kept) EXPECT_FALSE(QFile::exists(out + name)) << name.toStdString();
  // On a name clash the older output wins and the new list stays in the work folder, so neither
  // text is lost.
  EXPECT_EQ(Read(out + "cd-group.pts"), "old list");
  EXPECT_EQ(Read(work + "cd-group.pts"), "new list");
  EXPECT_EQ(Read(out + "cd-color.png"), "old plan");
  // Nothing else in the output folder (no copy left half done).
  QStringList expected = moved + copied + QStringList{"cd-color.png", "cd-group.pts"};
  expected.sort();
  EXPECT_EQ(Files(out), expected);
}

TEST(TourOutputs, CsvHoldsEveryNodeOfTheLibraryAndIsRewritten) {
  Editor editor;
  const QString a = editor.Pano("first.pno", "ffffffffffffff"), b = editor.Pano("second.pno", "bbbbbbbbbbbbbb"),
                stranger = editor.Pano("stranger.pno", "ssssssssssssss");
  // The stranger stays out of the tour and is loaded into the library only, which is why its row
  // has an empty FILE_NAME.
  editor.Add({a, b});
  const QString out = editor.outDir;
  // The 3 counts the library's nodes, since the tour holds two panoramas.
  const QString name = out + "ffffffffffffff_bbbbbbbbbbbbbb_3.csv";

  // No nodes: no table.
  editor.window->OutputPanoInfoCSV();
  EXPECT_TRUE(Files(out).isEmpty());

  // The coordinates probe rounding to four decimals: -1.23456 becomes -1.2346 and 0.00004 becomes
  // 0.0000.
  ASSERT_EQ(TessaroLoadPanoNode(QFile::encodeName(a).constData(), -1.23456, 2.5, 0.00004, 0, 0, 0, 100, 200,
                                "ffffffffffffff-color.png"),
            0);
  ASSERT_EQ(TessaroLoadPanoNode(QFile::encodeName(stranger).constData(), 1, -2, 3, 0, 0, 0, -1, -1, ""), 0);
  ASSERT_EQ(TessaroLoadPanoNode(QFile::encodeName(b).constData(), 12.34567, -0.00006, 1e-5, 0, 0, 0, 7, 8, "b.png"), 0);
  // The old file is longer than the new table, so writing without truncation would leave a tail of
  // x.
  Write(name, QByteArray(4000, 'x'));
  editor.window->OutputPanoInfoCSV();

  EXPECT_EQ(Files(out), QStringList{"ffffffffffffff_bbbbbbbbbbbbbb_3.csv"});
  const QByteArray identity = "1.000000,0.000000,0.000000,0.000000,1.000000,0.000000,0.000000,0.000000,1.000000";
  // Rows follow the order of loading, with the stranger second, and not the order of the tour.
  const QByteArray expected =
      "INDEX,ID,FILE_NAME,POSITION_X,POSITION_Y,POSITION_Z,MATRIX_X_X,MATRIX_X_Y,MATRIX_X_Z,MATRIX_Y_X,MATRIX_Y_Y,"
      "MATRIX_Y_Z,MATRIX_Z_X,MATRIX_Z_Y,MATRIX_Z_Z,PLAN_CENTER_X,PLAN_CENTER_Y,PLAN_FILE_NAME\r\n"
      "1,ffffffffffffff,first,-1.2346,2.5000,0.0000," + identity + ",100,200,ffffffffffffff-color.png\r\n"
      "2,ssssssssssssss,,1.0000,-2.0000,3.0000," + identity + ",-1,-1,\r\n"
      "3,bbbbbbbbbbbbbb,second,12.3457,-0.0001,0.0000," + identity + ",7,8,b.png\r\n";
  EXPECT_EQ(Read(name), expected);
}

}  // namespace
