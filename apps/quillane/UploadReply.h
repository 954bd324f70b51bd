// The tour upload's requests to the maker's cloud service and what their
// replies say, as plain functions of the request kind, the HTTP status and
// the reply bytes, so that the reading can be tested and fuzzed without a
// window or a network.
#pragma once

#include <QByteArray>
#include <QString>

enum class UploadRequest {
  kNone,       // a path the upload never sends to
  kLogin,      // 1 "/login"
  kPanoList,   // 2 "/get_pano_list"
  kUpload,     // 3 "/upload"
  kAlbum,      // 4 "/create_roaming_album"
  kLocation,   // 5 "/set_albumpano_location"
  kLinkTags,   // 6 "/set_albumpano_linktags"
  kLink,       // 7 "/add_panolink"
  kLinkModel,  // 8 "/upload_linkmodel"
  kLinkPhoto,  // 9 "/upload_linkphoto"
};

// The path a request is sent to ("/login" ...); empty for kNone.
QString UploadRequestPath(UploadRequest request);
// The request a reply answers, from its URL's decoded path: the first of
// "login", "upload" (not "upload_"), "get_pano_list", "create_roaming_album",
// "set_albumpano_location", "set_albumpano_linktags", "add_panolink",
// "upload_linkmodel", "upload_linkphoto" that the path contains.
UploadRequest UploadRequestOfPath(const QString& path);

struct UploadReply {
  enum Kind {
    kAccessError,    // no HTTP answer, or a status other than 200
    kIgnored,        // nothing is done (a login reply of another form)
    kToken,          // login "OK" of at least 8 lines: text is the token
    kTooFewLines,    // login "OK" of fewer lines
    kUnknownEmail,   // login "ER n", n of 11 or more
    kWrongPassword,  // login "ER n" below 11: number is n
    kPanoList,       // the account's list: text is the reply's text
    kUploaded,       // upload "OK"
    kStorageFull,    // upload "ER 1"
    kUploadRefused,  // upload of any other form
    kAlbumId,        // album "OK", line 2 of 14 characters: text is the album identifier
    kAlbumError,     // album of any other form
    kAccepted,       // requests 5 to 9: only the status counts
  };
  Kind kind = kIgnored;
  QString text;
  int number = 0;

  // A list reply holds a panorama when its text contains the identifier.
  bool Holds(const QString& identifier) const { return kind == kPanoList && text.contains(identifier); }
};

// status is the HTTP status, 0 when no whole answer arrived.
UploadReply ReadUploadReply(UploadRequest request, int status, const QByteArray& body);
