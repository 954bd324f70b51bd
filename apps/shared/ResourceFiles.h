// The files the local API serves whole: the start page built from the web
// folder's template, the script bundle and panorama downloads.
#pragma once

#include <string>

#include "apps/shared/FileReply.h"

namespace api {

enum ResourceKind { kStartPage = 0, kScript = 1, kPanoramaDownload = 2 };

// Answers by the reply convention. The start page is folder + "template.html"
// up to its first zero byte, with its placeholder replaced by attributes
// (already escaped), or the whole template when it holds no placeholder; a
// script is folder + name + ".js"; a download is folder + name + ".pno".
// Given `fileReply`, a file that opens and measures is not read: its bytes
// go into *fileReply (see FileAnswer); its failures answer as without.
unsigned char* GetResFile(int* length, int* status, char* contentType, const std::string& folder,
                          const std::string& name, int kind, const std::string& attributes,
                          FileReply* fileReply = nullptr);

// One attribute of the start page: name="value", the value escaped for HTML.
std::string PageAttribute(const std::string& name, const std::string& value);

// This computer's first IPv4 address other than 127.0.0.1, dotted; "Unkown"
// when there is none.
std::string GetNativeIP();

}  // namespace api
