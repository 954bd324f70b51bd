// A stand-in for the maker's cloud service that the tour editor uploads to,
// on the scripted loopback server: one account; "/login" with its e-mail
// and password answers the scripted login reply (by default "OK" and 8
// lines, line 2 the token), a wrong password "ER 3", an unknown e-mail
// "ER 11"; every later route wants that token (401 otherwise). A panorama
// store (list and upload) and albums (creation, locations, hot spots,
// links) and the link files. Every request is in the server's log. Faults:
// another login reply, an upload listed only after some list queries, the
// upload and album replies, a 404 on the k-th request of a route, a route
// that never answers, a route whose answers are sent another way.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/ScriptedHttpServer.h"

namespace testsupport {

struct CloudScript {
  std::string login;       // empty: LoginOk(8)
  int listedAfter = 0;     // an uploaded panorama is listed from this many list queries on
  std::string upload;      // empty: "OK"
  std::string album;       // empty: "OK", CR LF, kAlbumId
  std::string failRoute;   // this route answers 404 ...
  int failAt = 0;          // ... on its failAt-th request (from 1)
  std::string silentRoute; // this route never answers
  std::string faultRoute;  // this route's answers go out as fault says (its length, pace, cut, end and hold)
  ScriptedReply fault;
};

class CloudStandIn {
public:
  static constexpr const char* kToken = "t0k3n&+=/x";
  static constexpr const char* kAlbumId = "albumqwertyuio";

  CloudStandIn(const std::string& email, const std::string& password, const std::set<std::string>& held);

  std::string Base() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
  ScriptedHttpServer& Server() { return *server; }
  // A new script; the requests of each route are counted from here.
  void Script(const CloudScript& script);
  // The requests to one path, in order; the paths of all requests in order.
  std::vector<ScriptedRequest> Requests(const std::string& path) const;
  std::vector<std::string> Paths() const;
  // The panoramas the account holds (listed ones).
  std::set<std::string> Held() const;

  static std::string LoginOk(int lines);  // "OK", the token, then "-" lines, joined by CR LF
  static std::string Item(const ScriptedRequest& request, const std::string& key);

private:
  ScriptedReply Answer(const ScriptedRequest& request);
  ScriptedReply AnswerOf(const ScriptedRequest& request);

  std::string email, password;
  mutable std::mutex mutex;
  CloudScript script;
  std::set<std::string> held;
  std::map<std::string, int> pending;  // uploaded, list queries still to go before listed
  std::map<std::string, int> routeCounts;
  std::map<std::string, std::string> albums;  // identifier: notes
  std::unique_ptr<ScriptedHttpServer> server;
};

}  // namespace testsupport
