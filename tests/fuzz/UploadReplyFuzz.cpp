// What the tour editor's upload reads from a cloud service that chooses its
// bytes: the reply to each request kind, with or without an HTTP 200, and
// the request kind a reply's URL path names. The first byte chooses the
// request kind (low four bits) and a failed status (high bit); the rest is
// the reply body, or the path.
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdlib>

#include "apps/quillane/UploadReply.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const QByteArray body(reinterpret_cast<const char*>(data + 1), static_cast<int>(size - 1));
  const int selector = data[0] & 0x0F;
  if (selector >= 10) {
    const QString path = QString::fromUtf8(body);
    const UploadRequest request = UploadRequestOfPath(path);
    if (request == UploadRequest::kUpload) Require(path.contains("upload") && !path.contains("upload_"));
    if (request == UploadRequest::kNone) {
      for (const char* name : {"login", "get_pano_list", "create_roaming_album", "set_albumpano_location",
                               "set_albumpano_linktags", "add_panolink", "upload_linkmodel", "upload_linkphoto"})
        Require(!path.contains(name));
      Require(!path.contains("upload") || path.contains("upload_"));
    }
    return 0;
  }
  const auto request = static_cast<UploadRequest>(selector);
  const int status = data[0] & 0x80 ? 404 : 200;
  const UploadReply reply = ReadUploadReply(request, status, body);
  if (status != 200) {
    Require(reply.kind == UploadReply::kAccessError);
    return 0;
  }
  Require(!reply.text.contains(QChar('\0')));
  switch (request) {
    case UploadRequest::kNone:
      Require(reply.kind == UploadReply::kIgnored);
      break;
    case UploadRequest::kLogin:
      Require(reply.kind == UploadReply::kToken || reply.kind == UploadReply::kTooFewLines ||
              reply.kind == UploadReply::kUnknownEmail || reply.kind == UploadReply::kWrongPassword ||
              reply.kind == UploadReply::kIgnored);
      if (reply.kind == UploadReply::kToken) Require(!reply.text.contains("\r\n"));
      if (reply.kind == UploadReply::kWrongPassword) Require(reply.number >= 0 && reply.number < 11);
      break;
    case UploadRequest::kPanoList:
      Require(reply.kind == UploadReply::kPanoList);
      break;
    case UploadRequest::kUpload:
      Require(reply.kind == UploadReply::kUploaded || reply.kind == UploadReply::kStorageFull ||
              reply.kind == UploadReply::kUploadRefused);
      if (reply.kind == UploadReply::kUploaded) Require(body.startsWith("OK"));
      if (reply.kind == UploadReply::kStorageFull) Require(body.startsWith("ER 1"));
      break;
    case UploadRequest::kAlbum:
      Require(reply.kind == UploadReply::kAlbumId || reply.kind == UploadReply::kAlbumError);
      if (reply.kind == UploadReply::kAlbumId) Require(reply.text.size() == 14 && !reply.text.contains("\r\n"));
      break;
    default:
      Require(reply.kind == UploadReply::kAccepted);
      break;
  }
  return 0;
}
