// What the downloader takes from the list and thumbnail replies, at the
// edges of each rule: where a list ends and how its lines are cut, which
// lines name a panorama, and which pictures are decoded for a thumbnail.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <string>
#include <vector>

#include "apps/utilities/BgrJpeg.h"
#include "apps/utilities/DrevoltList.h"

namespace {

// The length is passed along, so a zero byte inside the text reaches the parser and does not end
// the array.
QByteArray B(const std::string& s) { return QByteArray(s.data(), static_cast<int>(s.size())); }

// Each case gives a whole reply body and the lines expected from it. b40 mostly follows the tested
// spot, so its presence or absence shows whether the reading went on.
TEST(DrevoltList, LinesAreCutAt255BytesAndTheListEndsAtALineOfTwoBytesOrFewer) {
  // 14 letters, a space, a name of 23 characters and CR LF make 40 bytes. The second line differs
  // in its letters and its time, so mixed-up lines would be noticed.
  const std::string a40 = "bcdefghijklmno 2024-05-17_10.20.30.pno\r\n";
  const std::string b40 = "cdefghijklmnop 2024-05-17_10.20.31.pno\r\n";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"two lines", a40 + b40, {a40, b40}},
      {"a blank line ends the list", a40 + "\r\n" + b40, {a40}},
      {"a lone line feed ends it", a40 + "\n" + b40, {a40}},
      {"two bytes end it", a40 + "x\n" + b40, {a40}},
      {"three bytes do not", a40 + "xy\n" + b40, {a40, "xy\n", b40}},
      {"no line end: the rest is one line", a40 + "xyz", {a40, "xyz"}},
      // 253 bytes and CR LF: one line of 255 bytes.
      {"255 bytes are one line", std::string(253, 'q') + "\r\n" + b40, {std::string(253, 'q') + "\r\n", b40}},
      // 254 bytes and CR LF: 255 bytes, then a line of the lone LF, which ends the list.
      {"256 bytes are cut", std::string(254, 'q') + "\r\n" + b40, {std::string(254, 'q') + "\r"}},
      // 300 bytes: 255, then the other 45 with their line end.
      {"300 bytes are two lines", std::string(298, 'q') + "\r\n" + b40,
       {std::string(255, 'q'), std::string(43, 'q') + "\r\n", b40}},
      {"a zero byte cuts the text, not the line", a40.substr(0, 10) + std::string(1, '\0') + "zz\r\n" + b40,
       {a40.substr(0, 10), b40}},
  };
  for (const Case& c : cases) {
    QStringList expected;
    // c_str() is enough here because the expected lines hold no zero byte, not even in the case
    // that tests one.
    for (const std::string& line : c.lines) expected << QString::fromLatin1(line.c_str());
    EXPECT_EQ(drevolt::ListLines(B(c.body)), expected) << c.name;
  }
}

