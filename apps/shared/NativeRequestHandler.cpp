#include "apps/shared/NativeRequestHandler.h"

#include <memory>
#include <utility>

#include "platform/httpkit/HttpBodySource.h"

namespace nativehttp {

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

QByteArray CorePath(httpkit::HttpRequest& request) { return QString::fromUtf8(request.getPath()).toLocal8Bit(); }

bool AnswerWithoutCore(bool haveCore, bool peerBlocked, httpkit::HttpResponse& response) {
  if (!haveCore) {
    response.setStatus(503, "NOT FOUND");
    return true;
  }
  if (peerBlocked) {
    // Too many guesses of the access folder from this address.
    response.setHeader("Content-Type", "text/html");
    response.setStatus(403, "Forbidden");
    response.write("Forbidden");
    return true;
  }
  return false;
}

void Respond(unsigned char* body, int length, int status, const char* contentType, api::FileReply& fileReply,
             httpkit::HttpResponse& response) {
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
}

}  // namespace nativehttp
