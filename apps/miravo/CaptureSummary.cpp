// A capture's thumbnail and its one-line summary, from the camera or read
// out of a local .ori; each summary also records the capture's exposure kind.
#include <cstring>
#include <memory>
#include <string>

#include "apps/miravo/LocalCapture.h"
#include "apps/miravo/NativeServerCore.h"
#include "apps/shared/ApiReply.h"
#include "apps/shared/PanoCatalogue.h"

namespace miravo {

namespace {

// Every result other than kNotFound gets the size message, whatever made the read fail.
const char* LocalFailure(LocalCaptureResult result) {
  return result == LocalCaptureResult::kNotFound ? "File not found" : "File size error";
}

// Copies the bytes into a new[] buffer that is handed on to api::BytesReply. The closing zero is
// one byte beyond the reported length, so an empty body still gets a valid one-byte buffer.
unsigned char* BytesCopy(const std::string& bytes, const char* type, int* length, int* status, char* contentType) {
  unsigned char* body = new unsigned char[bytes.size() + 1];
  std::memcpy(body, bytes.data(), bytes.size());
  body[bytes.size()] = 0;
  return api::BytesReply(body, static_cast<int>(bytes.size()), type, length, status, contentType);
}

}  // namespace

// mainName goes into the camera's query or the file path as it is, so the caller has to pass a
// checked capture name.
unsigned char* NativeServerCore::GetOriThumb(int* length, int* status, char* contentType, const std::string& mainName) {
  if (cameraSource_.load()) {
    // Held from the reading of session_ until the reply is in, so the request and its session stay
    // together.
    std::lock_guard<std::recursive_mutex> lock(cameraLock_);
    const CameraReply reply = AskCamera("get_thumb?session=" + session_ + "&filename=" + mainName);
    if (reply.status != 200) return GetErrorStr(length, status, contentType, reply.body.c_str());
    return BytesCopy(reply.body, "image/jpeg", length, status, contentType);
  }
  const std::string folder = CaptureFolder();
  std::string thumbnail;
  // Without a capture folder the path would be the bare file name, looked up in the working
  // directory, so this case counts as not found.
  const LocalCaptureResult result =
      folder.empty() ? LocalCaptureResult::kNotFound : ReadLocalThumbnail(folder + mainName + ".ori", &thumbnail);
  if (result != LocalCaptureResult::kOk) return GetErrorStr(length, status, contentType, LocalFailure(result));
  return BytesCopy(thumbnail, "image/jpeg", length, status, contentType);
}

// Both sources fill the same header, so the summary and the exposure kind come out the same way
// for either. Each failure returns before the kind is stored, which leaves an earlier kind of this
// capture in place.
unsigned char* NativeServerCore::GetOriExif(int* length, int* status, char* contentType, const std::string& mainName) {
  TagRawImageInfo header{};
  if (cameraSource_.load()) {
    std::lock_guard<std::recursive_mutex> lock(cameraLock_);
    const CameraReply reply = AskCamera("get_parameters?session=" + session_ + "&filename=" + mainName);
    if (reply.status != 200) return GetErrorStr(length, status, contentType, reply.body.c_str());
    // A body of another size is no shot header.
    if (reply.body.size() != sizeof header) return GetErrorStr(length, status, contentType, "File size error");
    // The body is taken as the raw bytes of the struct, so the layout of TagRawImageInfo must stay
    // the one the camera sends.
    std::memcpy(&header, reply.body.data(), sizeof header);
  } else {
    const std::string folder = CaptureFolder();
    const LocalCaptureResult result =
        folder.empty() ? LocalCaptureResult::kNotFound : ReadLocalShotHeader(folder + mainName + ".ori", &header);
    if (result != LocalCaptureResult::kOk) return GetErrorStr(length, status, contentType, LocalFailure(result));
  }
  // Both conditions count: device 11 with multiShootMode 2 sets the flag, with multiShootMode 1 it
  // does not.
  const bool lidar = header.deviceId == 11 && header.multiShootMode > 1;
  const std::string summary =
      PanoCatalogue::ExifFromRawImageInfo(&header, lidar, PanoCatalogue::ModelNames::kCameraApp);
  exposureKinds_.Set(mainName, ExposureKindMap::KindOf(header));
  return api::TextReply(summary, "text/html", length, status, contentType);
}

}  // namespace miravo
