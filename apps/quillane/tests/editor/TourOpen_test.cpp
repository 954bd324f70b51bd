// Opening tour files in the editor and saving them: a tour of every member
// kind written, opened (records, work files, the linking library, the
// views) and written again byte for byte; the open and save tables of
// normal, broken and edge-case files.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QListWidget>
#include <QTabWidget>

#include <memory>
#include <set>
#include <string>

#include "apps/quillane/PntCloudWidget.h"
#include "apps/quillane/RoaFormat.h"
#include "apps/quillane/tests/editor/EditorHarness.h"
#include "apps/quillane/tests/editor/TourFileHarness.h"
#include "apps/shared/PanoFileReader.h"
#include "libs/tessaro/Tessaro.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/support/CloudFileWriter.h"
#include "tests/support/OriWriter.h"

namespace {

using namespace editortest;

const std::string kTourOpenA = "bcdefghijklmno";
const std::string kTourOpenB = "cdefghijklmnop";
const QString kTypedText = "a & b <c> d\n&amp; line two\r\n\n  end >";

struct Pose {
  double x, y, z, vx, vy, dir;
  int cx, cy;
};
const Pose kPoses[2] = {{1.5, -2.25, 0.125, 0.03125, -0.0625, 0.75, 10, 20},
                        {-3.5, 4.0, 0.25, -0.015625, 0.046875, -1.25, 30, 40}};

// The dialog answers one file for the next file dialog.
void Choose(Editor& e, const QString& path) { e.dialogs.files.push_back({path}); }

// A tour as the editor builds it: two lidar panoramas placed on a
// compressed point-cloud plan, a link of mode 2 with both model files, a
// photo hot spot with its picture and a text hot spot.
void BuildEveryKindTour(Editor& e) {
  e.Add({e.Pano("site/hall.pno", kTourOpenA, true), e.Pano("site/room.pno", kTourOpenB, true)});
  ASSERT_EQ(e.doc().panoItems().size(), 2u);
  const QString cloud = e.workDir + "grp-00000000.tmp";
  testsupport::CloudFileContents contents;
  // A floor of 40 x 40 points, coloured across, seen as a square.
  for (int i = 0; i < 40; ++i)
    for (int j = 0; j < 40; ++j)
      contents.points.push_back({static_cast<uint16_t>(2 * i), static_cast<uint16_t>(2 * j), 1,
                                 static_cast<uint8_t>(6 * j), 120, static_cast<uint8_t>(6 * i)});
  ASSERT_TRUE(testsupport::WriteCloudFile(QFile::encodeName(cloud).toStdString(), contents));
  TessaroCompressPointCloudFile(QFile::encodeName(cloud).constData());
  ASSERT_TRUE(QFile::remove(cloud));
  for (int i = 0; i < 2; ++i) {
    TagPanoItem* item = e.doc().Panorama(i);
    const Pose& p = kPoses[i];
    item->position_x = p.x, item->position_y = p.y, item->position_z = p.z;
    item->vertex_x = p.vx, item->vertex_y = p.vy, item->direction = p.dir;
    item->plan_center_x = p.cx, item->plan_center_y = p.cy;
    item->plan_src = e.workDir + "grp-00000000.cld";
  }
  auto link = std::make_unique<TagPanoLink>(MakeHandLink(*e.doc().Panorama(0), *e.doc().Panorama(1)));
  link->rot_0 = 0.25, link->rot_1 = -0.5, link->tilt_x0 = 0.125, link->tilt_x1 = -0.0625, link->tilt_y0 = 0.03125;
  link->icon_y0 = 2.0, link->icon_y1 = 1.75, link->spacing = 3.5, link->mode = 2, link->reliability = 0.75;
  const QString model = e.workDir + QString::fromStdString(kTourOpenA + "_" + kTourOpenB);
  ASSERT_TRUE(WriteFileBytes(model + "_0.dat", "model zero"));
  ASSERT_TRUE(WriteFileBytes(model + "_1.dat", "model one"));
  link->modelPath0 = model + "_0.dat";
  link->modelPath1 = model + "_1.dat";
  e.doc().AddLink(std::move(link));
  QImage picture(40, 30, QImage::Format_RGB888);
  picture.fill(QColor(200, 120, 40));
  TagLinkPhoto photo;
  photo.src = e.workDir + QString::fromStdString(kTourOpenA) + "-00000001.jpg";
  ASSERT_TRUE(picture.save(photo.src, "JPG"));
  photo.width = 40, photo.height = 30, photo.sphere_x = 1.0, photo.sphere_y = 1.25, photo.caption = "Door";
  e.doc().Panorama(0)->photos.push_back(photo);
  TagLinkInfo info;
  info.sphere_x = -0.5, info.sphere_y = 2.0, info.caption = "Note", info.text = kTypedText;
  e.doc().Panorama(1)->infos.push_back(info);
  e.window->UpdatePanoList();
  e.window->SetHasChanged();
}

TEST(TourOpen, ATourOfEveryMemberKindOpensAsSavedAndSavesAgainByteForByte) {
  Editor e;
  BuildEveryKindTour(e);
  const QString first = e.root.path() + "/first.roa", second = e.root.path() + "/second.roa";
  Choose(e, first);
  e.window->SaveAsRoam();
  ASSERT_FALSE(e.doc().hasChanged);
  // The panoramas, the two model files, the photo and the plan once.
  ASSERT_EQ(RoaMembers(first).size(), 7u);

  Choose(e, first);
  e.window->OpenRoam();
  EXPECT_EQ(e.messages(), 0);
  EXPECT_EQ(Access::RoaPath(*e.window), first);
  TourDocument& doc = e.doc();
  ASSERT_EQ(doc.panoItems().size(), 2u);
  ASSERT_EQ(doc.panoLinks().size(), 1u);
  EXPECT_TRUE(doc.lidarMode);
  EXPECT_EQ(doc.linkStage, 2);
  EXPECT_FALSE(doc.hasChanged);
  for (int i = 0; i < 2; ++i) {
    const TagPanoItem& item = *doc.panoItems()[i];
    EXPECT_EQ(item.path, e.workDir + (i == 0 ? "hall.pno" : "room.pno"));
    EXPECT_EQ(item.base_name, i == 0 ? "hall" : "room");
    EXPECT_EQ(PanoIdText(item), QString::fromStdString(i == 0 ? kTourOpenA : kTourOpenB));
    EXPECT_EQ(item.thumbnail.size(), QSize(256, 96));
    EXPECT_EQ(item.plan_src, e.workDir + "grp-00000000.cld");
  }
  const TagLinkPhoto& photo = doc.panoItems()[0]->photos.at(0);
  EXPECT_EQ(photo.src, e.workDir + QString::fromStdString(kTourOpenA) + "-00000001.jpg");
  EXPECT_EQ(QSize(photo.width, photo.height), QSize(40, 30));
  EXPECT_EQ(doc.panoItems()[1]->infos.at(0).text, kTypedText);
  EXPECT_EQ(doc.panoLinks()[0]->mode, 2);
  EXPECT_EQ(doc.panoLinks()[0]->modelPath1, e.workDir + QString::fromStdString(kTourOpenA + "_" + kTourOpenB) + "_1.dat");

  // The library holds the saved poses and link values.
  ASSERT_EQ(TessaroGetPanoNodeNum(), 2);
  for (int i = 0; i < 2; ++i) {
    char name[16] = {}, plan[255] = {};
    double x, y, z, vx, vy, dir;
    int cx, cy;
    ASSERT_EQ(TessaroGetPanoNodeParas(name, &x, &y, &z, &vx, &vy, &dir, &cx, &cy, plan, i), 0);
    const Pose& p = kPoses[i];
    EXPECT_STREQ(name, i == 0 ? kTourOpenA.c_str() : kTourOpenB.c_str());
    EXPECT_DOUBLE_EQ(x, p.x);
    EXPECT_DOUBLE_EQ(y, p.y);
    EXPECT_DOUBLE_EQ(z, p.z);
    EXPECT_DOUBLE_EQ(vx, p.vx);
    EXPECT_DOUBLE_EQ(vy, p.vy);
    EXPECT_DOUBLE_EQ(dir, p.dir);
    EXPECT_EQ(cx, p.cx);
    EXPECT_EQ(cy, p.cy);
    EXPECT_STREQ(plan, "grp-00000000.cld");
  }
  ASSERT_EQ(TessaroGetPanoMatchNum(), 1);
  char nameA[16] = {}, nameB[16] = {};
  double v[9];
  int mode = 0;
  ASSERT_EQ(TessaroGetPanoMatchParas(nameA, nameB, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7], &mode,
                                     &v[8], 0),
            0);
  EXPECT_STREQ(nameA, kTourOpenA.c_str());
  EXPECT_STREQ(nameB, kTourOpenB.c_str());
  const double expected[9] = {0.25, -0.5, 0.125, -0.0625, 0.03125, 2.0, 1.75, 3.5, 0.75};
  for (int k = 0; k < 9; ++k) EXPECT_DOUBLE_EQ(v[k], expected[k]) << k;
  EXPECT_EQ(mode, 2);

