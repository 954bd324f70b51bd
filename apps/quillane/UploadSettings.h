// The tour upload's settings, read at start from "QuillanePC.ini" in the
// program folder, group "upload": "address" of the cloud service (HTTPS
// unless on the loopback interface), "timeout_ms", the longest silence of a
// request, "rate_min_bytes" and "rate_window_ms", the fewest bytes a request
// sends and receives over any such stretch of time, and "requery_limit", the
// most one-second re-queries of the panorama list after a panorama upload.
#pragma once

#include <QString>

#include "apps/shared/RateWindow.h"

constexpr const char* kUploadSettingsFile = "QuillanePC.ini";

struct UploadSettings {
  QString address;
  int timeoutMs = 120000;
  RateFloor rate;
  int requeryLimit = 600;

  static UploadSettings Load(const QString& iniPath);
};