// Each refused line departs from the accepted shape in one respect, so a failure points at the
// rule that broke.
TEST(DrevoltList, ALineNamesAPanoramaOnlyInItsExactShape) {
  const std::string name = "2024-05-17_10.20.30.pno";
  struct Case {
    const char* why;
    std::string line;
    bool listed;
  };
  // Replaces one character of the name and keeps the length at 40. Position 10 is the underscore
  // between date and time.
  const auto with = [&](char c, size_t at) {
    std::string n = name;
    n[at] = c;
    return "bcdefghijklmno " + n + "\r\n";
  };
  // The characters are chosen at the edges of the ranges: "{" follows "z" and "`" precedes "a" in
  // ASCII, 0x1f lies just below the space and 0x7f just above the tilde. In the last case a name
  // one character longer makes up for the missing letter, so the length is again 40 and only the
  // place of the space is wrong.
  const std::vector<Case> cases = {
      {"the shape", "bcdefghijklmno " + name + "\r\n", true},
      {"a to z", "azazazazazazaz " + name + "\r\n", true},
      {"an upper-case letter in the identifier", "bcdefghijklmnO " + name + "\r\n", false},
      {"a digit in the identifier", "bcdefghijklmn1 " + name + "\r\n", false},
      {"a letter after z", "bcdefghijklmn{ " + name + "\r\n", false},
      {"a letter before a", "`cdefghijklmno " + name + "\r\n", false},
      {"a dot in the identifier", "bcdefghijklm.. " + name + "\r\n", false},
      {"LF CR", "bcdefghijklmno " + name + "\n\r", false},
      {"CR and a letter", "bcdefghijklmno " + name + "\rx", false},
      {"a letter and LF", "bcdefghijklmno " + name + "x\n", false},
      {"two letters", "bcdefghijklmno " + name + "xx", false},
      {"a space in the name", with(' ', 10), true},
      {"a tilde in the name", with('~', 10), true},
      {"a unit separator in the name", with('\x1f', 10), false},
      {"a tab in the name", with('\t', 10), false},
      {"a delete in the name", with('\x7f', 10), false},
      {"a slash in the name", with('/', 10), false},
      {"a backslash in the name", with('\\', 10), false},
      {"not a panorama's name", "bcdefghijklmno 2024-05-17_10.20.30.jpg\r\n", false},
      {"41 characters", "bcdefghijklmno 2024-05-17_10.20.300.pno\r\n", false},
      {"the space at 13", "bcdefghijklmn 2024-05-17_10.20.300.pno\r\n", false},
  };
  for (const Case& c : cases) {
    QString identifier, file;
    const bool listed = drevolt::ParseListLine(QString::fromLatin1(c.line.data(), static_cast<int>(c.line.size())),
                                               &identifier, &file);
    EXPECT_EQ(listed, c.listed) << c.why;
    // The parts are compared only when the line was rightly accepted. They are cut from the input
    // by position: 14 characters from 0 and 23 from 15, the space between them left out.
    if (listed && c.listed) {
      EXPECT_EQ(identifier, QString::fromLatin1(c.line.substr(0, 14).c_str())) << c.why;
      EXPECT_EQ(file, QString::fromLatin1(c.line.substr(15, 23).c_str())) << c.why;
    }
  }
}

// A grey JPEG of that size.
QByteArray Jpeg(int width, int height) {
  // The cast comes first so that the product is computed in size_t and not in int.
  std::vector<uint8_t> bgr(static_cast<size_t>(width) * height * 3, 90);
  std::vector<uint8_t> yuv(bgrjpeg::YuvBytes(width, height, TJSAMP_420)),
      out(bgrjpeg::EncodedBound(width, height, TJSAMP_420));
  const long size =
      bgrjpeg::EncodeBgr(bgr.data(), width, height, TJSAMP_420, 50, false, yuv.data(), out.data(), out.size());
  // A failed encoding gives an empty array. Thumbnail then has no picture to decode, and a case
  // that expects one fails visibly.
  return QByteArray(reinterpret_cast<const char*>(out.data()), static_cast<int>(size > 0 ? size : 0));
}

// The sizes sit on both sides of the limit: 2048 is accepted as width and as height, and 2049 is
// refused for either.
TEST(DrevoltList, AThumbnailIsDecodedOnlyFromAPictureOfSaneSize) {
  struct Case {
    int width, height;
    bool made;
  };
  const Case cases[] = {{256, 256, true}, {2048, 112, true}, {256, 2048, true}, {2049, 112, false},
                        {256, 2049, false}};
  for (const Case& c : cases) {
    const QImage thumb = drevolt::Thumbnail(Jpeg(c.width, c.height));
    EXPECT_EQ(!thumb.isNull(), c.made) << c.width << " x " << c.height;
    if (!thumb.isNull()) {
      // The thumbnail has one fixed size whatever the shape of the source, be it square, wide or
      // tall.
      EXPECT_EQ(thumb.size(), QSize(256, 96));
    }
  }
  // Bytes that are no JPEG at all must give a null image too, just like a picture of a refused
  // size.
  EXPECT_TRUE(drevolt::Thumbnail("not a picture").isNull());
}

}  // namespace
