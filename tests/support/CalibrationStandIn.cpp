/*
 * Plays the calibration service for a client under test, answering login, upload and result
 * requests from a script. The server hands each request to Answer, which notes its arrival, then
 * looks for a fault, then follows the path's own rules. The script, the faults, the arrival times
 * and the count of result requests are shared between the test and the server, so one mutex guards
 * them. The static helpers build reply bodies for a script, such as ResultOf(Records(25)).
 */
#include "tests/support/CalibrationStandIn.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace testsupport {
namespace {

// The first item with the key wins. A missing key gives an empty string, the same as a key with an
// empty value.
std::string Item(const ScriptedRequest& request, const std::string& key) {
  for (const auto& item : request.query)
    if (item.first == key) return item.second;
  return std::string();
}

ScriptedReply Text(int status, const std::string& body) {
  ScriptedReply reply;
  reply.status = status;
  reply.body = body;
  return reply;
}

}  // namespace

// The handler captures this, so the object must stay where it is. server is the last member: the
// mutex, script and start time exist before a request can come in, and the server is destroyed
// before them.
CalibrationStandIn::CalibrationStandIn(const std::string& e, const std::string& p)
    : email(e), password(p),
      server(std::make_unique<ScriptedHttpServer>([this](const ScriptedRequest& r) { return Answer(r); })) {}

void CalibrationStandIn::Script(const CalibrationScript& s) {
  std::lock_guard<std::mutex> lock(mutex);
  script = s;
  // A new script counts its 404s from zero; faults and arrival times carry over.
  resultAsks = 0;
}

// A fault stays in force for later requests to the path, also after a new Script; a second one for
// the same path replaces it.
void CalibrationStandIn::SetFault(const std::string& path, const ScriptedReply& fault) {
  std::lock_guard<std::mutex> lock(mutex);
  faults[path] = fault;
}

std::vector<ScriptedRequest> CalibrationStandIn::Requests(const std::string& path) const {
  std::vector<ScriptedRequest> found;
  for (const ScriptedRequest& r : server->Log())
    if (r.path == path) found.push_back(r);
  return found;
}

std::vector<double> CalibrationStandIn::Arrivals(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<double> found;
  for (const auto& arrival : arrivals)
    if (arrival.first == path) found.push_back(arrival.second);
  return found;
}

ScriptedReply CalibrationStandIn::Answer(const ScriptedRequest& request) {
  std::lock_guard<std::mutex> lock(mutex);
  // Noted before the fault lookup, so requests answered by a fault have an arrival time too.
  arrivals.emplace_back(request.path, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  const auto fault = faults.find(request.path);
  if (fault != faults.end()) return fault->second;
  if (request.path == "/login") {
    // A refused login still has status 200, with the error in the body. The e-mail is tested
    // first, so "ER 11" comes when both are wrong.
    if (Item(request, "email") != email) return Text(200, "ER 11");
    if (Item(request, "password") != password) return Text(200, "ER 4");
    return Text(200, script.login.empty() ? LoginOk(8) : script.login);
  }
  const bool tokenOk = Item(request, "token") == kToken;
  if (request.path == "/calibrate" && request.method == "POST") {
    if (!tokenOk) return Text(401, "ER token");
    return Text(200, script.calibrate.empty() ? CalibrateOk() : script.calibrate);
  }
  if (request.path == "/get_cam_conf") {
    if (!tokenOk || Item(request, "taskid") != kTaskId) return Text(401, "ER token");
    // With pending 2, the first two valid requests see 0 and 1 and get 404, and the third sees 2
    // and gets the result. Requests refused for their token or task do not count.
    if (resultAsks++ < script.pending) return Text(404, "not ready");
    return Text(200, script.result);
  }
  return Text(404, "no such path");
}

std::string CalibrationStandIn::LoginOk(int lines) {
  std::string text = "OK";
  // LoginOk(3) gives "OK", the token and "-", with no line end after the last; 1 gives just "OK".
  for (int k = 1; k < lines; ++k) text += std::string("\r\n") + (k == 1 ? kToken : "-");
  return text;
}

std::string CalibrationStandIn::CalibrateOk() { return std::string("OK\r\n") + kTaskId; }

std::string CalibrationStandIn::Base64(const std::string& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes form a 24-bit number that is cut into four 6-bit digits. The casts keep bytes
    // above 127 from being sign-extended. "M" (77) gives the digits 19 and 16, then two pads:
    // "TQ==".
    uint32_t v = static_cast<uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 2]);
    out += alphabet[v >> 18 & 63];
    out += alphabet[v >> 12 & 63];
    out += i + 1 < bytes.size() ? alphabet[v >> 6 & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[v & 63] : '=';
  }
  return out;
}

std::vector<TagCameraConfInfo> CalibrationStandIn::Records(int count, bool swap) {
  std::vector<TagCameraConfInfo> records(static_cast<size_t>(count));
  for (int k = 0; k < count; ++k) {
    TagCameraConfInfo& r = records[static_cast<size_t>(k)];
    // Clears any padding as well, because ResultOf encodes the raw bytes of the records.
    std::memset(&r, 0, sizeof r);
    r.imgIdx = static_cast<decltype(r.imgIdx)>(k);
    r.lensType = 10;
    r.aimInfoDirX = 100000 * (k + 1);
    r.relaFocus = 100000000 + k;
  }
  // After the swap, position 1 holds imgIdx 2 and position 2 holds imgIdx 1; with fewer than 3
  // records nothing moves.
  if (swap && count > 2) std::swap(records[1], records[2]);
  return records;
}

std::string CalibrationStandIn::ResultOf(const std::vector<TagCameraConfInfo>& records) {
  return Base64(std::string(reinterpret_cast<const char*>(records.data()), records.size() * sizeof(TagCameraConfInfo)));
}

}  // namespace testsupport
