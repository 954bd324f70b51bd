/*
 * Feeds XML text to ReadTourXml and compares the returned result kind and the records it leaves in
 * a TourDocument. Each input gets a fresh document, because the reader fills the one it is given
 * and can leave panoramas there even when it fails later. The number tests also call ReadXmlDouble
 * and ReadXmlInt directly. The last test goes the full circle: build a tour, write it with
 * CreateXMLString, read it, let AsIfMembersArrived fill in what the XML does not carry, then write
 * again and compare the bytes.
 */
#include "apps/quillane/TourXmlReader.h"

#include <gtest/gtest.h>

#include <QLocale>

#include <clocale>
#include <iterator>
#include <string>

#include "apps/quillane/TourXmlWriter.h"
#include "apps/quillane/tests/TourFixtures.h"

namespace {

// Supplies the entry point and link list whose absence is a failure of its own, so that the body
// alone decides the result. The body lands inside panorama_list, which is already the second level
// of nesting.
QByteArray Xml(const std::string& body) {
  return QByteArray::fromStdString("<pano_group><entry_point/><panorama_list>" + body + "</panorama_list><pano_link_list/></pano_group>");
}

// The entry point comes after the panorama list here, so the children of pano_group need not
// follow the writer's order. Expected angles are spelled with 13 decimals because EXPECT_EQ
// compares doubles exactly; a fuller half pi would not be equal.
TEST(TourXmlReader, MissingAttributesTakeTheirDefaults) {
  TourDocument tour;
  const QByteArray xml =
      "<pano_group><panorama_list><panorama><location/><link_photo/><link_info/></panorama>"
      "<panorama pano_id='b'/></panorama_list><entry_point/><pano_link_list><pano_link pano_id_1='c'/>"
      "</pano_link_list></pano_group>";
  ASSERT_EQ(ReadTourXml(xml, tour), TourXmlResult::kOk);
  // The panorama without an identifier reads as id 0 and 'b' as id 1, so the second is no repeat
  // of the first and both are kept.
  ASSERT_EQ(tour.panoItems().size(), 2u);
  const TagPanoItem& item = *tour.panoItems()[0];
  EXPECT_EQ(item.id, 0u);
  EXPECT_FALSE(item.lidar);
  EXPECT_EQ(item.plan_center_x, 0);
  // A missing plan_src gives an empty text, while a missing caption or src of a photo or info
  // gives the text "0".
  EXPECT_TRUE(item.plan_src.isEmpty());
  ASSERT_EQ(item.photos.size(), 1u);
  EXPECT_EQ(item.photos[0].sphere_y, 1.5707963267949);
  EXPECT_EQ(item.photos[0].caption, "0");
  EXPECT_EQ(item.photos[0].src, "0");
  ASSERT_EQ(item.infos.size(), 1u);
  EXPECT_EQ(item.infos[0].caption, "0");
  EXPECT_EQ(item.infos[0].sphere_y, 1.5707963267949);
  ASSERT_EQ(tour.panoLinks().size(), 1u);
  const TagPanoLink& link = *tour.panoLinks()[0];
  // Identifiers are base 26 numbers with 'a' as zero: the default of all a's gives id0 = 0, and
  // 'c' gives id1 = 2.
  EXPECT_STREQ(link.pano_id_0, "aaaaaaaaaaaaaa");
  EXPECT_EQ(link.id0, 0u);
  EXPECT_EQ(link.id1, 2u);
  EXPECT_EQ(link.rot_0, 1.5707963267949);
  // The default for a missing icon height is the short 2.356, not the 2.3561945 that the writer
  // prints for a link from MakeHandLink.
  EXPECT_EQ(link.icon_y0, 2.356);
  EXPECT_EQ(link.icon_y1, 2.356);
  EXPECT_EQ(link.spacing, 2.0);
  EXPECT_EQ(link.mode, 1);
  EXPECT_EQ(link.reliability, 0.0);
}

// The lists and the entry point must be direct children of pano_group, so a panorama_list inside x
// counts as absent. Element names are case sensitive, as Pano_group shows.
TEST(TourXmlReader, FailureKinds) {
  struct Case {
    const char* xml;
    TourXmlResult result;
    // Panoramas left in the document after the failure. The list is read before a missing entry
    // point or link list is reported, so those two rows keep one record; a caller cannot take a
    // failed read to mean an empty document.
    size_t panoramas;
  } cases[] = {
      {"", TourXmlResult::kNotXml, 0},
      {"<pano_group><panorama_list>", TourXmlResult::kNotXml, 0},
      {"<Pano_group/>", TourXmlResult::kNotTourGroup, 0},
      {"<pano_group><entry_point/><pano_link_list/></pano_group>", TourXmlResult::kNoPanoramaList, 0},
      {"<pano_group><panorama_list><panorama pano_id='b'/></panorama_list><pano_link_list/></pano_group>",
       TourXmlResult::kNoEntryPoint, 1},
      {"<pano_group><panorama_list><panorama pano_id='b'/></panorama_list><entry_point/></pano_group>",
       TourXmlResult::kNoLinkList, 1},
      {"<pano_group><x><panorama_list/></x><entry_point/><pano_link_list/></pano_group>",
       TourXmlResult::kNoPanoramaList, 0},
  };
  for (const Case& c : cases) {
    TourDocument tour;
    EXPECT_EQ(ReadTourXml(c.xml, tour), c.result) << c.xml;
    EXPECT_EQ(tour.panoItems().size(), c.panoramas) << c.xml;
  }
}

// Nesting is counted on the text before it is parsed: up to
// kMaxTourXmlDepth levels read, one more (or a hundred thousand) is refused
// without building the tree; markup inside comments, character data,
// processing instructions and quoted values opens nothing, and a document
// type (whose entities could expand to elements) is refused.
TEST(TourXmlReader, NestingDeeperThanTheLimitIsRefusedBeforeParsing) {
  // Puts the panorama inside the given number of wrappers. Its link_info is the deepest element,
  // so the total depth is levels + 4, provided that open and close add one level per repeat.
  const auto wrapped = [](int levels, const std::string& open, const std::string& close) {
    std::string body;
    for (int k = 0; k < levels; ++k) body += open;
    body += "<panorama pano_id='b'><link_info>t</link_info></panorama>";
    for (int k = 0; k < levels; ++k) body += close;
    return Xml(body);
  };
  // pano_group and panorama_list hold the wrappers; panorama and link_info
  // lie two levels inside them.
  const int fits = kMaxTourXmlDepth - 4;
  // Forty opening tags with no closing ones. Counting those of a single comment, character data
  // section or instruction would push the row that is otherwise exactly at the limit far past it.
  std::string hidden;
  for (int k = 0; k < 40; ++k) hidden += "<g>";
  // This text is not well formed and would be kNotXml if it reached the parser, as the short
  // unclosed row in FailureKinds does. Expecting kTooDeep proves that the depth count runs first.
  const QByteArray unclosed = QByteArray("<pano_group><panorama_list>") + QByteArray("<g>").repeated(100000);
  struct Case {
    const char* what;
    QByteArray xml;
    TourXmlResult result;
  } cases[] = {
      {"at the limit", wrapped(fits, "<g>", "</g>"), TourXmlResult::kOk},
      {"one deeper", wrapped(fits + 1, "<g>", "</g>"), TourXmlResult::kTooDeep},
      {"100,000 levels", wrapped(100000, "<g>", "</g>"), TourXmlResult::kTooDeep},
      {"100,000 unclosed", unclosed, TourXmlResult::kTooDeep},
      {"empty elements beside each other", wrapped(fits, "<g/><g>", "</g><g/>"), TourXmlResult::kOk},
      {"a slash inside a quoted value", wrapped(fits + 1, "<g a='/'>", "</g>"), TourXmlResult::kTooDeep},
      {"'/>' inside a quoted value", wrapped(fits + 1, "<g a=\"/>\">", "</g>"), TourXmlResult::kTooDeep},
      {"markup in comments, data and instructions",
       wrapped(fits, "<!--" + hidden + "--><g><![CDATA[" + hidden + "]]><?p " + hidden + "?>", "</g>"),
       TourXmlResult::kOk},
      {"a document type with an entity",
       "<!DOCTYPE pano_group [<!ENTITY e \"<g><g></g></g>\">]>" + Xml("<panorama pano_id='b'>&e;</panorama>"),
       TourXmlResult::kTooDeep},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TourDocument tour;
    ASSERT_EQ(ReadTourXml(c.xml, tour), c.result);
    // A refused text leaves the document empty, since no record is built before the count is done.
    // An accepted one must yield its panorama through all the wrappers.
    EXPECT_EQ(tour.panoItems().size(), c.result == TourXmlResult::kOk ? 1u : 0u);
  }
  // The same in UTF-16, with and without its byte order mark.
  for (const bool mark : {true, false})
    for (const int levels : {fits, fits + 1}) {
      // The utf16() data is in the host's byte order and FF FE marks little endian, so mark and
      // data agree on a little-endian host. Without the mark the encoding has to be told from the
      // bytes themselves. Each code unit takes two bytes, hence size() * 2.
      SCOPED_TRACE(std::to_string(levels) + (mark ? " with mark" : ""));
      const QString text = QString::fromUtf8(wrapped(levels, "<g/><g>", "</g>"));
      QByteArray utf16(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
      if (mark) utf16.prepend("\xFF\xFE");
      TourDocument tour;
      EXPECT_EQ(ReadTourXml(utf16, tour), levels == fits ? TourXmlResult::kOk : TourXmlResult::kTooDeep);
    }
}

// The whole text has to be a finite number, with spaces around it allowed: "2.5x" gives 0, not
// 2.5, and "1e999" overflows to infinity and so gives 0 too. A NaN let through would fail here, as
// it equals nothing.
TEST(TourXmlReader, NumbersReadWithAPointAndAnythingElseReadsZero) {
  struct Case {
    const char* text;
    double value;
  } cases[] = {{"1.5", 1.5},   {" -2.25 ", -2.25}, {"1,5", 0.0}, {"abc", 0.0},   {"", 0.0},
               {"nan", 0.0},   {"NaN", 0.0},       {"inf", 0.0}, {"-infinity", 0.0}, {"1e999", 0.0},
               {"1e-3", 0.001}, {"0x10", 0.0},     {"2.5x", 0.0}};
  const QLocale before;
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  // Copied into a string because the next setlocale call may overwrite the buffer that the
  // returned pointer refers to.
  const std::string cBefore = std::setlocale(LC_ALL, nullptr);
  std::setlocale(LC_ALL, "de_DE.UTF-8");
  // EXPECT, not ASSERT, while the German locales are set: a failed ASSERT would return at once and
  // leave both process-wide locales changed for the tests that follow.
  for (const Case& c : cases) EXPECT_EQ(ReadXmlDouble(c.text), c.value) << c.text;
  EXPECT_EQ(ReadXmlInt("-1"), -1);
  // One above the largest 32-bit int, 2147483647; it reads as 0 instead of wrapping to a negative
  // number.
  EXPECT_EQ(ReadXmlInt("2147483648"), 0);
  EXPECT_EQ(ReadXmlInt("1.5"), 0);
  std::setlocale(LC_ALL, cBefore.c_str());
  QLocale::setDefault(before);

  TourDocument tour;
  // The same rules seen through attributes: a value that is no number becomes 0, and the negative
  // plan_center_y keeps its sign.
  ASSERT_EQ(ReadTourXml(Xml("<panorama><location position_x='nan' direction='3.5' plan_center_y='-1'/></panorama>"), tour),
            TourXmlResult::kOk);
  EXPECT_EQ(tour.panoItems()[0]->position_x, 0.0);
  EXPECT_EQ(tour.panoItems()[0]->direction, 3.5);
  EXPECT_EQ(tour.panoItems()[0]->plan_center_y, -1);
}

// Of the two panoramas 'c' the first wins, so its photo 'p' stays and 'q' is gone. Of the five
// links three stay: the second joins the same pair as the first in reverse, and the third joins
// 'd' to itself.
TEST(TourXmlReader, ElementsAtAnyDepthRepeatsSkippedModeAndIdentifiers) {
  TourDocument tour;
  const QByteArray xml =
      "<pano_group><panorama_list><g><panorama pano_id='c'><image_attributes lidar='1'/><x><link_photo src='p'/></x>"
      "</panorama></g><panorama pano_id='c'><link_photo src='q'/></panorama><panorama pano_id='d'>"
      "<image_attributes lidar='true'/></panorama></panorama_list><entry_point pano_id='d'/><pano_link_list>"
      "<pano_link pano_id_0='c' pano_id_1='d' mode='2'/><pano_link pano_id_0='d' pano_id_1='c'/>"
      "<pano_link pano_id_0='d' pano_id_1='d'/><pano_link pano_id_0='aaaaaaaaaaaaaa\xc3\xa9' pano_id_1='d'/><x><pano_link pano_id_0='c' pano_id_1='eeeeeeeeeeeeeeeeeeee' mode='0'/></x>"
      "</pano_link_list></pano_group>";
  ASSERT_EQ(ReadTourXml(xml, tour), TourXmlResult::kOk);
  ASSERT_EQ(tour.panoItems().size(), 2u);
  EXPECT_TRUE(tour.panoItems()[0]->lidar);
  // The flag is read as a number, so lidar='true' counts as 0 and only '1' sets it here.
  EXPECT_FALSE(tour.panoItems()[1]->lidar);
  ASSERT_EQ(tour.panoItems()[0]->photos.size(), 1u);
  EXPECT_EQ(tour.panoItems()[0]->photos[0].src, "p");
  // The index counts the panoramas kept. With the repeated 'c' skipped, 'd' stands at 1, not 2.
  EXPECT_EQ(tour.entryIndex, 1);
  ASSERT_EQ(tour.panoLinks().size(), 3u);
  EXPECT_EQ(tour.panoLinks()[0]->mode, 2);
  // The two-byte letter after the a's does not fit whole, so both of its bytes are dropped; a cut
  // in the middle would leave invalid UTF-8 in the field.
  EXPECT_STREQ(tour.panoLinks()[1]->pano_id_0, "aaaaaaaaaaaaaa");  // no half character
  // The element says mode='0', yet 1 is stored, the same as for a missing mode.
  EXPECT_EQ(tour.panoLinks()[2]->mode, 1);
  EXPECT_STREQ(tour.panoLinks()[2]->pano_id_1, "eeeeeeeeeeeeeee");
  // Reading leaves the tour's own flag unset although its first panorama has lidar data.
  EXPECT_FALSE(tour.lidarMode);
}

// Records written, read back and given what the tour file's members give
// them, are written to the same bytes; texts come back as typed.
TEST(TourXmlReader, WrittenTourReadsBackToTheSameText) {
  TourDocument tour;
  auto first = tourtest::Panorama("bcdefghijklmno", "/data/a.pno");
  first->position_x = -1234.56789;
  first->plan_center_x = -1;
  first->plan_src = "/work/plan00000000.png";
  // Each text is one that XML handling could alter. A parser turns raw tabs and line ends in
  // attributes into spaces and "\r\n" in element text into "\n", and the bell is no legal XML 1.0
  // character, so they survive only if writer and reader agree on escapes.
  const QString typed[] = {"A & B", "<tag> \"quoted\" 'single'", "&amp; stays", "two\nlines", "tab\there",
                           "cr\r\nlf", "", "ü ß 中", QString("bell") + QChar(7), " ", "\n"};
  for (const QString& text : typed) {
    TagLinkPhoto photo;
    photo.caption = text;
    // The writer keeps just the part after the last slash, so slashes inside the typed text have
    // to go or the name would be cut. The ".jpg" keeps src non-empty for the empty text too; the
    // writer leaves out a photo with an empty src, and the indexes below would then shift.
    photo.src = "/work/" + QString(text).remove('/') + ".jpg";
    first->photos.push_back(photo);
    TagLinkInfo info;
    info.caption = text;
    info.text = text;
    first->infos.push_back(info);
  }
  auto second = tourtest::Panorama("cccccccccccccc", "/data/b.pno");
  // Built before the moves below, which leave first and second null.
  TagPanoLink link = MakeHandLink(*first, *second);
  // Eight decimals, while the writer prints seven: -0.12345678 goes out as -0.1234568. The value
  // read back therefore differs from this one, and the test compares the written text instead of
  // the doubles.
  link.rot_0 = -0.12345678;
  link.mode = 2;
  tour.AddPanorama(std::move(first));
  tour.AddPanorama(std::move(second));
  tour.AddLink(std::make_unique<TagPanoLink>(link));
  const QString written = CreateXMLString(tour, 0);

  TourDocument read;
  ASSERT_EQ(ReadTourXml(written.toUtf8(), read), TourXmlResult::kOk);
  // Has to run before the second write: the XML gives bare file names, while the writer needs
  // paths with a folder, and the zoom and size fields come from the panorama files.
  tourtest::AsIfMembersArrived(read, tour, "/work/");
  ASSERT_EQ(read.panoItems().size(), 2u);
  const TagPanoItem& item = *read.panoItems()[0];
  for (size_t i = 0; i < std::size(typed); ++i) {
    EXPECT_EQ(item.photos[i].caption, typed[i]);
    EXPECT_EQ(item.infos[i].caption, typed[i]);
    EXPECT_EQ(item.infos[i].text, typed[i]);
  }
  EXPECT_EQ(CreateXMLString(read, 0).toUtf8(), written.toUtf8());
}

}  // namespace
