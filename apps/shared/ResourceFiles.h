// The files the local API serves whole: the start page built from the web
// folder's template, the script bundle and panorama downloads.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace api {

enum ResourceKind { kStartPage = 0, kScript = 1, kPanoramaDownload = 2 };

// A download whose bytes stay in their file until they are sent: the file,
// open at its first byte, and its size.
struct FileReply {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{nullptr, &std::fclose};
  long long size = 0;
};

// Answers by the reply convention. The start page is folder + "template.html"
// with its placeholder replaced by attributes (already escaped); a script
// is folder + name + ".js"; a download is folder + name + ".pno". Given
// `download`, a download that opens and measures is not read: the file goes
// into *download and the reply (200, "application/octet-stream") has an
// empty body; its failures answer as without.
unsigned char* GetResFile(int* length, int* status, char* contentType, const std::string& folder,
                          const std::string& name, int kind, const std::string& attributes,
                          FileReply* download = nullptr);

// One attribute of the start page: name="value", the value escaped for HTML.
std::string PageAttribute(const std::string& name, const std::string& value);

// This computer's first IPv4 address other than 127.0.0.1, dotted; "Unkown"
// when there is none.
std::string GetNativeIP();

}  // namespace api
