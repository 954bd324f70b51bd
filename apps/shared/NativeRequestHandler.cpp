#include "apps/shared/NativeRequestHandler.h"

#include <memory>
#include <utility>

// The core of the build this handler is compiled into: each build's
// library puts its own folder first on the include path.
#include "NativeServerCore.h"
#include "apps/shared/ApiReply.h"
#include "apps/shared/FileReply.h"
#include "platform/httpkit/HttpBodySource.h"
#include "platform/httpkit/HttpRequest.h"
#include "platform/httpkit/HttpRequestHead.h"
#include "platform/httpkit/HttpResponse.h"

namespace {

// A reply left in its file, read as the client takes it.
class FileReplyBody : public httpkit::HttpBodySource {
 public:
  explicit FileReplyBody(api::FileReply reply) : reply_(std::move(reply)) {}
  qint64 size() const override { return reply_.Size(); }
  qint64 read(char* to, qint64 max) override { return reply_.Read(to, max); }

 private:
  api::FileReply reply_;
};

}  // namespace

NativeRequestHandler::NativeRequestHandler(QObject* parent) : httpkit::HttpRequestHandler(parent) {}

NativeRequestHandler::~NativeRequestHandler() = default;

void NativeRequestHandler::service(httpkit::HttpRequest& request, httpkit::HttpResponse& response) {
  NativeServerCore* core = NativeServerCore::s_instance;
  // The path as UTF-8 text, in the local 8-bit encoding the core reads.
  const QByteArray path = QString::fromUtf8(request.getPath()).toLocal8Bit();
  const std::string peer = request.getPeerAddress().toString().toStdString();
  if (!core) {
    response.setStatus(503, "NOT FOUND");
    return;
  }
  if (core->PeerBlocked(peer)) {
    // Too many guesses of the access folder from this address.
    response.setHeader("Content-Type", "text/html");
    response.setStatus(403, "Forbidden");
    response.write("Forbidden");
    return;
  }

  int length = 0;
  int status = 200;
  char contentType[api::kContentTypeBytes] = {};
  unsigned char* body = nullptr;
  api::FileReply fileReply;
  // A NUL inside the decoded path would cut the name the core sees (and
  // with it the extension the core appends).
  if (path.contains('\0'))
    body = NativeServerCore::GetErrorStr(&length, &status, contentType, "ERROR request");
  else
    body = core->GetResponse(&length, &status, contentType, path.constData(), peer, &fileReply);

  response.setHeader("Content-Type", contentType);
  if (status == 200)
    response.setStatus(200, "OK");
  else
    response.setStatus(status, "NOT FOUND");
  if (fileReply.Holds())
    // Sent from the file in chunks as the client takes them.
    response.setBodySource(std::make_shared<FileReplyBody>(std::move(fileReply)));
  else
    response.write(QByteArray(reinterpret_cast<const char*>(body), length), false);
  NativeServerCore::ReleaseResponse(body);
}

bool NativeRequestHandler::servesOnLoop(const httpkit::RequestHead& head) const {
  const NativeServerCore* core = NativeServerCore::s_instance;
  return core && core->IsTileRequest(head.path);
}