  // The cloud expanded beside its member and shown.
  EXPECT_TRUE(QFile::exists(e.workDir + "grp-00000000.tmp"));
  EXPECT_TRUE(e.form().widgetPntCloud->loaded());
  EXPECT_EQ(e.form().widgetPntCloud->pointCount(), 1600);
  EXPECT_EQ(e.form().listPano->count(), 2);
  EXPECT_EQ(e.form().comboSelEntryPano->currentIndex(), 0);

  e.form().tabMain->setCurrentIndex(0);
  e.window->resize(1600, 900);
  e.window->show();
  testsupport::WaitUntil([&] { return e.form().widgetPntCloud->isVisible(); }, 3000);
  testsupport::WaitUntil([] { return false; }, 300);
  testsupport::SaveScreenshot(*e.window, "quillane_opened_every_member_kind");

  Choose(e, second);
  e.window->SaveAsRoam();
  EXPECT_EQ(e.messages(), 0);
  const QByteArray a = FileBytes(first), b = FileBytes(second);
  EXPECT_GT(a.size(), 1000);
  EXPECT_TRUE(a == b) << a.size() << " / " << b.size();
}

// Open of hand-made files: what the tour holds afterwards and what the user
// was told.
struct OpenCase {
  const char* what;
  QByteArray bytes;
  bool opens;
  QString message;  // "": none; else kind ":" title ":" text with %1 for the path
};

