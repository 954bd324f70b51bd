// The editor's start: its folders under a temporary home, the translation
// file per locale, and the window's controls as the form leaves them.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QSysInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QRadioButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTranslator>

#include "apps/quillane/EditorStartup.h"
#include "apps/quillane/PicWidget.h"
#include "apps/quillane/RoaWalker.h"
#include "apps/quillane/tests/editor/EditorHarness.h"
#include "apps/shared/ProgramTranslation.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/gui/TiedProcess.h"
#include "tests/support/BuildTreePaths.h"

namespace {

using namespace editortest;

TEST(EditorStartup, FoldersAreMadeOnTheDesktopOfTheHome) {
  QTemporaryDir home;
  const QByteArray oldHome = qgetenv("HOME"), oldConfig = qgetenv("XDG_CONFIG_HOME");
  qputenv("HOME", home.path().toUtf8());
  qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
  const EditorFolders folders = PrepareEditorFolders("/opt/quillane");
  qputenv("HOME", oldHome);
  qputenv("XDG_CONFIG_HOME", oldConfig);

  const QString desktop = home.path() + "/Desktop/";
  EXPECT_EQ(folders.appDir, "/opt/quillane/");
  EXPECT_EQ(folders.workDir, desktop + "TorvanQuillaneTmp/");
  EXPECT_EQ(folders.previewDir, desktop + "TorvanQuillaneTmp/Preview/");
  EXPECT_EQ(folders.outDir, desktop + "TorvanOut/");
  EXPECT_EQ(folders.viewerPath, "/opt/quillane/Peravel");
  for (const QString& folder : {folders.workDir, folders.previewDir, folders.outDir})
    EXPECT_TRUE(QDir(folder).exists()) << folder.toStdString();
}

// The desktop of a temporary home for the time the value lives.
struct TemporaryHome {
  TemporaryHome() : oldHome(qgetenv("HOME")), oldConfig(qgetenv("XDG_CONFIG_HOME")) {
    qputenv("HOME", home.path().toUtf8());
    qputenv("XDG_CONFIG_HOME", (home.path() + "/config").toUtf8());
  }
  ~TemporaryHome() {
    qputenv("HOME", oldHome);
    qputenv("XDG_CONFIG_HOME", oldConfig);
  }
  QString Desktop() const { return home.path() + "/Desktop/"; }
  QTemporaryDir home;
  QByteArray oldHome, oldConfig;
};

// Each editor holds its work folder: a second one takes the next folder, a
// folder is free again once its editor ended (also when its lock was left
// behind by an editor that died), and with every folder held there is none.
TEST(EditorStartup, EachEditorGetsAWorkFolderOfItsOwn) {
  TemporaryHome home;
  const QString desktop = home.Desktop();
  auto first = std::make_unique<EditorFolders>(PrepareEditorFolders("/opt/quillane"));
  const EditorFolders second = PrepareEditorFolders("/opt/quillane");
  EXPECT_EQ(first->workDir, desktop + "TorvanQuillaneTmp/");
  EXPECT_EQ(second.workDir, desktop + "TorvanQuillaneTmp2/");
  EXPECT_EQ(second.previewDir, desktop + "TorvanQuillaneTmp2/Preview/");
  EXPECT_TRUE(QDir(second.previewDir).exists());
  EXPECT_EQ(second.outDir, first->outDir);
  first.reset();
  EXPECT_EQ(PrepareEditorFolders("/opt/quillane").workDir, desktop + "TorvanQuillaneTmp/");

  // A lock whose editor is gone (a process number that runs nothing).
  {
    QFile left(desktop + "TorvanQuillaneTmp/" + kEditorWorkLock);
    ASSERT_TRUE(left.open(QIODevice::WriteOnly | QIODevice::Truncate));
    left.write("2147483646\nQuillanePC\n" + QSysInfo::machineHostName().toUtf8() + "\n");
  }
  std::vector<EditorFolders> held;
  held.push_back(PrepareEditorFolders("/opt/quillane"));
  EXPECT_EQ(held.back().workDir, desktop + "TorvanQuillaneTmp/");
  while (held.size() < static_cast<size_t>(kEditorWorkFolders) - 1) held.push_back(PrepareEditorFolders("/opt/quillane"));
  EXPECT_EQ(held.back().workDir, desktop + "TorvanQuillaneTmp" + QString::number(kEditorWorkFolders) + "/");
  const EditorFolders none = PrepareEditorFolders("/opt/quillane");
  EXPECT_TRUE(none.workDir.isEmpty());
  EXPECT_TRUE(none.previewDir.isEmpty());
}

// A desktop where no folder can be made (a file in its place): each folder
// the editor needs is named with the system's cause; a desktop where they
// are made names none.
TEST(EditorStartup, FoldersThatCannotBeMadeAreNamedWithTheCause) {
  TemporaryHome home;
  EXPECT_TRUE(PrepareEditorFolders("/opt/quillane").problems.isEmpty());
  QDir(home.Desktop()).removeRecursively();
  {
    QFile blocker(home.home.path() + "/Desktop");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  }
  const QString desktop = home.Desktop();
  const EditorFolders folders = PrepareEditorFolders("/opt/quillane");
  EXPECT_EQ(folders.workDir, desktop + "TorvanQuillaneTmp/");
  EXPECT_EQ(folders.problems,
            QStringList({"cannot make the folder " + desktop + "TorvanQuillaneTmp/: Not a directory",
                         "cannot make the folder " + desktop + "TorvanQuillaneTmp/Preview/: Not a directory",
                         "cannot make the folder " + desktop + "TorvanOut/: Not a directory"}));
}

// Two editor programs started one after the other: the second works in its
// own folder, and its start (which clears its work folder) leaves the first
// one's work files alone.
TEST(EditorStartup, ASecondRunningEditorLeavesTheFirstOnesWorkFiles) {
  TemporaryHome home;
  const QString desktop = home.Desktop();
  // Each editor's start clears its work folder, the preview tour with it:
  // a preview tour put there beforehand tells when that has happened.
  const auto startedIn = [&](QProcess& editor, const QString& work) {
    QDir().mkpath(work + "Preview");
    QFile marker(work + "Preview/tmp.roa");
    if (!marker.open(QIODevice::WriteOnly)) return false;
    marker.close();
    editor.setProgram(QString(buildtree::kProgramDir) + "/QuillanePC");
    editor.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    editor.start();
    if (!editor.waitForStarted(30000)) return false;
    QElapsedTimer waited;
    waited.start();
    // (waitForFinished notices an editor that ended.)
    while (QFile::exists(work + "Preview/tmp.roa") && editor.state() != QProcess::NotRunning &&
           waited.elapsed() < 60000)
      editor.waitForFinished(20);
    return !QFile::exists(work + "Preview/tmp.roa") && editor.state() == QProcess::Running;
  };
  testsupport::TiedProcess first, second;
  ASSERT_TRUE(startedIn(first, desktop + "TorvanQuillaneTmp/"));
  // The first editor's tour: a panorama taken from a tour file, say.
  QFile kept(desktop + "TorvanQuillaneTmp/hall.pno");
  ASSERT_TRUE(kept.open(QIODevice::WriteOnly));
  kept.write("panorama");
  kept.close();
  EXPECT_TRUE(startedIn(second, desktop + "TorvanQuillaneTmp2/"));
  EXPECT_TRUE(QFile::exists(desktop + "TorvanQuillaneTmp/hall.pno"));
  EXPECT_EQ(first.state(), QProcess::Running);
  for (QProcess* editor : {&second, &first}) {
    editor->kill();
    editor->waitForFinished(10000);
  }
}

// Two editors side by side, each in the work folder it was given at start:
// the first opens a tour (its panorama lands in its work folder), the
// second starts (and clears its own folder) and saves a tour of its own,
// and then the first saves its tour whole.
TEST(EditorStartup, TwoEditorsSideBySideEachSaveTheirOwnTour) {
  TemporaryHome home;
  const QString files = home.home.path() + "/files/";
  QDir().mkpath(files);
  // An editor in those folders that adds one panorama and saves it as a
  // tour of the same name.
  const auto editorWithTour = [&](EditorFolders& folders, testsupport::ScriptedDialogs& dialogs, const QString& name,
                                  const std::string& id) {
    auto window = MakeWindow(&dialogs);
    window->Init(folders.appDir, folders.workDir, folders.outDir, folders.viewerPath);
    const QString pano = files + name + ".pno";
    EXPECT_TRUE(testsupport::WritePanoTestFile(QFile::encodeName(pano).toStdString(), PanoOptions(id, false, Tiles::kFlat)));
    dialogs.files.push_back({pano});
    window->AddPano();
    dialogs.files.push_back({files + name + ".roa"});
    window->SaveRoam();
    return window;
  };
  const auto members = [](const QString& path) {
    std::vector<QString> names;
    RoaWalker walker;
    RoaMemberInfo member;
    if (walker.Open(path) == RoaWalkResult::kEnd)
      while (walker.Next(&member) == RoaWalkResult::kMember) names.push_back(member.name);
    return names;
  };

  // The first editor's tour, saved and opened again from its file.
  EditorFolders firstFolders = PrepareEditorFolders(files);
  testsupport::ScriptedDialogs firstDialogs;
  auto first = editorWithTour(firstFolders, firstDialogs, "hall", "bcdefghijklmno");
  ASSERT_TRUE(QFile::remove(files + "hall.pno"));
  firstDialogs.files.push_back({files + "hall.roa"});
  first->OpenRoam();
  ASSERT_EQ(Access::Document(*first).panoItems().size(), 1u);
  ASSERT_EQ(Access::Document(*first).panoItems()[0]->path, firstFolders.workDir + "hall.pno");

  EditorFolders secondFolders = PrepareEditorFolders(files);
  EXPECT_NE(secondFolders.workDir, firstFolders.workDir);
  testsupport::ScriptedDialogs secondDialogs;
  auto second = editorWithTour(secondFolders, secondDialogs, "room", "cdefghijklmnop");

  firstDialogs.files.push_back({files + "hall-again.roa"});
  first->SaveAsRoam();
  for (const auto* dialogs : {&firstDialogs, &secondDialogs})
    for (const auto& shown : dialogs->shown) EXPECT_EQ(shown.kind, "files") << shown.text.toStdString();
  EXPECT_EQ(members(files + "hall-again.roa"), (std::vector<QString>{"pano_group.xml", "hall.pno"}));
  EXPECT_EQ(members(files + "room.roa"), (std::vector<QString>{"pano_group.xml", "room.pno"}));
}

TEST(EditorStartup, OnlyZhCnLoadsTheChineseFile) {
  struct Case {
    const char* locale;
    bool chinese;
  };
  for (const Case& c : {Case{"zh_CN", true}, Case{"zh_TW", false}, Case{"en_US", false}, Case{"C", false}}) {
    SCOPED_TRACE(c.locale);
    QTranslator translator;
    ASSERT_TRUE(InstallProgramTranslator(*QCoreApplication::instance(), translator,
                                         QString(buildtree::kProgramDir) + "/",
                                         kEditorTranslation, c.locale));
    // The Chinese file translates the messages, the English one the form.
    const QString message = QCoreApplication::translate("QuillanePC", "Add Panorama File");
    const QString caption = QCoreApplication::translate("QuillanePCClass", "文件");
    QCoreApplication::removeTranslator(&translator);
    EXPECT_EQ(message, c.chinese ? QString("添加全景文件") : QString("Add Panorama File"));
    EXPECT_EQ(caption, c.chinese ? QString("文件") : QString("File"));
  }
  QTranslator missing;
  EXPECT_FALSE(InstallProgramTranslator(*QCoreApplication::instance(), missing, "/nonexistent/", kEditorTranslation,
                                        "zh_CN"));
}

TEST(EditorWindow, ResourcePicturesHaveTheirSizesAndMarkersComeWithRedAndBlueSwapped) {
  const std::pair<const char*, int> pictures[] = {
      {"Cam25_24", 24},   {"LinkPhoto1", 128}, {"LinkPhoto2", 128}, {"LinkInfo1", 128}, {"LinkInfo2", 128},
      {"LinkNeighborB2", 512}, {"BoxSel1", 128}, {"BoxSel2", 128}, {"Delete1", 128}, {"Cross1", 128},
      {"Cross2", 128}};
  for (const auto& p : pictures)
    EXPECT_EQ(QImage(QString(":/QuillanePC/Resources/%1.png").arg(p.first)).size(), QSize(p.second, p.second))
        << p.first;
  for (const char* digits : {"Digital1", "Digital2"})
    EXPECT_EQ(QImage(QString(":/QuillanePC/Resources/%1.png").arg(digits)).size(), QSize(750, 120)) << digits;

  Editor editor;
  const char* const order[] = {"LinkPhoto1", "LinkPhoto2", "LinkInfo1", "LinkInfo2",
                               "LinkNeighborB2", "BoxSel1", "BoxSel2", "Delete1"};
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(order[i]);
    const QImage resource = QImage(QString(":/QuillanePC/Resources/%1.png").arg(order[i]));
    const QImage& marker = Access::Marker(*editor.window, i);
    ASSERT_EQ(marker.size(), resource.size());
    // The first visible pixel whose red and blue differ, as the views read
    // it: bytes R, G, B, A.
    int found = 0;
    for (int y = 0; y < resource.height() && !found; ++y)
      for (int x = 0; x < resource.width() && !found; ++x) {
        const QColor colour = resource.pixelColor(x, y);
        if (colour.alpha() == 0 || colour.red() == colour.blue()) continue;
        const uchar* bytes = marker.constScanLine(y) + 4 * x;
        EXPECT_EQ((QColor(bytes[0], bytes[1], bytes[2], bytes[3])), colour);
        found = 1;
      }
    EXPECT_EQ(found, 1);
  }
}

