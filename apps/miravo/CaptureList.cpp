// The capture list of the current source with each capture's preview mark
// and stitch state, the preview images the stitching library wrote, and the
// automatic stitching of captures the camera made after the connection.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "apps/miravo/CameraQueryText.h"
#include "apps/miravo/CaptureListText.h"
#include "apps/miravo/CaptureName.h"
#include "apps/miravo/NativeServerCore.h"
#include "apps/shared/ApiReply.h"
#include "apps/shared/FileReply.h"
#include "stitch/core/RegularFile.h"

namespace miravo {

namespace {

constexpr size_t kMaxEntryName = 254;
constexpr size_t kPreviewNameMin = 29;  // "preview_", the capture name, a separator and a number
const std::string kPreviewSuffix = "_preview";

bool EndsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The names of a folder's entries that pass keep, with the suffix taken off.
template <typename Keep>
std::vector<std::string> FolderNames(const std::string& folder, const std::string& suffix, Keep keep) {
  std::vector<std::string> names;
  std::string path = folder;
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(path.c_str()), &closedir);
  if (!dir) return names;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name.size() <= suffix.size() || name.size() > kMaxEntryName || !EndsWith(name, suffix)) continue;
    if (keep(path + "/" + name)) names.push_back(name.substr(0, name.size() - suffix.size()));
  }
  return names;
}

bool IsFolder(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::vector<std::string> NativeServerCore::GetPreviewOriIDList() {
  return FolderNames(outputFolder_, kPreviewSuffix, IsFolder);
}

unsigned char* NativeServerCore::GetOriList(int* length, int* status, char* contentType, const std::string& mainName) {
  // get_list_LONGITUDE_LATITUDE: the position goes into the camera's query.
  const size_t first = mainName.find('_', 8);
  const size_t second = first == std::string::npos ? first : mainName.find('_', first + 2);
  if (second == std::string::npos) return GetErrorStr(length, status, contentType, "ERROR request");
  const std::string longitude = mainName.substr(first + 1, second - first - 1);
  const std::string latitude = mainName.substr(second + 1);
  if (!IsCameraQueryText(longitude) || !IsCameraQueryText(latitude))
    return GetErrorStr(length, status, contentType, "ERROR request");

  const bool fromCamera = cameraSource_.load();
  CaptureListStatus listStatus;
  std::vector<std::string> names;
  if (fromCamera) {
    listStatus.position = longitude != "0" && latitude != "0" ? 1 : 0;
    std::lock_guard<std::recursive_mutex> lock(cameraLock_);
    const CameraReply reply =
        AskCamera("get_list?session=" + session_ + "&longitude=" + longitude + "&latitude=" + latitude);
    if (reply.status != 200) {
      *status = 404;
      api::SetContentType(contentType, "text/html");
      return api::TextBody(reply.body, length);
    }
    ReadCameraList(reply.body, &listStatus, &names);
  } else {
    const std::string folder = CaptureFolder();
    if (!folder.empty()) names = FolderNames(folder, ".ori", [](const std::string&) { return true; });
    // Listed all the same; the damaged ones are named on standard error.
    damagedCaptures_.Look(folder, names);
  }
  std::sort(names.begin(), names.end());

  const std::vector<std::string> previewList = GetPreviewOriIDList();
  const std::set<std::string> previews(previewList.begin(), previewList.end());
  CaptureStitchQueue* queue = stitchQueue_.load();
  const int autostitch = settings_.Get("autostitch");
  std::vector<std::string> newCaptures;
  std::string text = CaptureListStatusLine(listStatus);
  for (const std::string& name : names) {
    // Only captures named by their time alone are stitched automatically: a
    // prefixed name would move the mark past every later capture.
    if (fromCamera && IsTimeCaptureName(name) && autostitchMark_.Advance(name) && autostitch > 0)
      newCaptures.push_back(name);
    const int state = queue ? queue->StitchState(name) : -1;
    text += CaptureListLine(name, previews.count(name) > 0, state);
  }
  if (queue && !newCaptures.empty()) queue->QueueAutoStitch(newCaptures, autostitch);
  return api::TextReply(text, "text/html", length, status, contentType);
}

unsigned char* NativeServerCore::GetPreviewFile(int* length, int* status, char* contentType,
                                                const std::string& mainName, api::FileReply* fileReply) {
  if (mainName.size() < kPreviewNameMin)
    return GetErrorStr(length, status, contentType, "INVALID request preview FileName");
  const std::string capture = mainName.substr(8, 19);
  std::string number = mainName.substr(28);
  if (number.size() == 1) number = "0" + number;
  std::string path = outputFolder_ + capture + kPreviewSuffix + "/IMG_" + number + ".jpg";
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(OpenRegularStream(path.c_str()), &std::fclose);
  if (!file) {
    // The stitching library writes its preview images as .jph.
    path.back() = 'h';
    file.reset(OpenRegularStream(path.c_str()));
  }
  if (!file) return GetErrorStr(length, status, contentType, "CAN NOT open Preview File");
  long size = -1;
  if (std::fseek(file.get(), 0, SEEK_END) == 0) size = std::ftell(file.get());
  if (size < 0 || size > (1L << 30) || std::fseek(file.get(), 0, SEEK_SET) != 0)
    return GetErrorStr(length, status, contentType, "ERROR reading Preview File");
  api::FileReply reply;
  reply.Take(file.release(), size);
  return api::FileAnswer(std::move(reply), "image/jpeg", "ERROR reading Preview File", length, status, contentType,
                         fileReply);
}

}  // namespace miravo
