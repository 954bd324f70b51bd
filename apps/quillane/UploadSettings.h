// The tour upload's settings, read at start from "QuillanePC.ini" in the
// program folder, group "upload": "address" of the cloud service (HTTPS
// unless on the loopback interface), "timeout_ms" for each request and
// "requery_limit", the most one-second re-queries of the panorama list
// after a panorama upload.
#pragma once

#include <QString>

constexpr const char* kUploadSettingsFile = "QuillanePC.ini";

struct UploadSettings {
  QString address;
  int timeoutMs = 120000;
  int requeryLimit = 600;

  static UploadSettings Load(const QString& iniPath);
};