QByteArray TourXml(const QString& panoramas, const QString& entry, const QString& links, bool linkList = true) {
  QString text = "<pano_group><panorama_list>" + panoramas + "</panorama_list><entry_point pano_id=\"" + entry +
                 "\"/>";
  if (linkList) text += "<pano_link_list>" + links + "</pano_link_list>";
  return (text + "</pano_group>").toUtf8();
}

QByteArray Tour(const QByteArray& xml) { return RoaBytes().Add(kRoaTourXml, kRoaTourXmlName, xml).bytes(); }

const QString kPanoA = "<panorama pano_id=\"" + QString::fromStdString(kTourOpenA) + "\"/>";
const QString kPanoB = "<panorama pano_id=\"" + QString::fromStdString(kTourOpenB) + "\"/>";
const QString kOpenFailed = "warning:Open File:File %1 open failed!";

TEST(TourOpen, OpenTable) {
  const QByteArray ori = [] {
    const testsupport::Bytes bytes = testsupport::WriteOri(testsupport::OriCapture::Make());
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
  }();
  const auto iconOnly = [](const std::string& id) {
    const testsupport::Bytes bytes = testsupport::BuildPanoTestFile(IconOnlyPanoOptions(id)).bytes;
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size()));
  };
  const std::string kC = "defghijklmnopq";
  const QString panoC = "<panorama pano_id=\"" + QString::fromStdString(kC) + "\"/>";
  const OpenCase cases[] = {
      {"missing", QByteArray(), false, kOpenFailed},
      {"magic only", QByteArray("\xC1\x73", 2), true, ""},
      {"one byte", QByteArray(1, '\xC1'), false, "information:Open File:File %1 is empty!"},
      {"C2 73", QByteArray("\xC2\x73", 2), false, kOpenFailed},
      // Its first chunk reads as a member without a name.
      {"capture", ori, false, "warning:Open File:File WORK/ open failed!"},
      {"no link list", Tour(TourXml(kPanoA + kPanoB, "", "", false)), false, kOpenFailed},
      {"entry names nobody", Tour(TourXml(kPanoA + kPanoB, "zzzzzzzzzzzzzz", "")), true, ""},
      {"photo member missing",
       Tour(TourXml("<panorama pano_id=\"" + QString::fromStdString(kTourOpenA) + "\"><link_photo src=\"p.jpg\"/></panorama>",
                    "", "")),
       true, ""},
      {"plan member missing",
       Tour(TourXml("<panorama pano_id=\"" + QString::fromStdString(kTourOpenA) +
                        "\"><location plan_src=\"grp-00000000.png\"/></panorama>",
                    "", "")),
       true, ""},
      {"member without a name",
       RoaBytes().Add(kRoaTourXml, kRoaTourXmlName, TourXml(kPanoA, "", "")).Add(kRoaPhoto, "", "x").bytes(), false,
       "warning:Open File:File WORK/ open failed!"},
      // The second of three panoramas is the entry point; the first never
      // comes, the tour ends in a member without a name.
      {"entry after a panorama that never came",
       RoaBytes()
           .Add(kRoaTourXml, kRoaTourXmlName, TourXml(kPanoA + kPanoB + panoC, QString::fromStdString(kTourOpenB), ""))
           .Add(kRoaPanorama, "b.pno", iconOnly(kTourOpenB))
           .Add(kRoaPanorama, "c.pno", iconOnly(kC))
           .Add(kRoaPhoto, "", "x")
           .bytes(),
       false, "warning:Open File:File WORK/ open failed!"},
      {"type FFE5",
       RoaBytes().Add(kRoaTourXml, kRoaTourXmlName, TourXml(kPanoA, "", "")).Add(0xFFE5, "../notes.txt", "kept").bytes(),
       true, ""},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.what);
    Editor e;
    const QString path = e.root.path() + "/case.roa";
    if (std::string(c.what) != "missing") {
      ASSERT_TRUE(WriteFileBytes(path, c.bytes));
    }
    Choose(e, path);
    e.window->OpenRoam();
    ASSERT_EQ(e.dialogs.shown.at(0).kind, "files");
    EXPECT_EQ(e.dialogs.shown[0].title, "Open File");
    EXPECT_EQ(e.dialogs.shown[0].text, e.appDir + "|roa File(*.roa)");
    const TourDocument& doc = e.doc();
    EXPECT_EQ(Access::RoaPath(*e.window), c.opens ? path : QString());
    if (c.message.isEmpty()) {
      EXPECT_EQ(e.messages(), 0);
    } else {
      ASSERT_EQ(e.messages(), 1);
      const auto& shown = e.dialogs.shown.back();
      EXPECT_EQ((shown.kind + ":" + shown.title + ":" + shown.text).toStdString(),
                QString(c.message).arg(path).replace("WORK/", e.workDir).toStdString());
    }
    EXPECT_EQ(TessaroGetPanoNodeNum(), 0);
    EXPECT_EQ(doc.linkStage, 0);
    const QString what = c.what;
    if (what == "no link list") {
      // The panoramas read before the failure had no files: none stays.
      EXPECT_TRUE(doc.panoItems().empty());
      EXPECT_EQ(e.form().listPano->count(), 0);
    } else if (what == "entry names nobody") {
      EXPECT_EQ(doc.panoItems().size(), 2u);
      EXPECT_EQ(doc.entryIndex, 0);
    } else if (what == "photo member missing") {
      const TagLinkPhoto& photo = doc.panoItems().at(0)->photos.at(0);
      EXPECT_EQ(photo.src, "p.jpg");
      EXPECT_EQ(QSize(photo.width, photo.height), QSize(0, 0));
    } else if (what == "plan member missing") {
      EXPECT_TRUE(doc.panoItems().at(0)->plan_src.isEmpty());
      EXPECT_FALSE(doc.lidarMode);
    } else if (what == "member without a name") {
      EXPECT_TRUE(doc.panoItems().empty());  // its panorama member never came
    } else if (what == "entry after a panorama that never came") {
      // The entry point is looked up again among the panoramas that stay.
      ASSERT_EQ(doc.panoItems().size(), 2u);
      EXPECT_EQ(doc.panoItems()[0]->id, PanoFileReader::DigiFromBase26(kTourOpenB.c_str()));
      EXPECT_EQ(doc.entryIndex, 0);
    } else if (what == "type FFE5") {
      EXPECT_EQ(FileBytes(e.workDir + "notes.txt"), "kept");
      EXPECT_FALSE(QFile::exists(e.root.path() + "/notes.txt"));
      EXPECT_EQ(doc.panoItems().size(), 1u);
      EXPECT_TRUE(doc.panoItems()[0]->path.isEmpty());
    } else if (what != "one byte" && what != "magic only") {
      // A file that is no tour leaves nothing in the work folder.
      EXPECT_EQ(QDir(e.workDir).entryList(QDir::Files).size(), 0) << QDir(e.workDir).entryList().join(",").toStdString();
      EXPECT_TRUE(doc.panoItems().empty());
    } else {
      EXPECT_TRUE(doc.panoItems().empty());
    }
  }
}

