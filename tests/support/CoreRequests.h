// Requests to a local API core (either build of NativeServerCore) as the
// request handler makes them: the answer's text, the answer within a time
// limit, and whether a run of requests with wrong SubDirs has the address
// refused.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/NonRegularFiles.h"

namespace testsupport {

template <class Core>
std::string CoreText(Core* core, const std::string& path, const std::string& peer = std::string()) {
  int length = 0, status = 200;
  char type[256] = {};
  unsigned char* body = core->GetResponse(&length, &status, type, path.c_str(), peer);
  const std::string text(reinterpret_cast<const char*>(body), static_cast<size_t>(length));
  Core::ReleaseResponse(body);
  return text;
}

// The answer's text, or "(late) " and the path when it took longer than
// limit (a reader blocked on one of fifos is let go, see TimedCall).
template <class Core>
std::string TimedCoreText(Core* core, const std::string& path, const std::vector<std::string>& fifos = {},
                          std::chrono::milliseconds limit = std::chrono::milliseconds(1000)) {
  std::string text;
  const TimedResult result = TimedCall([&] { text = CoreText(core, path); }, limit, fifos);
  return result.inTime ? text : "(late) " + path;
}

// Asks for update.xml under each of subDirs from one address; true when the
// address is refused afterwards.
template <class Core>
bool RefusedAfter(Core* core, const std::vector<std::string>& subDirs) {
  const std::string peer = "127.0.0.1";
  for (const std::string& subDir : subDirs) CoreText(core, "/" + subDir + "/update.xml", peer);
  return core->PeerBlocked(peer);
}

}  // namespace testsupport