TEST(EditorWindow, StartsWithTheFormDefaultsAndKeepsItsFixedSizes) {
  {
    // The form as built enables automatic linking; the empty tour that
    // Init starts (New) disables it until the tour holds two panoramas.
    testsupport::ScriptedDialogs dialogs;
    QuillanePC built(nullptr, &dialogs);
    EXPECT_TRUE(Access::Form(built).groupAutoLink->isEnabled());
  }
  Editor editor;
  Ui_QuillanePCClass& ui = editor.form();
  EXPECT_FALSE(ui.groupAutoLink->isEnabled());
  EXPECT_FALSE(ui.groupAddLink->isEnabled());
  EXPECT_TRUE(ui.radioIndoor->isChecked());
  EXPECT_TRUE(ui.radioDensityHigh->isChecked());
  EXPECT_TRUE(ui.radioMap3D->isChecked());
  EXPECT_FALSE(ui.checkFullCloud->isChecked());
  EXPECT_FALSE(ui.checkBinCloud->isChecked());
  EXPECT_EQ(editor.window->objectName(), "QuillanePCClass");
  EXPECT_EQ(editor.window->size(), QSize(1920, 1000));

  struct Headers {
    QTableWidget* table;
    QStringList texts;
    int width0;
  };
  for (const Headers& h : {Headers{ui.tableLink, {"Auto", "Panorama 1", "Panorama 2"}, 55},
                           Headers{ui.tablePhoto, {"Image Size", "Hotspot Title"}, 120},
                           Headers{ui.tableInfo, {"Content Length", "Hotspot Title"}, 120}}) {
    ASSERT_EQ(h.table->columnCount(), h.texts.size());
    for (int c = 0; c < h.texts.size(); ++c) EXPECT_EQ(h.table->horizontalHeaderItem(c)->text(), h.texts[c]);
    EXPECT_EQ(h.table->columnWidth(0), h.width0);
  }
  EXPECT_EQ(ui.tableLink->columnWidth(1), 205);

  editor.window->show();
  for (const QSize size : {QSize(1200, 800), QSize(1900, 1050)}) {
    editor.window->resize(size);
    ui.tabMain->setCurrentIndex(0);
    QCoreApplication::processEvents();
    EXPECT_EQ(ui.listPano->width(), 284);
    EXPECT_EQ(ui.tableLink->width(), 500);
    ui.tabMain->setCurrentIndex(1);
    QCoreApplication::processEvents();
    EXPECT_EQ(ui.tabHotspot->width(), 552);
    EXPECT_EQ(ui.widgetPic->size(), QSize(500, 500));
  }
}

}  // namespace
