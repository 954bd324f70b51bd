/*
 * Tests the tour file from both sides: SaveTourFile and the member writer produce files, and
 * RoaWalker reads them back. Expected bytes are put together here by Le and Header from literal
 * numbers, so a wrong constant shared by writer and reader would still show. SevenMemberTour
 * supplies a complete tour with real source files, while the table tests write small broken files
 * by hand. The files go to the test framework's temporary folder, under names chosen by each test.
 */
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>

#include <string>
#include <utility>
#include <vector>

#include "apps/quillane/RoaFormat.h"
#include "apps/quillane/RoaMemberWriter.h"
#include "apps/quillane/RoaWalker.h"
#include "apps/quillane/TourFileWriter.h"
#include "apps/quillane/TourXmlWriter.h"
#include "apps/quillane/tests/TourFixtures.h"
#include "apps/shared/PanoFileReader.h"
#include "tests/support/OriWriter.h"
#include "tests/support/PanoTestWriter.h"

namespace {

using Bytes = std::vector<uint8_t>;

QString Temp(const std::string& name) { return QString::fromStdString(::testing::TempDir() + name); }

// A failed ASSERT leaves this helper alone; the calling test goes on and fails at its own checks.
void WriteBytes(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_EQ(file.write(bytes), bytes.size());
}
// A file that cannot be opened reads as empty, so a comparison with expected content fails without
// a separate check.
QByteArray ReadBytes(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
// Lowest byte first: Le(0x73C1, 2) gives C1 73, which is why the one-byte file in the walker table
// holds C1.
QByteArray Le(uint32_t value, int bytes) {
  QByteArray out;
  for (int i = 0; i < bytes; ++i) out.append(static_cast<char>(value >> (8 * i)));
  return out;
}
// A member header is 2 bytes of type, 256 of name and 4 of data size, 262 in all.
QByteArray Header(uint16_t type, const QString& name, uint32_t size) {
  return Le(type, 2) + RoaNameField(name) + Le(size, 4);
}

// Collects members until the walker reports something other than kMember, and leaves that final
// result in last. Members read before an error are still returned, so a test can check how far the
// walk came.
std::vector<RoaMemberInfo> Walk(const QString& path, RoaWalkResult* last) {
  std::vector<RoaMemberInfo> members;
  RoaWalker walker;
  *last = walker.Open(path);
  // Open reports success as kEnd; any other result means there is nothing to walk.
  if (*last != RoaWalkResult::kEnd) return members;
  RoaMemberInfo member;
  while ((*last = walker.Next(&member)) == RoaWalkResult::kMember) members.push_back(member);
  return members;
}

// The seven-member tour: two panoramas, one link with both model files, one
// photo hot spot and one plan file named by both panoramas.
struct SevenMemberTour {
  TourDocument tour;
  // What was written into each panorama file, kept so that tiles read back from the tour can be
  // compared with it.
  testsupport::PanoTestFile pano[2];
  // The source files in the order their members should follow the XML: panoramas, link models,
  // photo, plan.
  std::vector<QString> sources;

  SevenMemberTour() {
    const QString dir = Temp("seven/");
    QDir().mkpath(dir);
    // The first identifier sorts lower, and a hand-made link puts the lower one first, so it also
    // comes first in the model file names.
    const char* ids[2] = {"bcdefghijklmno", "cdefghijklmnop"};
    for (int i = 0; i < 2; ++i) {
      testsupport::PanoTestOptions options;
      options.identifier = ids[i];
      const QString path = dir + QString("pano %1.pno").arg(i);
      EXPECT_TRUE(testsupport::WritePanoTestFile(path.toStdString(), options, &pano[i]));
      auto item = tourtest::Panorama(ids[i], path);
      // Both panoramas name the same plan, which must be stored once; that makes seven members
      // with the XML and not eight.
      item->plan_src = dir + "map00000000.png";
      tour.AddPanorama(std::move(item));
    }
    WriteBytes(dir + "map00000000.png", QByteArray("plan bytes"));
    WriteBytes(dir + "photo.jpg", QByteArray(3000, 'j'));
    WriteBytes(dir + "bcdefghijklmno_cdefghijklmnop_0.dat", QByteArray("model 0"));
    // An empty model file, so that the tour also holds a member without data.
    WriteBytes(dir + "bcdefghijklmno_cdefghijklmnop_1.dat", QByteArray());
    TagLinkPhoto photo;
    photo.src = dir + "photo.jpg";
    tour.Panorama(1)->photos.push_back(photo);
    TagPanoLink link = MakeHandLink(*tour.panoItems()[0], *tour.panoItems()[1]);
    link.modelPath0 = dir + "bcdefghijklmno_cdefghijklmnop_0.dat";
    link.modelPath1 = dir + "bcdefghijklmno_cdefghijklmnop_1.dat";
    // The document gets its own copy of the link, so the local one can still supply the model
    // paths below.
    tour.AddLink(std::make_unique<TagPanoLink>(link));
    sources = {tour.panoItems()[0]->path, tour.panoItems()[1]->path, link.modelPath0, link.modelPath1,
               photo.src, tour.panoItems()[0]->plan_src};
  }
};

TEST(TourFile, SevenMemberTourIsWrittenInOrderWithEachHeaderAtItsOffset) {
  SevenMemberTour seven;
  const QString path = Temp("seven.roa");
  ASSERT_EQ(SaveTourFile(path, seven.tour, 0).result, TourSaveResult::kOk);
  const QByteArray bytes = ReadBytes(path);
  // Made with the same second argument as the save above, so that the text matches the stored
  // member.
  const QByteArray xml = CreateXMLString(seven.tour, 0).toUtf8();

  // The member types as the format numbers them, written out here: the
  // writer and the reader share their constants.
  QByteArray expected = Le(0x73C1, 2) + Header(0xFFE0, "pano_group.xml", static_cast<uint32_t>(xml.size())) + xml;
  // One type for each entry of sources, in the same order: two panoramas, two link models, a photo
  // and a plan.
  const uint16_t types[] = {0xFFE1, 0xFFE1, 0xFFE2, 0xFFE2, 0xFFE3, 0xFFE4};
  for (size_t i = 0; i < seven.sources.size(); ++i) {
    const QByteArray data = ReadBytes(seven.sources[i]);
    expected += Header(types[i], FileNamePart(seven.sources[i]), static_cast<uint32_t>(data.size())) + data;
  }
  // The sizes are compared first, as their numbers tell more about a failure than the plain true
  // or false of the next check.
  ASSERT_EQ(bytes.size(), expected.size());
  EXPECT_TRUE(bytes == expected);

  RoaWalkResult last;
  const std::vector<RoaMemberInfo> members = Walk(path, &last);
  EXPECT_EQ(last, RoaWalkResult::kEnd);
  ASSERT_EQ(members.size(), 7u);
  EXPECT_EQ(members[0].name, "pano_group.xml");
  EXPECT_EQ(members[1].name, "pano 0.pno");
  EXPECT_EQ(members[4].name, "bcdefghijklmno_cdefghijklmnop_1.dat");
  EXPECT_EQ(members[4].size, 0u);
  // Starts behind the 2-byte magic. The XML's data then begins at 2 + 262 = 264, and every later
  // header must start exactly where the data before it ends.
  int64_t at = 2;
  for (const RoaMemberInfo& member : members) {
    EXPECT_EQ(member.offset, at + kRoaHeaderBytes) << member.name.toStdString();
    at = member.offset + member.size;
  }

  // Saved again: the same bytes.
  const QString again = Temp("seven-again.roa");
  ASSERT_EQ(SaveTourFile(again, seven.tour, 0).result, TourSaveResult::kOk);
  EXPECT_TRUE(ReadBytes(again) == bytes);
}

TEST(TourFile, WalkedAndWrittenBackMemberByMemberIsIdenticalAndPanoramasOpenInPlace) {
  SevenMemberTour seven;
  const QString path = Temp("walk.roa"), copy = Temp("walk-copy.roa");
  ASSERT_EQ(SaveTourFile(path, seven.tour, 0).result, TourSaveResult::kOk);

  RoaWalker walker;
  ASSERT_EQ(walker.Open(path), RoaWalkResult::kEnd);
  QFile out(copy);
  ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
  ASSERT_TRUE(WriteRoaMagic(out));
  RoaMemberInfo member;
  // Panorama members come in tour order, so this count is also the index of the matching entry in
  // seven.pano.
  int panoramas = 0;
  while (walker.Next(&member) == RoaWalkResult::kMember) {
    // WriteRoaMember is given a size but no offset, so the file has to stand at the member's first
    // data byte.
    ASSERT_TRUE(walker.File().seek(member.offset));
    ASSERT_TRUE(WriteRoaMember(out, member.type, member.name, walker.File(), member.size));
    // Every member is copied, but the tile check below applies to panoramas alone.
    if (member.type != kRoaPanorama) continue;
    const testsupport::PanoTestFile& source = seven.pano[panoramas++];
    PanoFileReader reader;
    // The reader opens the tour file itself at the member's offset, without extracting the
    // panorama first; 0 means success.
    ASSERT_EQ(reader.OpenPanoFileWithOffset(path.toLocal8Bit().constData(), member.offset,
                                            static_cast<int32_t>(member.size)), 0);
    for (const testsupport::PanoTestTile& tile : source.tiles) {
      int32_t size = 0;
      // The unique_ptr takes over the returned array and frees it with delete[].
      std::unique_ptr<unsigned char[]> got(reader.GetJpgDataBuf(&size, tile.level, tile.column, tile.row));
      ASSERT_EQ(size, static_cast<int32_t>(tile.jpeg.size()));
      // A tile without data has no bytes to compare; its size was checked above.
      if (size > 0) {
        EXPECT_EQ(Bytes(got.get(), got.get() + size), tile.jpeg);
      }
    }
  }
  // Guards against a walk that stops early and so skips the tile checks.
  EXPECT_EQ(panoramas, 2);
  // Closing flushes buffered bytes, which must be on disk before the copy is read back.
  out.close();
  EXPECT_TRUE(ReadBytes(copy) == ReadBytes(path));
}

// An output that, once armed, cuts its source file short at its next
// write (the member's header): the copy then meets the end of the file
// before its size.
class ShrinkingSourceOutput : public QBuffer {
public:
  ShrinkingSourceOutput(QString source, int64_t shrinkTo) : source_(std::move(source)), shrinkTo_(shrinkTo) {}
  void ShrinkAtNextWrite() { armed_ = true; }

protected:
  // The cut happens before the data is passed on to the buffer. Once the resize succeeds the
  // output disarms itself; if it fails, the next write tries again.
  qint64 writeData(const char* data, qint64 size) override {
    if (armed_) armed_ = !QFile::resize(source_, shrinkTo_);
    return QBuffer::writeData(data, size);
  }

private:
  QString source_;
  int64_t shrinkTo_;
  bool armed_ = false;
};

// A source file that shrinks while it is copied: the member's size field
// says what was stored, and what is written next follows the stored bytes.
TEST(TourFile, SourceThatShrinksWhileCopiedStoresWhatItGave) {
  const QString source = Temp("shrinking.jpg");
  QByteArray bytes(5000, '\0');
  // Multiplying by 7 makes neighbouring bytes differ, and the pattern repeats only after 256
  // bytes, so data copied from a slightly wrong position would not match.
  for (int i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  WriteBytes(source, bytes);
  ShrinkingSourceOutput out(source, 1234);
  ASSERT_TRUE(out.open(QIODevice::ReadWrite));
  ASSERT_TRUE(WriteRoaMagic(out));
  // A member in front puts the shrinking member's header at 2 + 262 + 3 = 267, so a size field
  // written at a position counted from the file's start would show.
  ASSERT_TRUE(WriteRoaMember(out, 0xFFE3, "first.jpg", QByteArray("abc")));
  // Armed after the first member is complete, so the cut falls into the copy that follows.
  out.ShrinkAtNextWrite();
  ASSERT_EQ(CopyFileAsRoaMember(out, 0xFFE3, source), RoaCopyResult::kOk);
  // Confirms that the source really was cut; otherwise the test would prove nothing.
  ASSERT_EQ(QFile(source).size(), 1234);
  // Shows that writing continues right behind the 1234 stored bytes, neither at the size field nor
  // where 5000 bytes would have ended.
  ASSERT_TRUE(WriteRoaMember(out, 0xFFE4, "after.png", QByteArray("xy")));
  // The second header must say 1234, not the 5000 bytes the file had at the start. The whole
  // output is 2 + 265 + 1496 + 264 = 2027 bytes.
  const QByteArray expected = Le(0x73C1, 2) + Header(0xFFE3, "first.jpg", 3) + "abc" +
                              Header(0xFFE3, "shrinking.jpg", 1234) + bytes.left(1234) + Header(0xFFE4, "after.png", 2) +
                              "xy";
  EXPECT_EQ(out.data().size(), expected.size());
  EXPECT_TRUE(out.data() == expected);
}

TEST(TourFile, NameFieldFillsUpWithZeroBytesBelow256) {
  // A name that fills all 256 bytes has no closing zero, and a longer one is cut to 256; at 255
  // characters there is room for one zero byte.
  EXPECT_EQ(RoaNameField(QString(256, 'n')), QByteArray(256, 'n'));
  EXPECT_EQ(RoaNameField(QString(300, 'n')), QByteArray(256, 'n'));
  EXPECT_EQ(RoaNameField(QString(255, 'n')), QByteArray(255, 'n') + QByteArray(1, '\0'));
  // The character takes two bytes in UTF-8. The explicit length 3 keeps the zero byte in the
  // expected value.
  EXPECT_EQ(RoaNameField("ü").left(3), QByteArray("\xc3\xbc\0", 3));
}

TEST(TourFile, EmptyTourIsAZeroByteFileAndAFailedSaveKeepsTheOldFile) {
  TourDocument empty;
  const QString path = Temp("empty.roa");
  // Old content is put there first, so an empty result shows that the save replaced it.
  WriteBytes(path, "old");
  EXPECT_EQ(SaveTourFile(path, empty, 0).result, TourSaveResult::kOk);
  EXPECT_EQ(ReadBytes(path).size(), 0);

  TourDocument moved;
  // The panorama's source file does not exist, so the save fails while collecting data, and the
  // outcome must name that path.
  moved.AddPanorama(tourtest::Panorama("bbbbbbbbbbbbbb", Temp("gone/away.pno")));
  WriteBytes(path, "previous tour");
  const TourSaveOutcome outcome = SaveTourFile(path, moved, 0);
  EXPECT_EQ(outcome.result, TourSaveResult::kWriteFailed);
  EXPECT_EQ(outcome.failedSource, Temp("gone/away.pno"));
  EXPECT_EQ(ReadBytes(path), QByteArray("previous tour"));
  // The same tour with its missing source now reports kCannotCreate: a target that cannot be
  // created is noticed before the sources are copied.
  EXPECT_EQ(SaveTourFile(Temp("no/such/folder.roa"), moved, 0).result, TourSaveResult::kCannotCreate);
}

TEST(TourFile, MemberOrderSkipsMissingFilesAndRepeatedPlans) {
  TourDocument tour;
  for (const char* id : {"bbbbbbbbbbbbbb", "cccccccccccccc", "dddddddddddddd"}) {
    auto item = tourtest::Panorama(id, QString("/p/") + id + ".pno");
    // The plans run a, b, a over the three panoramas, so the third must add nothing.
    item->plan_src = id[0] == 'c' ? "/w/b.png" : "/w/a.png";
    // A photo without a source path, which must not appear in the list.
    TagLinkPhoto none;
    item->photos.push_back(none);
    tour.AddPanorama(std::move(item));
  }
  TagPanoLink link = MakeHandLink(*tour.panoItems()[0], *tour.panoItems()[1]);
  // The first model path stays empty, so the link contributes one file.
  link.modelPath1 = "/w/m_1.dat";
  tour.AddLink(std::make_unique<TagPanoLink>(link));
  std::vector<std::pair<uint16_t, QString>> got;
  // None of these paths needs to exist, as the list comes from the document and not from the disk.
  for (const RoaSourceFile& s : TourFileSources(tour)) got.emplace_back(s.type, s.path);
  const std::vector<std::pair<uint16_t, QString>> want = {
      {kRoaPanorama, "/p/bbbbbbbbbbbbbb.pno"}, {kRoaPanorama, "/p/cccccccccccccc.pno"},
      {kRoaPanorama, "/p/dddddddddddddd.pno"}, {kRoaLinkModel, "/w/m_1.dat"},
      {kRoaPlan, "/w/a.png"},                  {kRoaPlan, "/w/b.png"}};
  // Order goes by kind, then by first appearance: all panoramas, then models, then plans.
  EXPECT_EQ(got, want);
}

// Every form a walk must refuse or accept, on small files.
TEST(TourFile, WalkerTable) {
  const QByteArray magic = Le(0x73C1, 2);
  const QByteArray member = Header(kRoaPhoto, "a.jpg", 3) + "abc";
  // Each case gives the file's bytes, the result that ends the walk and the number of members read
  // before it. With a 262-byte header, cuts after 1, 257 and 261 bytes fall in the type, in the
  // name and one byte before the end of the size. Size 0x7FFFFFFF is still an allowed number and
  // fails because the data is missing, while 0x80000000 is refused as a number. "../.." and "dir/"
  // fail because their last components are ".." and empty.
  struct Case {
    const char* name;
    QByteArray bytes;
    RoaWalkResult result;
    size_t members;
  } cases[] = {
      {"zero bytes", QByteArray(), RoaWalkResult::kEmpty, 0},
      {"one byte", QByteArray(1, '\xC1'), RoaWalkResult::kEmpty, 0},
      {"magic only", magic, RoaWalkResult::kEnd, 0},
      {"capture of the other kind", Le(0x73C2, 2) + member, RoaWalkResult::kNotTourFile, 0},
      {"one member", magic + member, RoaWalkResult::kEnd, 1},
      {"empty member", magic + Header(kRoaPlan, "p.png", 0) + member, RoaWalkResult::kEnd, 2},
      {"header cut after 1", magic + member + QByteArray(1, '\xE3'), RoaWalkResult::kCutShort, 1},
      {"header cut after 257", magic + member + Header(kRoaPhoto, "b", 0).left(257), RoaWalkResult::kCutShort, 1},
      {"header cut after 261", magic + member + Header(kRoaPhoto, "b", 0).left(261), RoaWalkResult::kCutShort, 1},
      {"data shorter than its size", magic + member + Header(kRoaPhoto, "b", 4) + "abc", RoaWalkResult::kCutShort, 1},
      {"size 0x80000000", magic + Header(kRoaPhoto, "b", 0x80000000u), RoaWalkResult::kSizeTooLarge, 0},
      {"size 0xFFFFFFFF", magic + Header(kRoaPhoto, "b", 0xFFFFFFFFu), RoaWalkResult::kSizeTooLarge, 0},
      {"size 0x7FFFFFFF past the end", magic + Header(kRoaPhoto, "b", 0x7FFFFFFFu), RoaWalkResult::kCutShort, 0},
      {"empty name", magic + Header(kRoaPhoto, "", 0), RoaWalkResult::kBadName, 0},
      {"dot", magic + Header(kRoaPhoto, ".", 0), RoaWalkResult::kBadName, 0},
      {"dot dot", magic + Header(kRoaPhoto, "../..", 0), RoaWalkResult::kBadName, 0},
      {"folder", magic + Header(kRoaPhoto, "dir/", 0), RoaWalkResult::kBadName, 0},
      {"tour XML of any name", magic + Header(kRoaTourXml, "", 0), RoaWalkResult::kEnd, 1},
  };
  for (const Case& c : cases) {
    // One file serves all cases, since WriteBytes truncates it each time.
    const QString path = Temp("walk-table.roa");
    WriteBytes(path, c.bytes);
    RoaWalkResult last;
    EXPECT_EQ(Walk(path, &last).size(), c.members) << c.name;
    EXPECT_EQ(last, c.result) << c.name;
  }
  RoaWalker walker;
  // A file that is missing is told apart from an empty one, which gives kEmpty.
  EXPECT_EQ(walker.Open(Temp("does-not-exist.roa")), RoaWalkResult::kCannotOpen);
}

TEST(TourFile, NamesKeepTheirLastComponent) {
  struct Case {
    // A byte array rather than a C string, so that one case can carry a zero byte inside. Its name
    // ends at that zero before the last component is looked for, which gives "z.dat" and not "w".
    QByteArray field;
    const char* name;
  } cases[] = {
      {"../../etc/passwd", "passwd"}, {"/abs/path/x.png", "x.png"}, {"C:\\dir\\sub\\y.jpg", "y.jpg"},
      {"a/b\\c", "c"},                {QByteArray("z.dat\0hidden/w", 14), "z.dat"}, {"plain.pno", "plain.pno"},
      {"caf\xc3\xa9.jpg", "caf\xc3\xa9.jpg"},
  };
  for (const Case& c : cases) {
    // Pads the field to its full width: the 16 bytes of "../../etc/passwd" get 240 zero bytes.
    const QByteArray field = c.field + QByteArray(256 - c.field.size(), '\0');
    EXPECT_EQ(RoaMemberName(field.constData(), 256), QString::fromUtf8(c.name)) << c.field.toStdString();
  }
  // With no zero byte in the field, the name has to stop at the given length of 256.
  EXPECT_EQ(RoaMemberName(QByteArray(256, 'q').constData(), 256), QString(256, 'q'));
}

TEST(TourFile, CaptureContainerWithTheSameMagicFails) {
  const QString path = Temp("capture.ori");
  const Bytes bytes = testsupport::WriteOri(testsupport::OriCapture::Make());
  WriteBytes(path, QByteArray(reinterpret_cast<const char*>(bytes.data()), static_cast<int>(bytes.size())));
  RoaWalkResult last;
  Walk(path, &last);
  // The exact error is left open; what matters is that the walk does not reach a regular end.
  EXPECT_NE(last, RoaWalkResult::kEnd);
  EXPECT_NE(last, RoaWalkResult::kMember);
}

}  // namespace
