/*
 * Maps upload requests to URL paths and back, and turns an HTTP status and body into one
 * UploadReply. A reply is read in two steps: UploadRequestOfPath finds which request it answers,
 * and ReadUploadReply then judges the body by that request's rules. The functions keep no state,
 * so calls may come in any order.
 */
#include "apps/quillane/UploadReply.h"

#include "apps/shared/ServiceReply.h"

QString UploadRequestPath(UploadRequest request) {
  switch (request) {
    case UploadRequest::kLogin: return QStringLiteral("/login");
    case UploadRequest::kPanoList: return QStringLiteral("/get_pano_list");
    case UploadRequest::kUpload: return QStringLiteral("/upload");
    case UploadRequest::kAlbum: return QStringLiteral("/create_roaming_album");
    case UploadRequest::kLocation: return QStringLiteral("/set_albumpano_location");
    case UploadRequest::kLinkTags: return QStringLiteral("/set_albumpano_linktags");
    case UploadRequest::kLink: return QStringLiteral("/add_panolink");
    case UploadRequest::kLinkModel: return QStringLiteral("/upload_linkmodel");
    case UploadRequest::kLinkPhoto: return QStringLiteral("/upload_linkphoto");
    // kNone leaves the switch and gets the empty string below.
    case UploadRequest::kNone: break;
  }
  return QString();
}

UploadRequest UploadRequestOfPath(const QString& path) {
  if (path.contains("login")) return UploadRequest::kLogin;
  // The link file paths contain "upload" too. "/upload_linkmodel" fails the second condition here
  // and falls through to its own test further down; without that condition it would be taken for a
  // panorama upload.
  if (path.contains("upload") && !path.contains("upload_")) return UploadRequest::kUpload;
  if (path.contains("get_pano_list")) return UploadRequest::kPanoList;
  if (path.contains("create_roaming_album")) return UploadRequest::kAlbum;
  if (path.contains("set_albumpano_location")) return UploadRequest::kLocation;
  if (path.contains("set_albumpano_linktags")) return UploadRequest::kLinkTags;
  if (path.contains("add_panolink")) return UploadRequest::kLink;
  if (path.contains("upload_linkmodel")) return UploadRequest::kLinkModel;
  if (path.contains("upload_linkphoto")) return UploadRequest::kLinkPhoto;
  return UploadRequest::kNone;
}

UploadReply ReadUploadReply(UploadRequest request, int status, const QByteArray& body) {
  UploadReply reply;
  // The status is tested before the request kind, so a failed reply to an unknown path is
  // kAccessError, not kIgnored, and the body is not looked at.
  if (status != 200) {
    reply.kind = UploadReply::kAccessError;
    return reply;
  }
  // The reply still has its default kind, kIgnored.
  if (request == UploadRequest::kNone) return reply;
  const QString text = servicereply::ReplyText(body, true);
  switch (request) {
    case UploadRequest::kLogin: {
      const servicereply::LoginReply login = servicereply::ReadLoginReply(text);
      switch (login.kind) {
        case servicereply::LoginReply::kToken:
          reply.kind = UploadReply::kToken;
          reply.text = login.token;
          break;
        case servicereply::LoginReply::kTooFewLines: reply.kind = UploadReply::kTooFewLines; break;
        case servicereply::LoginReply::kUnknownEmail: reply.kind = UploadReply::kUnknownEmail; break;
        case servicereply::LoginReply::kWrongPassword:
          reply.kind = UploadReply::kWrongPassword;
          reply.number = login.attempts;
          break;
        // Leaves the default kIgnored in place.
        case servicereply::LoginReply::kOther: break;
      }
      break;
    }
    case UploadRequest::kPanoList:
      reply.kind = UploadReply::kPanoList;
      reply.text = text;
      break;
    case UploadRequest::kUpload:
      // The prefix tests are case-sensitive, and an empty text matches neither, so it ends as
      // kUploadRefused.
      reply.kind = text.startsWith("OK")       ? UploadReply::kUploaded
                   : text.left(4) == "ER 1"    ? UploadReply::kStorageFull
                                               : UploadReply::kUploadRefused;
      break;
    case UploadRequest::kAlbum: {
      const QStringList lines = servicereply::ReplyLines(text);
      // The line count is checked before lines[1] is read, so a bare "OK" becomes kAlbumError
      // instead of an out-of-range access.
      if (text.startsWith("OK") && lines.size() >= 2 && lines[1].size() == 14) {
        reply.kind = UploadReply::kAlbumId;
        reply.text = lines[1];
      } else {
        reply.kind = UploadReply::kAlbumError;
      }
      break;
    }
    // Takes the location, link tags, link, link model and link photo requests; their text is not
    // examined.
    default:
      reply.kind = UploadReply::kAccepted;
      break;
  }
  return reply;
}