TEST(TourOpen, ModeReadsOneUnlessTwoAndAModelMemberMakesItZero) {
  struct ModeCase {
    const char* written;
    bool model;
    int read;
  };
  const ModeCase cases[] = {{"0", false, 1}, {"1", false, 1}, {"0", true, 0}, {"1", true, 0}, {"2", true, 2},
                            {"2", false, 2}, {"x", true, 0}};
  const QString linkAB = "<pano_link pano_id_0=\"" + QString::fromStdString(kTourOpenB) + "\" pano_id_1=\"" +
                         QString::fromStdString(kTourOpenA) + "\" mode=\"%1\"/>";
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(std::string(c.written) + (c.model ? " with model" : ""));
    Editor e;
    RoaBytes file;
    file.Add(kRoaTourXml, kRoaTourXmlName, TourXml(kPanoA + kPanoB, "", linkAB.arg(c.written)));
    // The name puts the lower identifier first, whatever the link's order.
    if (c.model) file.Add(kRoaLinkModel, QString::fromStdString(kTourOpenA + "_" + kTourOpenB) + "_1.dat", "m");
    const QString path = e.root.path() + "/mode.roa";
    ASSERT_TRUE(WriteFileBytes(path, file.bytes()));
    Choose(e, path);
    e.window->OpenRoam();
    ASSERT_EQ(e.doc().panoLinks().size(), 1u);
    const TagPanoLink& link = *e.doc().panoLinks()[0];
    EXPECT_EQ(link.mode, c.read);
    EXPECT_EQ(link.modelPath1, c.model ? e.workDir + QString::fromStdString(kTourOpenA + "_" + kTourOpenB) + "_1.dat" : QString());
    EXPECT_TRUE(link.modelPath0.isEmpty());
    EXPECT_EQ(e.doc().linkStage, 1);
  }
}

