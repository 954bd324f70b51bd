/*
 * Compares the XML writer's output with fixed expected text, character for character. SmallTour
 * builds one tour that covers the special cases, and kSmallTourXml is the text it must give; the
 * golden test and the German locale test both use the pair, so a change to one needs the matching
 * change to the other. The remaining tests call CreateXMLString on tiny tours and the element and
 * number helpers directly.
 */
#include "apps/quillane/TourXmlWriter.h"

#include <gtest/gtest.h>

#include <QLocale>

#include <clocale>
#include <string>

#include "apps/quillane/tests/TourFixtures.h"

namespace {

// Two panoramas, hot spots of every kind and a hand link with its defaults.
TourDocument SmallTour() {
  TourDocument tour;
  auto first = tourtest::Panorama("bcdefghijklmno", "/data/site/2024-05-17_10.20.30.pno");
  first->fileInfo.output_min_x = -3.14159265358979;  // 328
  first->fileInfo.output_max_x = 3.14159265358979;   // 336
  first->fileInfo.output_min_y = 0.25;               // 344
  first->fileInfo.output_max_y = 2.75;               // 352
  first->position_x = 1.25;
  first->position_y = -0.5;
  first->direction = 1.5707963267948966;
  first->plan_center_x = -1;
  first->plan_center_y = -1;
  // With no slash in the path there is no part after one, so the golden text shows plan_src="" for
  // this panorama.
  first->plan_src = "plan_without_folder.png";
  // A photo whose src is still empty is left out of the XML altogether, caption included.
  TagLinkPhoto unchosen;
  unchosen.caption = "never shown";
  first->photos.push_back(unchosen);
  TagLinkPhoto photo;
  photo.sphere_x = 0.5;
  photo.sphere_y = 1.75;
  photo.caption = "A & B";
  photo.src = "/work/photo 1.jpg";
  first->photos.push_back(photo);
  TagLinkInfo info;
  info.sphere_x = -2.0;
  info.sphere_y = 1.0;
  info.caption = "Hall";
  info.text = "first line\nsecond <line>";
  first->infos.push_back(info);
  // Unlike the photo without a file, an info with nothing in it is still written, as an element
  // with an empty caption and text.
  first->infos.push_back(TagLinkInfo());

  auto second = tourtest::Panorama("abcdefghijklmn", "/data/site/b.pno");
  second->lidar = false;
  second->plan_center_x = 120;
  second->plan_center_y = 64;
  second->plan_src = "/work/map00000000.png";
  // The golden link names second's identifier as pano_id_0 although first is passed first:
  // "abc..." is the lower of the two. The link is made here because the moves below empty both
  // pointers.
  const TagPanoLink link = MakeHandLink(*first, *second);
  tour.AddPanorama(std::move(first));
  tour.AddPanorama(std::move(second));
  tour.AddLink(std::make_unique<TagPanoLink>(link));
  return tour;
}

// Neighbouring literals join without a break, so an XML line ends only where "\r\n" stands. The
// bare "\n" inside the first link_info belongs to its text and must not gain a "\r". The spaces in
// "position_x = " are part of the expected output as well. Most numbers have seven decimals, while
// the scale and output fields have thirteen: 0.00613592315154256 becomes 0.0061359231515.
const char* const kSmallTourXml =
    "\t<pano_group group_id=\"abcdefghijklmn\">\r\n"
    "\t\t<entry_point pano_id=\"abcdefghijklmn\" direction=\"0\" elevation=\"1.5707963267949\" "
    "view_angle=\"1.5707963267949\"/>\r\n"
    "\t\t<panorama_list>\r\n"
    "\t\t\t<panorama pano_id=\"bcdefghijklmno\" base_name=\"2024-05-17_10.20.30\">\r\n"
    "\t\t\t\t<image_attributes max_zoom_level=\"10\" mosaic_pixel_size=\"256\" pixel_scale=\"0.0061359231515\" "
    "output_min_x=\"-3.1415926535898\" output_min_y=\"0.2500000000000\" output_max_x=\"3.1415926535898\" "
    "output_max_y=\"2.7500000000000\" lidar=\"0\"/>\r\n"
    "\t\t\t\t<location position_x = \"1.2500000\" position_y=\"-0.5000000\" position_z=\"0.0000000\" "
    "vertex_x=\"0.0000000\" vertex_y=\"0.0000000\" direction=\"1.5707963\" plan_center_x=\"-1\" "
    "plan_center_y=\"-1\" plan_src=\"\"/>\r\n"
    "\t\t\t\t<notes>2024-05-17_10.20.30</notes>\r\n"
    "\t\t\t\t<link_photo sphere_x=\"0.5000000\" sphere_y=\"1.7500000\" caption=\"A &amp; B\" src=\"photo 1.jpg\"/>\r\n"
    "\t\t\t\t<link_info sphere_x=\"-2.0000000\" sphere_y=\"1.0000000\" caption=\"Hall\">first line\n"
    "second &lt;line&gt;</link_info>\r\n"
    "\t\t\t\t<link_info sphere_x=\"0.0000000\" sphere_y=\"0.0000000\" caption=\"\"></link_info>\r\n"
    "\t\t\t</panorama>\r\n"
    "\t\t\t<panorama pano_id=\"abcdefghijklmn\" base_name=\"b\">\r\n"
    "\t\t\t\t<image_attributes max_zoom_level=\"10\" mosaic_pixel_size=\"256\" pixel_scale=\"0.0061359231515\" "
    "output_min_x=\"0.0000000000000\" output_min_y=\"0.0000000000000\" output_max_x=\"0.0000000000000\" "
    "output_max_y=\"0.0000000000000\" lidar=\"0\"/>\r\n"
    "\t\t\t\t<location position_x = \"0.0000000\" position_y=\"0.0000000\" position_z=\"0.0000000\" "
    "vertex_x=\"0.0000000\" vertex_y=\"0.0000000\" direction=\"0.0000000\" plan_center_x=\"120\" "
    "plan_center_y=\"64\" plan_src=\"map00000000.png\"/>\r\n"
    "\t\t\t\t<notes>b</notes>\r\n"
    "\t\t\t</panorama>\r\n"
    "\t\t</panorama_list>\r\n"
    "\t\t<pano_link_list>\r\n"
    "\t\t\t<pano_link pano_id_0=\"abcdefghijklmn\" pano_id_1=\"bcdefghijklmno\" rot_0=\"1.5707963\" "
    "rot_1=\"1.5707963\" tilt_x0=\"0.0000000\" tilt_x1=\"0.0000000\" tilt_y0=\"0.0000000\" icon_y0=\"2.3561945\" "
    "icon_y1=\"2.3561945\" spacing=\"2.0000000\" mode=\"1\" reliability=\"0.0000000\"/>\r\n"
    "\t\t</pano_link_list>\r\n"
    "\t</pano_group>\r\n";

// Turns the text into plain bytes, which gtest can compare with a literal and print when they
// differ.
std::string Utf8(const QString& text) { return text.toUtf8().toStdString(); }

TEST(TourXmlWriter, SmallTourMatchesItsGoldenText) {
  TourDocument tour = SmallTour();
  EXPECT_EQ(Utf8(CreateXMLString(tour, 1)), kSmallTourXml);
  // Writing also stores the entry panorama in the tour, which is why the tour is not const here.
  EXPECT_EQ(tour.entryIndex, 1);
}

// The writer's numbers keep the point under a locale whose decimal
// separator is a comma, set both for the C library and for Qt.
TEST(TourXmlWriter, GermanLocaleKeepsThePoint) {
  const std::string before = std::setlocale(LC_ALL, nullptr);
  // A default-constructed QLocale holds the default of this moment, so it has to be taken before
  // setDefault.
  const QLocale qtBefore;
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  // Null means that the locale is not installed and the C library's setting is unchanged; the test
  // then still runs under Qt's German default.
  const bool system = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  TourDocument tour = SmallTour();
  const std::string text = Utf8(CreateXMLString(tour, 1));
  // Both locales are restored before the comparison, so its outcome cannot leave them set for
  // other tests.
  std::setlocale(LC_ALL, before.c_str());
  QLocale::setDefault(qtBefore);
  // Compared before the skip below, so that a mismatch still fails the test on a machine without
  // the C locale.
  EXPECT_EQ(text, kSmallTourXml);
  if (!system) GTEST_SKIP() << "locale de_DE.UTF-8 is not installed (scripts/install-deps.sh generates it); "
                               "only Qt's German default locale was checked";
}

// No panoramas means no text at all, not an empty group. With one panorama the entry index -1 is
// replaced by 0, and the empty link list is still written with both its tags, since ReadTourXml
// fails without that element.
TEST(TourXmlWriter, EmptyTourAndOnePanorama) {
  TourDocument tour;
  EXPECT_TRUE(CreateXMLString(tour, 0).isEmpty());
  tour.AddPanorama(tourtest::Panorama("bbbbbbbbbbbbbb", "/p/one.pno"));
  const std::string text = Utf8(CreateXMLString(tour, -1));
  EXPECT_EQ(tour.entryIndex, 0);
  EXPECT_NE(text.find("\t\t<pano_link_list>\r\n\t\t</pano_link_list>\r\n\t</pano_group>\r\n"), std::string::npos);
  // Searching backwards from position 0 can match only at the start, so this checks that the text
  // begins with the group line.
  EXPECT_EQ(text.rfind("\t<pano_group group_id=\"bbbbbbbbbbbbbb\">\r\n", 0), 0u);
}

// Values are rounded, not cut, and large ones get no exponent. 0.00000006 is 0.6 of the seventh
// decimal and rounds up to 0.0000001; half pi rounds down at 7 digits (1.5707963|27) and up at 13
// (…7948|97 gives …7949).
TEST(TourXmlWriter, FixedNumbers) {
  struct Case {
    double value;
    int digits;
    const char* text;
  } cases[] = {
      {1.5707963267948966, 7, "1.5707963"}, {0.0, 13, "0.0000000000000"}, {-2.5, 7, "-2.5000000"},
      {2.356194490192345, 7, "2.3561945"},  {1e20, 7, "100000000000000000000.0000000"},
      {0.00000006, 7, "0.0000001"},         {1.5707963267948966, 13, "1.5707963267949"},
  };
  for (const Case& c : cases) EXPECT_EQ(Utf8(FixedNumber(c.value, c.digits)), c.text) << c.value;
}

// Attributes and element text have different rules. In an attribute the quote, tab and newline are
// escaped, because a parser would end the value at the first and turn the others into spaces. In
// element text these three stay as they are, but a carriage return becomes &#13;, or a parser
// would drop it before the newline. An "&amp;" that was typed is escaped again, so it comes back
// as typed.
TEST(TourXmlWriter, SingleElementsEscapeTheirTexts) {
  TagLinkPhoto photo;
  photo.caption = "say \"hi\" <now> & \"&amp;\"\tnext\nline";
  photo.src = "noslash.jpg";
  EXPECT_EQ(Utf8(LinkPhotoElement(photo)),
            "<link_photo sphere_x=\"0.0000000\" sphere_y=\"0.0000000\" caption=\"say &quot;hi&quot; &lt;now&gt; &amp; "
            "&quot;&amp;amp;&quot;&#9;next&#10;line\" src=\"\"/>");
  TagLinkInfo info;
  info.caption = "x";
  info.text = QString("a\"b\r\nc\td") + QChar(1);
  EXPECT_EQ(Utf8(LinkInfoElement(info)),
            "<link_info sphere_x=\"0.0000000\" sphere_y=\"0.0000000\" caption=\"x\">a\"b&#13;\nc\td&#1;</link_info>");
}

}  // namespace
