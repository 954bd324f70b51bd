// A stand-in for the maker's calibration service on the scripted loopback
// server: one account; "/login" with its e-mail and password answers the
// scripted login reply (by default "OK" and 8 lines, line 2 the token), a
// wrong password "ER 4", an unknown e-mail "ER 11"; "/calibrate" and
// "/get_cam_conf" want the token issued (401 otherwise), get_cam_conf also
// the task identifier; the result follows a scripted number of 404s. Every
// request is in the server's log. Faults replace the answer to one path.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "stitch/core/OriRecords.h"
#include "tests/support/ScriptedHttpServer.h"

namespace testsupport {

struct CalibrationScript {
  std::string login;      // the account's login reply; empty: LoginOk(8)
  std::string calibrate;  // empty: CalibrateOk()
  int pending = 0;        // 404s before the result
  std::string result;     // the result's body (Base64 text)
};

class CalibrationStandIn {
public:
  static constexpr const char* kToken = "t0k3n+/=&x";
  static constexpr const char* kTaskId = "task-0042";

  CalibrationStandIn(const std::string& email, const std::string& password);

  int port() const { return server->port(); }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port()); }
  ScriptedHttpServer& Server() { return *server; }
  void Script(const CalibrationScript& script);
  void SetFault(const std::string& path, const ScriptedReply& fault);
  // The requests to one path, in order.
  std::vector<ScriptedRequest> Requests(const std::string& path) const;
  // When the requests to one path arrived: seconds since the stand-in started.
  std::vector<double> Arrivals(const std::string& path) const;

  // Reply forms.
  static std::string LoginOk(int lines);  // "OK", the token, then "-" lines, joined by CR LF
  static std::string CalibrateOk();       // "OK", CR LF, the task identifier
  static std::string Base64(const std::string& bytes);
  // count lens records whose imgIdx is their position, each otherwise
  // distinct; with swap set, records 1 and 2 change places.
  static std::vector<TagCameraConfInfo> Records(int count, bool swap = false);
  static std::string ResultOf(const std::vector<TagCameraConfInfo>& records);

private:
  ScriptedReply Answer(const ScriptedRequest& request);

  std::string email, password;
  mutable std::mutex mutex;
  CalibrationScript script;
  int resultAsks = 0;
  std::map<std::string, ScriptedReply> faults;
  std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string, double>> arrivals;
  std::unique_ptr<ScriptedHttpServer> server;
};

}  // namespace testsupport
