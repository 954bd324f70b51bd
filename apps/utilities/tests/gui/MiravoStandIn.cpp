/*
 * Serves a folder of panorama containers over HTTP for the tests, with faults on demand. The
 * scripted server hands each request to Answer, which builds the true reply from the files on
 * disk: the list, a whole container or one tile of it. A fault stored for the path is laid over
 * that reply at the end. The setters and Answer share one mutex, so a test may change faults and
 * list lines while the server is running.
 */
#include "apps/utilities/tests/gui/MiravoStandIn.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <vector>

#include "apps/shared/PanoFileReader.h"
#include "apps/utilities/tests/gui/UtilitiesFixtures.h"

namespace utiltest {

// The server's callback keeps the address of this object, so the object must stay in place as long
// as the server can call it.
MiravoStandIn::MiravoStandIn(const std::string& f, const std::string& s)
    : folder(f), subDir(s),
      server(std::make_unique<testsupport::ScriptedHttpServer>(
          [this](const testsupport::ScriptedRequest& r) { return Answer(r); })) {}

// Opens the container anew on each call and takes no lock, which lets Answer call it with the
// mutex held. A container that cannot be opened gives an empty identifier.
std::string MiravoStandIn::IdentifierOf(const std::string& name) const {
  PanoFileReader reader;
  if (reader.OpenPanoFile((folder + "/" + name).c_str()) != 0) return "";
  return PanoReaderBase::GetStrBase26(reader.GetPanoID());
}

// The key is the path behind the subfolder, such as pano_list.txt without a leading slash. A
// second fault for the same path replaces the first.
void MiravoStandIn::SetFault(const std::string& path, const testsupport::ScriptedReply& fault) {
  std::lock_guard<std::mutex> lock(mutex);
  faults[path] = fault;
}

void MiravoStandIn::SetExtraListLines(const std::string& lines) {
  std::lock_guard<std::mutex> lock(mutex);
  extraLines = lines;
}

testsupport::ScriptedReply MiravoStandIn::Answer(const testsupport::ScriptedRequest& request) {
  testsupport::ScriptedReply reply;
  const std::string prefix = "/" + subDir + "/";
  // This reply leaves before the fault lookup, so faults do not reach requests outside the
  // subfolder.
  if (request.path.compare(0, prefix.size(), prefix) != 0) {
    reply.status = 404;
    reply.contentType = "text/html";
    reply.body = "INVALID request SubDir";
    return reply;
  }
  const std::string path = request.path.substr(prefix.size());
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".pno") names.push_back(entry.path().filename().string());
  // Directory order is unspecified; sorting keeps the list the same from request to request.
  std::sort(names.begin(), names.end());
  if (path == "pano_list.txt") {
    for (const std::string& name : names) reply.body += IdentifierOf(name) + " " + name + "\r\n";
    reply.body += extraLines;
  } else if (path.size() > 4 && path.compare(path.size() - 4, 4, ".pno") == 0) {
    const std::vector<uint8_t> bytes = ReadBytes(folder + "/" + path);
    if (bytes.empty()) reply.status = 404;
    reply.contentType = "application/octet-stream";
    reply.body.assign(bytes.begin(), bytes.end());
  } else if (path.size() > 10 && path.compare(path.size() - 10, 10, "_0_0_0.jpg") == 0) {
    // The suffix is 10 characters long, so abcdef_0_0_0.jpg leaves abcdef.
    const std::string id = path.substr(0, path.size() - 10);
    // The status stays 404 until a container with this identifier has yielded its tile.
    reply.status = 404;
    for (const std::string& name : names) {
      if (IdentifierOf(name) != id) continue;
      PanoFileReader reader;
      if (reader.OpenPanoFile((folder + "/" + name).c_str()) != 0) break;
      int32_t size = 0;
      std::unique_ptr<unsigned char[]> tile(reader.GetJpgDataBuf(&size, 0, 0, 0));
      if (!tile) break;
      reply.status = 200;
      reply.contentType = "image/jpeg";
      reply.body.assign(reinterpret_cast<const char*>(tile.get()), static_cast<size_t>(size));
    }
  } else {
    reply.status = 404;
  }
  const auto fault = faults.find(path);
  if (fault != faults.end()) {
    const testsupport::ScriptedReply& f = fault->second;
    reply.delayMs = f.delayMs;
    reply.hold = f.hold;
    reply.closeAfterBytes = f.closeAfterBytes;
    reply.noAnswer = f.noAnswer;
    reply.announcedLength = f.announcedLength;
    reply.trickleMs = f.trickleMs;
    reply.burstBytes = f.burstBytes;
    reply.endless = f.endless;
    // An empty body or a status of 200 in the fault means keep the reply's own, so a fault that
    // sets only a delay still delivers the real file.
    if (!f.body.empty()) reply.body = f.body;
    if (f.status != 200) reply.status = f.status;
  }
  return reply;
}

}  // namespace utiltest
