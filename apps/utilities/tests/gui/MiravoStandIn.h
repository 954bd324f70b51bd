// A stand-in for Miravo's local API as the downloader uses it, on the
// scripted loopback server: a folder of containers under a six-letter
// folder name, "pano_list.txt" (one "<identifier> <file name>" line each),
// the level-0 tile of a panorama and whole files. Another folder name gets
// an error answer. Faults are set per request path.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "tests/support/ScriptedHttpServer.h"

namespace utiltest {

class MiravoStandIn {
public:
  MiravoStandIn(const std::string& folder, const std::string& subDir);

  int port() const { return server->port(); }
  testsupport::ScriptedHttpServer& Server() { return *server; }
  // The identifier the list gives a file of the folder.
  std::string IdentifierOf(const std::string& name) const;

  // Faults and extras, by request path below the folder name ("pano_list.txt",
  // "<id>_0_0_0.jpg", "<name>.pno").
  void SetFault(const std::string& path, const testsupport::ScriptedReply& fault);
  void SetExtraListLines(const std::string& lines);

private:
  testsupport::ScriptedReply Answer(const testsupport::ScriptedRequest& request);

  std::string folder, subDir;
  mutable std::mutex mutex;
  std::map<std::string, testsupport::ScriptedReply> faults;
  std::string extraLines;
  std::unique_ptr<testsupport::ScriptedHttpServer> server;
};

}  // namespace utiltest
