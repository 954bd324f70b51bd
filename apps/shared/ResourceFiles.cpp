#include "apps/shared/ResourceFiles.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "apps/shared/ApiReply.h"
#include "stitch/core/RegularFile.h"

namespace api {

namespace {

const char* const kPlaceholder = "torvan_mode=\"\"";  // the attribute with an empty value

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

std::string PageAttribute(const std::string& name, const std::string& value) {
  return name + "=\"" + EscapeMarkup(value) + "\"";
}

unsigned char* GetResFile(int* length, int* status, char* contentType, const std::string& folder,
                          const std::string& name, int kind, const std::string& attributes, FileReply* download) {
  static const char* const kOpenErrors[] = {"CAN NOT open HTML File", "CAN NOT open JS File", "CAN NOT open PNO File"};
  static const char* const kReadErrors[] = {"ERROR reading HTML File", "ERROR reading JS File", "ERROR reading PNO File"};
  if (kind < kStartPage || kind > kPanoramaDownload) kind = kStartPage;
  const std::string path = kind == kStartPage ? folder + "template.html"
                           : kind == kScript  ? folder + name + ".js"
                                              : folder + name + ".pno";
  std::unique_ptr<std::FILE, FileCloser> file(OpenRegularStream(path.c_str()));
  if (!file) return GetErrorStr(length, status, contentType, kOpenErrors[kind]);
  long size = -1;
  if (std::fseek(file.get(), 0, SEEK_END) == 0) size = std::ftell(file.get());
  if (size < 0 || size > 0x7FFFFFFE || std::fseek(file.get(), 0, SEEK_SET) != 0)
    return GetErrorStr(length, status, contentType, kReadErrors[kind]);
  if (kind == kPanoramaDownload && download) {
    download->file.reset(file.release());
    download->size = size;
    return BytesReply(new unsigned char[1]{0}, 0, "application/octet-stream", length, status, contentType);
  }
  std::unique_ptr<unsigned char[]> bytes(new unsigned char[static_cast<size_t>(size) + 1]);
  if (std::fread(bytes.get(), 1, static_cast<size_t>(size), file.get()) != static_cast<size_t>(size))
    return GetErrorStr(length, status, contentType, kReadErrors[kind]);
  bytes[static_cast<size_t>(size)] = 0;

  if (kind == kScript) return BytesReply(bytes.release(), static_cast<int>(size), "application/x-javascript", length, status, contentType);
  if (kind == kPanoramaDownload)
    return BytesReply(bytes.release(), static_cast<int>(size), "application/octet-stream", length, status, contentType);

  const std::string text(reinterpret_cast<const char*>(bytes.get()));  // up to the first NUL
  const size_t at = text.find(kPlaceholder);
  if (text.size() < std::strlen(kPlaceholder) || at == std::string::npos)
    return BytesReply(bytes.release(), static_cast<int>(size), "text/html; charset=UTF-8", length, status, contentType);
  const std::string page = text.substr(0, at) + attributes + text.substr(at + std::strlen(kPlaceholder));
  unsigned char* body = TextBody(page, length);
  *status = 200;
  SetContentType(contentType, "text/html; charset=UTF-8");
  return body;
}

std::string GetNativeIP() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return "Unkown";
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return "Unkown";
  std::string address = "Unkown";
  for (addrinfo* a = found; a; a = a->ai_next) {
    char text[INET_ADDRSTRLEN] = {};
    const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
    if (std::strcmp(text, "127.0.0.1") != 0) {
      address = text;
      break;
    }
  }
  freeaddrinfo(found);
  return address;
}

}  // namespace api