// A tour file kept in the work folder holding a member of its own name:
// the member is refused before the file could be emptied under the reader.
TEST(TourOpen, AMemberNeverReplacesTheTourFileBeingRead) {
  Editor e;
  const QString path = e.workDir + "self.roa";
  const QByteArray bytes =
      RoaBytes().Add(kRoaTourXml, kRoaTourXmlName, TourXml(kPanoA, "", "")).Add(0xFFE5, "self.roa", "x").bytes();
  ASSERT_TRUE(WriteFileBytes(path, bytes));
  Choose(e, path);
  e.window->OpenRoam();
  ASSERT_EQ(e.messages(), 1);
  EXPECT_EQ(e.dialogs.shown.back().text, "File " + path + " open failed!");
  EXPECT_EQ(FileBytes(path), bytes);
  EXPECT_TRUE(Access::RoaPath(*e.window).isEmpty());
}

// A tour file cut inside its second panorama, and one whose tour text nests
// 60,000 levels deep (180 KB): both fail to open with the warning, the
// editor keeps what has its files (the first panorama, its photo), and the
// next Save writes a complete tour.
TEST(TourOpen, ACutOrDeeplyNestedTourFailsAndTheNextSaveSucceeds) {
  Editor e;
  e.Add({IconOnlyPano(e, "hall.pno", kTourOpenA), IconOnlyPano(e, "room.pno", kTourOpenB)});
  ASSERT_EQ(e.doc().panoItems().size(), 2u);
  TagLinkPhoto photo;
  photo.src = e.workDir + "door.jpg";
  ASSERT_TRUE(WriteFileBytes(photo.src, "jpeg"));
  e.doc().Panorama(0)->photos.push_back(photo);
  e.doc().Panorama(1)->photos.push_back(photo);
  e.doc().AddLink(std::make_unique<TagPanoLink>(MakeHandLink(*e.doc().Panorama(0), *e.doc().Panorama(1))));
  const QString whole = e.root.path() + "/whole.roa";
  Choose(e, whole);
  e.window->SaveRoam();
  ASSERT_EQ(e.messages(), 0);
  const QByteArray bytes = FileBytes(whole);
  const auto members = RoaMembers(whole);
  ASSERT_EQ(members.size(), 5u);
  ASSERT_EQ(members[2], std::make_pair(static_cast<uint16_t>(kRoaPanorama), QString("room.pno")));
  // Cut in the middle of the second panorama's data.
  const int room = bytes.indexOf(QByteArray("room.pno"));
  ASSERT_GT(room, 0);
  const QByteArray cut = bytes.left(room + 256 + 4 + 100);

  const QByteArray nested = "<pano_group><panorama_list>" + QByteArray("<g>").repeated(60000);
  // The first panorama and one of its pictures came before the cut; the
  // other picture and the plan, named with a folder, never came.
  const QString hallXml = "<panorama pano_id=\"" + QString::fromStdString(kTourOpenA) +
                          "\"><location plan_src=\"sub/plan.png\"/><link_photo src=\"door.jpg\"/>"
                          "<link_photo src=\"sub/gone.jpg\"/></panorama>";
  const QByteArray photoThenCut = RoaBytes()
                                      .Add(kRoaTourXml, kRoaTourXmlName, TourXml(hallXml + kPanoB, "", ""))
                                      .AddFile(kRoaPanorama, e.root.path() + "/hall.pno")
                                      .Add(kRoaPhoto, "door.jpg", "jpeg")
                                      .bytes() +
                                  QByteArray(1, '\xE3');
  struct Case {
    const char* what;
    QByteArray bytes;
    size_t panoramas, photos;
    std::vector<QString> saved;  // the members after the tour text
  } cases[] = {{"cut", cut, 1, 0, {"hall.pno"}},
               {"nested", Tour(nested), 0, 0, {"new.pno"}},
               {"photo then cut", photoThenCut, 1, 1, {"hall.pno", "door.jpg"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    e.dialogs.shown.clear();
    e.window->NewRoam();
    const QString path = e.root.path() + "/" + c.what + ".roa";
    ASSERT_TRUE(WriteFileBytes(path, c.bytes));
    Choose(e, path);
    e.window->OpenRoam();
    ASSERT_EQ(e.messages(), 1);
    EXPECT_EQ(e.dialogs.shown.back().text, "File " + path + " open failed!");
    const TourDocument& doc = e.doc();
    ASSERT_EQ(doc.panoItems().size(), c.panoramas);
    EXPECT_EQ(e.form().listPano->count(), static_cast<int>(c.panoramas));
    EXPECT_TRUE(doc.panoLinks().empty());
    if (c.panoramas == 1) {
      EXPECT_EQ(doc.panoItems()[0]->path, e.workDir + "hall.pno");
      EXPECT_TRUE(doc.panoItems()[0]->plan_src.isEmpty());
      ASSERT_EQ(doc.panoItems()[0]->photos.size(), c.photos);
      if (c.photos == 1) {
        EXPECT_EQ(doc.panoItems()[0]->photos[0].src, e.workDir + "door.jpg");
      }
    }

    // A new tour saves, and so does what stayed of the cut ones.
    if (c.panoramas == 0) e.Add({IconOnlyPano(e, "new.pno", kTourOpenB)});
    const QString saved = e.root.path() + "/" + c.what + "-saved.roa";
    Choose(e, saved);
    e.window->SaveRoam();
    EXPECT_EQ(e.messages(), 1);
    std::vector<QString> names;
    for (const auto& member : RoaMembers(saved)) names.push_back(member.second);
    std::vector<QString> expected = {kRoaTourXmlName};
    expected.insert(expected.end(), c.saved.begin(), c.saved.end());
    EXPECT_EQ(names, expected);
  }
}

// Save of small tours: the members the file holds.
TEST(TourOpen, SaveTable) {
  using Members = std::vector<std::pair<uint16_t, QString>>;
  const Members xmlAndHall = {{kRoaTourXml, kRoaTourXmlName}, {kRoaPanorama, "hall.pno"}};
  struct SaveCase {
    const char* what;
    Members members;
  };
  const SaveCase cases[] = {
      {"no panorama", {}},
      {"one panorama", xmlAndHall},
      {"link with only _1.dat", {}},
      {"photo without picture", xmlAndHall},
      {"plan of two panoramas", {}},
  };
  for (const SaveCase& c : cases) {
    SCOPED_TRACE(c.what);
    Editor e;
    const std::string what = c.what;
    Members expected = c.members;
    if (what != "no panorama") e.Add({IconOnlyPano(e, "hall.pno", kTourOpenA)});
    if (what == "link with only _1.dat" || what == "plan of two panoramas") {
      e.Add({IconOnlyPano(e, "room.pno", kTourOpenB)});
      expected = xmlAndHall;
      expected.push_back({kRoaPanorama, "room.pno"});
    }
    if (what == "link with only _1.dat") {
      auto link = std::make_unique<TagPanoLink>(MakeHandLink(*e.doc().Panorama(0), *e.doc().Panorama(1)));
      link->modelPath1 = e.workDir + QString::fromStdString(kTourOpenA + "_" + kTourOpenB) + "_1.dat";
      ASSERT_TRUE(WriteFileBytes(link->modelPath1, "m"));
      e.doc().AddLink(std::move(link));
      expected.push_back({kRoaLinkModel, QString::fromStdString(kTourOpenA + "_" + kTourOpenB) + "_1.dat"});
    } else if (what == "photo without picture") {
      e.doc().Panorama(0)->photos.push_back(TagLinkPhoto());
    } else if (what == "plan of two panoramas") {
      ASSERT_TRUE(WriteFileBytes(e.workDir + "plan00000000.png", "png"));
      e.doc().Panorama(0)->plan_src = e.doc().Panorama(1)->plan_src = e.workDir + "plan00000000.png";
      expected.push_back({kRoaPlan, "plan00000000.png"});
    }
    const QString path = e.root.path() + "/saved.roa";
    Choose(e, path);
    e.window->SaveRoam();
    EXPECT_EQ(e.messages(), 0);
    EXPECT_EQ(e.dialogs.shown.back().title, "Save File");
    EXPECT_EQ(e.dialogs.shown.back().text, e.appDir + "|roa File(*.roa)");
    EXPECT_FALSE(e.doc().hasChanged);
    EXPECT_EQ(Access::RoaPath(*e.window), path);
    ASSERT_TRUE(QFile::exists(path));
    if (what == "no panorama") {
      EXPECT_EQ(QFileInfo(path).size(), 0);
    }
    EXPECT_EQ(RoaMembers(path), expected);
  }
}

}  // namespace

namespace {
// After a failed open the lists show what the editor holds: the panorama
// list and the three panorama choosers name the records of the tour, the
// link table its links, for a two-panorama tour with a link cut at every
// point from inside its tour text to its last byte, opened over a tour of
// other panoramas with the question answered No. Behind the file dialog and
// the message of the failure, the lists name no panorama the editor no
// longer holds.
TEST(TourOpen, AfterAFailedOpenTheListsShowWhatTheEditorHolds) {
  Editor e;
  const auto listsNameOnlyHeld = [&e](const QString& when) {
    std::set<QString> held;
    for (const auto& item : e.doc().panoItems()) held.insert(item->base_name);
    for (int i = 0; i < e.form().listPano->count(); ++i)
      EXPECT_EQ(held.count(e.form().listPano->item(i)->text()), 1u) << when.toStdString();
    for (const QComboBox* chooser : {e.form().comboSelPano0, e.form().comboSelPano1, e.form().comboSelEntryPano})
      for (int i = 0; i < chooser->count(); ++i)
        EXPECT_EQ(held.count(chooser->itemText(i)), 1u) << when.toStdString();
    EXPECT_LE(e.form().tableLink->rowCount(), static_cast<int>(e.doc().panoLinks().size())) << when.toStdString();
  };
  e.Add({IconOnlyPano(e, "hall.pno", kTourOpenA), IconOnlyPano(e, "room.pno", kTourOpenB)});
  ASSERT_EQ(e.doc().panoItems().size(), 2u);
  e.doc().AddLink(std::make_unique<TagPanoLink>(MakeHandLink(*e.doc().Panorama(0), *e.doc().Panorama(1))));
  const QString whole = e.root.path() + "/pair.roa";
  Choose(e, whole);
  e.window->SaveRoam();
  const QByteArray bytes = FileBytes(whole);
  ASSERT_GT(bytes.size(), 1000);
  const std::string kOther = "efghijklmnopqr";
  for (int cut = 2; cut < bytes.size(); cut += cut < 600 ? 37 : bytes.size() / 23) {
    SCOPED_TRACE(cut);
    e.window->NewRoam();
    e.Add({IconOnlyPano(e, "other.pno", kOther)});
    ASSERT_EQ(e.form().listPano->count(), 1);
    const QString path = e.root.path() + "/cut.roa";
    ASSERT_TRUE(WriteFileBytes(path, bytes.left(cut)));
    e.dialogs.shown.clear();
    e.dialogs.answers.push_back(QMessageBox::No);
    Choose(e, path);
    e.dialogs.onShown = [&](const testsupport::ScriptedDialogs::Shown& shown) {
      if (shown.title == "Open File") listsNameOnlyHeld(shown.kind + ": " + shown.text);
    };
    e.window->OpenRoam();
    e.dialogs.onShown = nullptr;
    EXPECT_GE(e.dialogs.shown.size(), 2) << "the question and the file dialog";
    const TourDocument& doc = e.doc();
    std::vector<QString> held, listed, chooser0, chooser1, entry;
    for (const auto& item : doc.panoItems()) held.push_back(item->base_name);
    for (int i = 0; i < e.form().listPano->count(); ++i) listed.push_back(e.form().listPano->item(i)->text());
    for (int i = 0; i < e.form().comboSelPano0->count(); ++i) chooser0.push_back(e.form().comboSelPano0->itemText(i));
    for (int i = 0; i < e.form().comboSelPano1->count(); ++i) chooser1.push_back(e.form().comboSelPano1->itemText(i));
    for (int i = 0; i < e.form().comboSelEntryPano->count(); ++i)
      entry.push_back(e.form().comboSelEntryPano->itemText(i));
    EXPECT_EQ(listed, held);
    EXPECT_EQ(chooser0, held);
    EXPECT_EQ(chooser1, held);
    EXPECT_EQ(entry, held);
    EXPECT_EQ(e.form().tableLink->rowCount(), static_cast<int>(doc.panoLinks().size()));
    for (const auto& item : doc.panoItems()) EXPECT_NE(item->id, PanoFileReader::DigiFromBase26(kOther.c_str())) << cut;
  }
}
}  // namespace
