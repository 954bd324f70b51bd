// The one request handler of the local HTTP API, for the core it is named
// with: NativeRequestHandler<miravo::NativeServerCore> (Miravo, api_host)
// or NativeRequestHandler<peravel::NativeServerCore> (Peravel, PanoServe).
// It hands every request path to the process's core (Core::s_instance) and
// turns its answer into the HTTP response. Holds no state of its own; the
// listener calls it on its worker threads, and on its connection loops for
// tiles (see servesOnLoop).
#pragma once

#include <QByteArray>
#include <QString>

#include <string>

#include "apps/shared/ApiReply.h"
#include "apps/shared/FileReply.h"
#include "platform/httpkit/HttpRequest.h"
#include "platform/httpkit/HttpRequestHandler.h"
#include "platform/httpkit/HttpRequestHead.h"
#include "platform/httpkit/HttpResponse.h"

namespace nativehttp {

// The request's path as UTF-8 text, in the local 8-bit encoding the core reads.
QByteArray CorePath(httpkit::HttpRequest& request);
// The answers that come before the core's: 503 without a core, 403 for a
// peer that guessed the access folder too often. True when one was given.
bool AnswerWithoutCore(bool haveCore, bool peerBlocked, httpkit::HttpResponse& response);
// The core's answer as the response: its status ("OK" for 200, "NOT FOUND"
// for any other), type and body, or the file it left in fileReply.
void Respond(unsigned char* body, int length, int status, const char* contentType, api::FileReply& fileReply,
             httpkit::HttpResponse& response);

}  // namespace nativehttp

template <typename Core>
class NativeRequestHandler : public httpkit::HttpRequestHandler {
public:
  explicit NativeRequestHandler(QObject* parent = nullptr) : httpkit::HttpRequestHandler(parent) {}

  void service(httpkit::HttpRequest& request, httpkit::HttpResponse& response) override {
    Core* core = Core::s_instance;
    const QByteArray path = nativehttp::CorePath(request);
    const std::string peer = request.getPeerAddress().toString().toStdString();
    if (nativehttp::AnswerWithoutCore(core != nullptr, core && core->PeerBlocked(peer), response)) return;
    int length = 0;
    int status = 200;
    char contentType[api::kContentTypeBytes] = {};
    api::FileReply fileReply;
    // A NUL inside the decoded path would cut the name the core sees (and
    // with it the extension the core appends).
    unsigned char* body = path.contains('\0')
                              ? Core::GetErrorStr(&length, &status, contentType, "ERROR request")
                              : core->GetResponse(&length, &status, contentType, path.constData(), peer, &fileReply);
    nativehttp::Respond(body, length, status, contentType, fileReply, response);
    Core::ReleaseResponse(body);
  }

  // Tiles: read from a panorama file the catalogue holds open (or opens,
  // a regular file), under short locks.
  bool servesOnLoop(const httpkit::RequestHead& head) const override {
    const Core* core = Core::s_instance;
    return core && core->IsTileRequest(head.path);
  }
};
