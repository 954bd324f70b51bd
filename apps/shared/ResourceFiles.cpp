#include "apps/shared/ResourceFiles.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "apps/shared/ApiReply.h"
#include "stitch/core/RegularFile.h"

namespace api {

namespace {

const char* const kPlaceholder = "torvan_mode=\"\"";  // the attribute with an empty value

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// Where the first placeholder stands in a template's text (the bytes before
// its first zero byte): at -1 when it holds none.
struct PagePlaceholder {
  long long at = -1;
  long long textEnd = 0;
};

// Reads the template (size bytes, open at its first byte) a piece at a time
// and leaves it open there again; false on a short read or a failed seek.
bool FindPlaceholder(std::FILE* file, long size, PagePlaceholder* found) {
  const size_t keep = std::strlen(kPlaceholder) - 1;  // a placeholder across two pieces
  std::string window;
  std::vector<char> piece(64 * 1024);
  long long windowStart = 0;
  for (long long read = 0; read < size;) {
    const size_t want = static_cast<size_t>(std::min<long long>(static_cast<long long>(piece.size()), size - read));
    if (std::fread(piece.data(), 1, want, file) != want) return false;
    const char* zero = static_cast<const char*>(std::memchr(piece.data(), 0, want));
    const size_t text = zero ? static_cast<size_t>(zero - piece.data()) : want;
    window.append(piece.data(), text);
    if (found->at < 0) {
      const size_t at = window.find(kPlaceholder);
      if (at != std::string::npos) found->at = windowStart + static_cast<long long>(at);
    }
    read += static_cast<long long>(want);
    if (zero) {
      found->textEnd = windowStart + static_cast<long long>(window.size());
      return std::fseek(file, 0, SEEK_SET) == 0;
    }
    if (window.size() > keep) {
      windowStart += static_cast<long long>(window.size() - keep);
      window.erase(0, window.size() - keep);
    }
  }
  found->textEnd = windowStart + static_cast<long long>(window.size());
  return std::fseek(file, 0, SEEK_SET) == 0;
}

}  // namespace

std::string PageAttribute(const std::string& name, const std::string& value) {
  return name + "=\"" + EscapeMarkup(value) + "\"";
}

unsigned char* GetResFile(int* length, int* status, char* contentType, const std::string& folder,
                          const std::string& name, int kind, const std::string& attributes, FileReply* fileReply) {
  static const char* const kOpenErrors[] = {"CAN NOT open HTML File", "CAN NOT open JS File", "CAN NOT open PNO File"};
  static const char* const kReadErrors[] = {"ERROR reading HTML File", "ERROR reading JS File", "ERROR reading PNO File"};
  static const char* const kTypes[] = {"text/html; charset=UTF-8", "application/x-javascript", "application/octet-stream"};
  if (kind < kStartPage || kind > kPanoramaDownload) kind = kStartPage;
  const std::string path = kind == kStartPage ? folder + "template.html"
                           : kind == kScript  ? folder + name + ".js"
                                              : folder + name + ".pno";
  std::unique_ptr<std::FILE, FileCloser> file(OpenRegularStream(path.c_str()));
  if (!file) return GetErrorStr(length, status, contentType, kOpenErrors[kind], OutOfDescriptors(errno));
  long size = -1;
  if (std::fseek(file.get(), 0, SEEK_END) == 0) size = std::ftell(file.get());
  if (size < 0 || size > 0x7FFFFFFE || std::fseek(file.get(), 0, SEEK_SET) != 0)
    return GetErrorStr(length, status, contentType, kReadErrors[kind]);
  PagePlaceholder placeholder;
  if (kind == kStartPage && !FindPlaceholder(file.get(), size, &placeholder))
    return GetErrorStr(length, status, contentType, kReadErrors[kind]);
  FileReply reply;
  // The page is its text up to the first zero byte, once the placeholder
  // stands in it; else the template's bytes as they are.
  reply.Take(file.release(), placeholder.at < 0 ? size : placeholder.textEnd);
  if (placeholder.at >= 0)
    reply.Splice(placeholder.at, static_cast<long long>(std::strlen(kPlaceholder)), attributes);
  return FileAnswer(std::move(reply), kTypes[kind], kReadErrors[kind], length, status, contentType, fileReply);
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
