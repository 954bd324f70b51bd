/*
 * Checks both directions of the upload exchange without a network. ReadUploadReply is given a
 * request kind, a status and a body, and must return the right kind, text and number; the path
 * functions must map between request kinds and URL paths. The last test builds a small tour and
 * compares the file lists and request bodies made from it with exact text.
 */
#include <gtest/gtest.h>

#include "apps/quillane/UploadBodies.h"
#include "apps/quillane/UploadReply.h"
#include "apps/quillane/tests/TourFixtures.h"

namespace {

using K = UploadReply::Kind;
using R = UploadRequest;

// Makes a reply of the given number of lines: "OK", then "tok", then "-" for the rest. Lines(3) is
// "OK\r\ntok\r\n-", without a line end after the last line.
std::string Lines(int count) {
  std::string text = "OK";
  for (int i = 1; i < count; ++i) text += i == 1 ? "\r\ntok" : "\r\n-";
  return text;
}

// A status other than 200 is an access error whatever the body says, even for kNone. A login needs
// eight lines, with the token on the second; seven are too few. "ER" with 3 or 10 is a wrong
// password and passes the number on, while 11 and 12 mean an unknown email and leave the number 0.
TEST(UploadReply, EachRequestKindReadsItsReplyForms) {
  struct Case {
    R request;
    int status;
    std::string body;
    K kind;
    QString text;
    int number;
  };
  // An album identifier must be exactly 14 characters, so the rows with 13 and 15 fail. Location
  // and photo requests accept whatever body comes with status 200. The panorama list ends at its
  // first zero byte, and that row gives the length 7 explicitly because a plain literal would stop
  // there.
  const Case cases[] = {
      {R::kLogin, 200, Lines(8), K::kToken, "tok", 0},
      {R::kLogin, 200, Lines(7), K::kTooFewLines, "", 0},
      {R::kLogin, 200, "ER 3", K::kWrongPassword, "", 3},
      {R::kLogin, 200, "ER 10", K::kWrongPassword, "", 10},
      {R::kLogin, 200, "ER 11", K::kUnknownEmail, "", 0},
      {R::kLogin, 200, "ER 12\r\nmore", K::kUnknownEmail, "", 0},
      {R::kLogin, 200, "ER", K::kWrongPassword, "", 0},
      {R::kLogin, 200, "ok\r\ntok\r\n-\r\n-\r\n-\r\n-\r\n-\r\n-", K::kIgnored, "", 0},
      {R::kLogin, 404, Lines(8), K::kAccessError, "", 0},
      {R::kLogin, 0, "", K::kAccessError, "", 0},
      {R::kUpload, 200, "OK", K::kUploaded, "", 0},
      {R::kUpload, 200, "ER 1", K::kStorageFull, "", 0},
      {R::kUpload, 200, "ER 2", K::kUploadRefused, "", 0},
      {R::kUpload, 200, "", K::kUploadRefused, "", 0},
      {R::kPanoList, 200, std::string("abc\0zzz", 7), K::kPanoList, "abc", 0},
      {R::kAlbum, 200, "OK\r\nabcdefghijklmn", K::kAlbumId, "abcdefghijklmn", 0},
      {R::kAlbum, 200, "OK\r\nabcdefghijklm", K::kAlbumError, "", 0},
      {R::kAlbum, 200, "OK\r\nabcdefghijklmno", K::kAlbumError, "", 0},
      {R::kAlbum, 200, "OK", K::kAlbumError, "", 0},
      {R::kAlbum, 200, "ER\r\nabcdefghijklmn", K::kAlbumError, "", 0},
      {R::kLocation, 200, "anything", K::kAccepted, "", 0},
      {R::kLinkPhoto, 200, "", K::kAccepted, "", 0},
      {R::kLinkModel, 500, "OK", K::kAccessError, "", 0},
      {R::kNone, 200, "OK", K::kIgnored, "", 0},
      {R::kNone, 404, "", K::kAccessError, "", 0},
  };
  for (const Case& c : cases) {
    // Passing the size keeps the bytes after a zero byte; from a bare pointer QByteArray would
    // stop at it, and the reader would never see them.
    const UploadReply reply = ReadUploadReply(c.request, c.status, QByteArray(c.body.data(), int(c.body.size())));
    EXPECT_EQ(reply.kind, c.kind) << c.body;
    EXPECT_EQ(reply.text, c.text) << c.body;
    EXPECT_EQ(reply.number, c.number) << c.body;
  }
}

// "/upload" is also the start of "/upload_linkmodel" and "/upload_linkphoto", yet each must give
// its own kind. A path that names two requests goes to the one tested first, here login.
TEST(UploadReply, PathsPickTheFirstMatchingRequest) {
  const std::pair<const char*, R> cases[] = {
      {"/login", R::kLogin},
      {"/upload", R::kUpload},
      {"/get_pano_list", R::kPanoList},
      {"/create_roaming_album", R::kAlbum},
      {"/set_albumpano_location", R::kLocation},
      {"/set_albumpano_linktags", R::kLinkTags},
      {"/add_panolink", R::kLink},
      {"/upload_linkmodel", R::kLinkModel},
      {"/upload_linkphoto", R::kLinkPhoto},
      {"/api/login/upload_linkphoto", R::kLogin},
      {"/status", R::kNone},
  };
  for (const auto& c : cases) EXPECT_EQ(UploadRequestOfPath(c.first), c.second) << c.first;
  for (const auto& c : cases) {
    // The way back is checked just for paths with a single slash. "/api/login/upload_linkphoto"
    // gives kLogin, whose own path is "/login", so it could not match.
    if (QString(c.first).count('/') == 1 && c.second != R::kNone) {
      EXPECT_EQ(UploadRequestPath(c.second), c.first);
    }
  }
  // The identifier is found between other text, but one that lacks its last letter does not count.
  EXPECT_TRUE(ReadUploadReply(R::kPanoList, 200, "x abcdefghijklmn y").Holds("abcdefghijklmn"));
  EXPECT_FALSE(ReadUploadReply(R::kPanoList, 200, "x abcdefghijklm y").Holds("abcdefghijklmn"));
}

TEST(UploadBodies, FileListsAndBodiesFollowTheTourXml) {
  TourDocument doc;
  doc.AddPanorama(tourtest::Panorama("aaaaaaaaaaaaaa", "/w/a.pno"));
  doc.AddPanorama(tourtest::Panorama("bbbbbbbbbbbbbb", "/w/b.pno"));
  TagPanoItem* a = doc.Panorama(0);
  TagPanoItem* b = doc.Panorama(1);
  a->plan_src = "/w/aaaaaaaaaaaaaa-00000000.png";
  b->plan_src = a->plan_src;
  TagLinkPhoto photo;
  // If the quote and bracket were not escaped, this caption would end its attribute and open a
  // second link_photo element.
  photo.caption = "x\"/><link_photo src=\"y";
  photo.src = "/w/aaaaaaaaaaaaaa-00000001.jpg";
  // The empty photo in the middle must appear neither in the file list nor in the tags body, while
  // the repeated one appears twice in both.
  a->photos = {photo, TagLinkPhoto(), photo};
  TagLinkInfo info;
  info.caption = "A & B";
  info.text = "<b>&amp;</b>";
  a->infos = {info};
  auto link = std::make_unique<TagPanoLink>(MakeHandLink(*a, *b));
  link->modelPath1 = "/w/one_1.dat";
  // Set to something other than its default although LinkBody is expected to end after mode: the
  // tour XML carries the reliability, this body does not.
  link->reliability = 0.5;
  doc.AddLink(std::move(link));

  EXPECT_EQ(LinkModelFiles(doc), QStringList({"/w/one_1.dat"}));
  // Photos are listed once per use, but the plan that both panoramas share is listed once, after
  // them.
  EXPECT_EQ(LinkPhotoFiles(doc), QStringList({photo.src, photo.src, a->plan_src}));
  EXPECT_EQ(AlbumBody(doc), "aaaaaaaaaaaaaa\r\nbbbbbbbbbbbbbb");
  // The location goes out as a bare element, with full paths cut to file names. The tags body
  // below instead keeps the tour XML's indentation and line ends.
  EXPECT_TRUE(LocationBody(*a).startsWith("<location position_x = \"0.0000000\" position_y=\""));
  EXPECT_TRUE(LocationBody(*a).endsWith(" plan_src=\"aaaaaaaaaaaaaa-00000000.png\"/>"));
  const QByteArray photoLine =
      "\t\t\t\t<link_photo sphere_x=\"0.0000000\" sphere_y=\"0.0000000\" "
      "caption=\"x&quot;/&gt;&lt;link_photo src=&quot;y\" src=\"aaaaaaaaaaaaaa-00000001.jpg\"/>\r\n";
  EXPECT_EQ(LinkTagsBody(*a), photoLine + photoLine +
                                  "\t\t\t\t<link_info sphere_x=\"0.0000000\" sphere_y=\"0.0000000\" caption=\"A &amp; "
                                  "B\">&lt;b&gt;&amp;amp;&lt;/b&gt;</link_info>\r\n");
  // A panorama without photos or infos sends a single space, not an empty body.
  EXPECT_EQ(LinkTagsBody(*b), " ");
  EXPECT_EQ(LinkBody(*doc.panoLinks()[0]),
            "<pano_link pano_id_0=\"aaaaaaaaaaaaaa\" pano_id_1=\"bbbbbbbbbbbbbb\" rot_0=\"1.5707963\" "
            "rot_1=\"1.5707963\" tilt_x0=\"0.0000000\" tilt_x1=\"0.0000000\" tilt_y0=\"0.0000000\" "
            "icon_y0=\"2.3561945\" icon_y1=\"2.3561945\" spacing=\"2.0000000\" mode=\"1\"/>");
}

}  // namespace
