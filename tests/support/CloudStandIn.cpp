/*
 * Answers HTTP requests from in-memory state and a replaceable script, inside the scripted
 * server's callback. A request enters Answer, which takes the mutex, lets AnswerOf pick status and
 * body, then lays the sending faults over the result. An uploaded identifier waits in pending and
 * moves to held as list queries count it down.
 */
#include "tests/support/CloudStandIn.h"

namespace testsupport {
namespace {

ScriptedReply Reply(int status, const std::string& body) {
  ScriptedReply reply;
  reply.status = status;
  reply.body = body;
  return reply;
}

}  // namespace

// The handler captures this, so server has to stay the last member: the mutex, script and maps
// then exist before a request can arrive, and outlive the server on destruction.
CloudStandIn::CloudStandIn(const std::string& e, const std::string& p, const std::set<std::string>& h)
    : email(e), password(p), held(h),
      server(std::make_unique<ScriptedHttpServer>([this](const ScriptedRequest& r) { return Answer(r); })) {}

// Clearing the counts makes failAt relative to the new script; held, pending and albums carry over
// from the old one.
void CloudStandIn::Script(const CloudScript& s) {
  std::lock_guard<std::mutex> lock(mutex);
  script = s;
  routeCounts.clear();
}

std::vector<ScriptedRequest> CloudStandIn::Requests(const std::string& path) const {
  std::vector<ScriptedRequest> found;
  for (const ScriptedRequest& r : server->Log())
    if (r.path == path) found.push_back(r);
  return found;
}

std::vector<std::string> CloudStandIn::Paths() const {
  std::vector<std::string> paths;
  for (const ScriptedRequest& r : server->Log()) paths.push_back(r.path);
  return paths;
}

std::set<std::string> CloudStandIn::Held() const {
  std::lock_guard<std::mutex> lock(mutex);
  return held;
}

std::string CloudStandIn::Item(const ScriptedRequest& request, const std::string& key) {
  for (const auto& item : request.query)
    if (item.first == key) return item.second;
  return std::string();
}

// LoginOk(8) gives "OK", the token and six "-" lines; 1 or less gives "OK" alone.
std::string CloudStandIn::LoginOk(int lines) {
  std::string text = "OK";
  for (int k = 1; k < lines; ++k) text += std::string("\r\n") + (k == 1 ? kToken : "-");
  return text;
}

// Holds the lock across AnswerOf, which must not lock again because std::mutex is not recursive.
ScriptedReply CloudStandIn::Answer(const ScriptedRequest& request) {
  std::lock_guard<std::mutex> lock(mutex);
  ScriptedReply reply = AnswerOf(request);
  if (request.path == script.faultRoute) {
    reply.announcedLength = script.fault.announcedLength;
    reply.closeAfterBytes = script.fault.closeAfterBytes;
    reply.trickleMs = script.fault.trickleMs;
    reply.endless = script.fault.endless;
    reply.hold = script.fault.hold;
  }
  return reply;
}

ScriptedReply CloudStandIn::AnswerOf(const ScriptedRequest& request) {
  // Counted before any check, so unanswered and refused requests count towards failAt too.
  const int count = ++routeCounts[request.path];
  if (request.path == script.silentRoute) {
    ScriptedReply silent;
    silent.noAnswer = true;
    return silent;
  }
  if (request.path == script.failRoute && count == script.failAt) return Reply(404, "not found");
  if (request.path == "/login") {
    if (Item(request, "email") != email) return Reply(200, "ER 11");
    if (Item(request, "password") != password) return Reply(200, "ER 3");
    return Reply(200, script.login.empty() ? LoginOk(8) : script.login);
  }
  if (Item(request, "token") != kToken) return Reply(401, "ER token");
  const std::string panoid = Item(request, "panoid");
  if (request.path == "/get_pano_list" && request.method == "GET") {
    for (auto it = pending.begin(); it != pending.end();) {
      // The old value is tested, then lowered: with listedAfter 2, two list queries omit the
      // panorama and the third lists it; with 0 the first does.
      if (it->second-- <= 0) {
        held.insert(it->first);
        it = pending.erase(it);
      } else {
        ++it;
      }
    }
    std::string list = "OK";
    for (const std::string& id : held) list += "\r\n" + id;
    return Reply(200, list);
  }
  if (request.method != "POST") return Reply(405, "POST only");
  if (request.path == "/upload") {
    if (!script.upload.empty()) return Reply(200, script.upload);
    // Uploading a pending panorama again restarts its countdown; a held one stays listed.
    if (!held.count(panoid)) pending[panoid] = script.listedAfter;
    return Reply(200, "OK");
  }
  if (request.path == "/create_roaming_album") {
    // A scripted album reply registers no album, so the later album routes answer 400 unless one
    // was created before.
    if (!script.album.empty()) return Reply(200, script.album);
    albums[kAlbumId] = Item(request, "albumnotes");
    return Reply(200, std::string("OK\r\n") + kAlbumId);
  }
  const bool albumRoute = request.path == "/set_albumpano_location" || request.path == "/set_albumpano_linktags" ||
                          request.path == "/add_panolink";
  if (albumRoute) return albums.count(Item(request, "albumid")) ? Reply(200, "OK") : Reply(400, "ER album");
  if (request.path == "/upload_linkmodel" || request.path == "/upload_linkphoto") return Reply(200, "OK");
  return Reply(404, "no such path");
}

}  // namespace testsupport
