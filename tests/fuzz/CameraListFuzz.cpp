// Miravo's capture list, thumbnail and summary code on what the camera or a
// local folder hands it. The first byte picks the reader, the rest is its
// input:
//   0  a "get_list" body as the command link hands it over
//   1  a "get_parameters" body (a shot header when it has 256 bytes)
//   2  a "get_information" body, answered unchanged
//   3  a local .ori file, its thumbnail and its shot header
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "apps/miravo/CaptureListText.h"
#include "apps/miravo/ExposureKindMap.h"
#include "apps/miravo/LocalCapture.h"
#include "apps/shared/ApiReply.h"
#include "apps/shared/PanoCatalogue.h"
#include "tests/fuzz/FuzzScratch.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

void Summary(const TagRawImageInfo& header) {
  const std::string line = PanoCatalogue::ExifFromRawImageInfo(&header, header.deviceId == 11 && header.multiShootMode > 1,
                                                               PanoCatalogue::ModelNames::kCameraApp);
  Require(!line.empty());
  const int kind = ExposureKindMap::KindOf(header);
  Require(kind >= 0 && kind <= 2);
}

void List(const std::string& body) {
  CaptureListStatus status;
  std::vector<std::string> names;
  ReadCameraList(body, &status, &names);
  Require(status.position == 0 || status.position == 1);
  std::string text = CaptureListStatusLine(status);
  Require(text.size() >= 9 && text.compare(text.size() - 2, 2, "\r\n") == 0);
  for (const std::string& name : names) {
    Require(!name.empty() && name.find(',') == std::string::npos && name.find("\r\n") == std::string::npos);
    text += CaptureListLine(name, name.size() % 2 == 0, -1);
  }
  Require(text.size() <= body.size() + 64 + 8 * names.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: List(body); break;
    case 1:
      if (body.size() == sizeof(TagRawImageInfo)) {
        TagRawImageInfo header;
        std::memcpy(&header, body.data(), sizeof header);
        Summary(header);
      }
      break;
    case 2: {
      int length = -1, status = 0;
      char type[api::kContentTypeBytes];
      unsigned char* answer = api::TextReply(body, "text/html", &length, &status, type);
      Require(length == static_cast<int>(body.size()) && std::memcmp(answer, body.data(), body.size()) == 0);
      api::ReleaseResponse(answer);
      break;
    }
    default: {
      const std::string path = fuzzsupport::WriteScratchFile("capture.ori", data + 1, size - 1);
      std::string thumbnail;
      if (ReadLocalThumbnail(path, &thumbnail) == LocalCaptureResult::kOk) Require(thumbnail.size() < size);
      TagRawImageInfo header{};
      if (ReadLocalShotHeader(path, &header) == LocalCaptureResult::kOk) Summary(header);
      break;
    }
  }
  return 0;
}
