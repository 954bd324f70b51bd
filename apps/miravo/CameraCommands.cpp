// The routes of the local API that act on the camera through the command
// link, and the switch between the camera and a local folder as the source
// of captures.
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "apps/miravo/CameraQueryText.h"
#include "apps/miravo/CaptureName.h"
#include "apps/miravo/NativeServerCore.h"
#include "apps/shared/ApiReply.h"

namespace miravo {

namespace {

// Sizes the key table in Capture and drives its splitting and checking loops, so it must change
// together with the list of keys.
constexpr int kCaptureFields = 14;

// The camera issues decimal identifiers; anything else would change the
// queries the session is put into.
bool IsSessionText(const std::string& text) { return !text.empty() && IsCameraQueryText(text); }

// Gives a text such as 2024-05-17_10.20.30. The fields are zero-padded and run from year to
// second, so comparing two texts byte by byte compares their times, which AutostitchMark::Advance
// depends on.
std::string LocalTimeText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64] = {};
  std::strftime(text, sizeof text, "%Y-%m-%d_%H.%M.%S", &local);
  return text;
}

}  // namespace

// The lock is recursive because most callers already hold it, to keep session_ unchanged between
// building the query and sending it. A reply without 200 is returned like any other; callers judge
// by status.
NativeServerCore::CameraReply NativeServerCore::AskCamera(const std::string& query) {
  std::lock_guard<std::recursive_mutex> lock(cameraLock_);
  // Each command ends within its own bound, and the lock with it.
  commandLink_.SetTimeouts(CommandLinkTimeouts(linkTimeouts_));
  commandLink_.SetMaxReplyBytes(CameraManager::kMaxCommandReplyBytes);
  CameraReply reply;
  int length = 0;
  const char* text = commandLink_.HttpGetSync(&length, &reply.status, query.c_str());
  // The text lies in the link's own buffer, which the next command overwrites, so it is copied
  // while the lock is held. After a failed exchange it is the error text, with status -1.
  if (text && length > 0) reply.body.assign(text, static_cast<size_t>(length));
  return reply;
}

// The inner block releases the camera lock before the queue lock is taken, so the two are not held
// together here. The command link picks up the new values at its next AskCamera, the file link at
// once.
void NativeServerCore::SetLinkTimeouts(const CameraLinkTimeouts& timeouts) {
  {
    std::lock_guard<std::recursive_mutex> lock(cameraLock_);
    linkTimeouts_ = timeouts;
  }
  std::lock_guard<std::recursive_mutex> lock(fileLink_.QueueLock());
  fileLink_.SetTimeouts(timeouts);
}

unsigned char* NativeServerCore::CommandAnswer(int* length, int* status, char* contentType, const std::string& query) {
  const CameraReply reply = AskCamera(query);
  if (reply.status == 200) return GetOKStr(length, status, contentType);
  return GetErrorStr(length, status, contentType, reply.body.c_str());
}

std::string NativeServerCore::Session() {
  std::lock_guard<std::recursive_mutex> lock(cameraLock_);
  return session_;
}

void NativeServerCore::SetCaptureFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(accountLock_);
  // "/data/ori" becomes "/data/ori/", so a file name can be appended directly. An empty text stays
  // empty, which DelOriFile reads as no folder set; adding a slash would turn it into the root
  // folder.
  captureFolder_ = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  fileLink_.SetCaptureFolder(captureFolder_);
}

std::string NativeServerCore::CaptureFolder() {
  std::lock_guard<std::mutex> lock(accountLock_);
  return captureFolder_;
}

// session_ is replaced only by a valid reply, so a failed attempt leaves the earlier one in place.
// It must be stored before UpdateCameraTime, which puts it into its query.
bool NativeServerCore::GetSession() {
  std::lock_guard<std::recursive_mutex> lock(cameraLock_);
  const CameraReply reply = AskCamera("get_session");
  if (reply.status != 200 || !IsSessionText(reply.body)) return false;
  session_ = reply.body;
  fileLink_.SetSession(session_);
  UpdateCameraTime();  // a camera that refuses the time still gives its session
  return true;
}

bool NativeServerCore::UpdateCameraTime() {
  std::lock_guard<std::recursive_mutex> lock(cameraLock_);
  const std::string now = LocalTimeText();
  // The mark takes the same text that the camera is sent, and moves even if the camera then
  // refuses the time.
  autostitchMark_.Set(now);
  return AskCamera("set_time?session=" + session_ + "&time=" + now).status == 200;
}

unsigned char* NativeServerCore::ConnectCamera(int* length, int* status, char* contentType) {
  // With a local folder as the source there is nothing to connect to, and the request succeeds
  // without contacting the camera.
  if (!cameraSource_.load()) return GetOKStr(length, status, contentType);
  if (GetSession()) return GetOKStr(length, status, contentType);
  return GetErrorStr(length, status, contentType, "Can not get session");
}

unsigned char* NativeServerCore::Capture(int* length, int* status, char* contentType, const std::string& mainName) {
  if (!cameraSource_.load()) return GetErrorStr(length, status, contentType, "Camera No Response");
  // Fourteen fields at "_"; a field has at least one character, the last
  // one is the rest of the name (it may hold further "_").
  std::vector<std::string> fields;
  size_t start = 0;
  for (int i = 0; i + 1 < kCaptureFields; ++i) {
    // Searching from start + 1 gives each field at least one character, even an underscore: in
    // "_5_0" the search begins at 1, finds the underscore at 2 and yields "_5". Once the text is
    // used up, find returns npos and the request is refused.
    const size_t end = mainName.find('_', start + 1);
    if (end == std::string::npos) return GetErrorStr(length, status, contentType, "ERROR request");
    fields.push_back(mainName.substr(start, end - start));
    start = end + 1;
  }
  fields.push_back(mainName.substr(start));
  for (int i = 0; i < kCaptureFields; ++i) {
    if (!IsCameraQueryText(fields[i], i + 1 == kCaptureFields))
      return GetErrorStr(length, status, contentType, "ERROR request");
  }
  // The order is that of the fields in the name: the first goes to capmode, the last to latitude.
  // Moving a key would send a value under the wrong setting.
  static const char* const kKeys[kCaptureFields] = {"capmode",  "strobemode", "timelapse",  "isomode",    "evmode",
                                                    "exposure", "iso",        "delay",      "saveraw",    "bottommode",
                                                    "velt3dmode", "gyrocorrect", "longitude", "latitude"};
  std::lock_guard<std::recursive_mutex> lock(cameraLock_);
  std::string query = "do_capture?session=" + session_;
  for (int i = 0; i < kCaptureFields; ++i) query += std::string("&") + kKeys[i] + "=" + fields[i];
  return CommandAnswer(length, status, contentType, query);
}

unsigned char* NativeServerCore::DelOriFile(int* length, int* status, char* contentType, const std::string& mainName) {
  std::vector<std::string> names;
  // The added semicolon closes the last item, so "a;b" is split as "a;" and "b;" without a special
  // case after the loop. Items that are no capture names are dropped silently, and a list with
  // none left ends in OK.
  const std::string list = mainName + ";";
  for (size_t start = 0, end = list.find(';'); end != std::string::npos; start = end + 1, end = list.find(';', start)) {
    const std::string item = list.substr(start, end - start);
    if (IsTimeCaptureName(item)) names.push_back(item);
  }
  if (!cameraSource_.load()) {
    // Local captures: only the files of the folder go; the camera keeps its own.
    const std::string folder = CaptureFolder();
    // Names without a folder to look in count as a failure. Otherwise every name is tried even
    // after one fails, and a single failure makes the whole answer an error.
    bool failed = folder.empty() && !names.empty();
    for (const std::string& name : names)
      if (!folder.empty() && std::remove((folder + name + ".ori").c_str()) != 0) failed = true;
    if (failed) return GetErrorStr(length, status, contentType, "File not found");
    return GetOKStr(length, status, contentType);
  }
  // Held over the whole loop, so all deletions use one session and no other command comes in
  // between. With several failures, the reply text of the last one is reported.
  std::lock_guard<std::recursive_mutex> lock(cameraLock_);
  std::string error;
  bool failed = false;
  for (const std::string& name : names) {
    const CameraReply reply = AskCamera("del_file?session=" + session_ + "&filename=" + name);
    if (reply.status != 200) {
      failed = true;
      error = reply.body;
    }
  }
  if (failed) return GetErrorStr(length, status, contentType, error.c_str());
  return GetOKStr(length, status, contentType);
}

// Unlike Capture, this and the three methods below do not look at the source: they reach the
// camera even while a local folder is selected.
unsigned char* NativeServerCore::ShutdownCamera(int* length, int* status, char* contentType) {
  std::lock_guard<std::recursive_mutex> lock(cameraLock_);
  return CommandAnswer(length, status, contentType, "shutdown?session=" + session_);
}

unsigned char* NativeServerCore::StopTimeLapse(int* length, int* status, char* contentType) {
  std::lock_guard<std::recursive_mutex> lock(cameraLock_);
  return CommandAnswer(length, status, contentType, "exit_timelapse?session=" + session_);
}

unsigned char* NativeServerCore::FormatUDisk(int* length, int* status, char* contentType) {
  std::lock_guard<std::recursive_mutex> lock(cameraLock_);
  return CommandAnswer(length, status, contentType, "format_udisk?session=" + session_);
}

unsigned char* NativeServerCore::GetInformation(int* length, int* status, char* contentType) {
  std::lock_guard<std::recursive_mutex> lock(cameraLock_);
  const CameraReply reply = AskCamera("get_information?session=" + session_);
  if (reply.status != 200) return GetErrorStr(length, status, contentType, reply.body.c_str());
  // The one command here whose reply text is itself the answer, so it cannot go through
  // CommandAnswer, which replaces a good reply with OK.
  return api::TextReply(reply.body, "text/html", length, status, contentType);
}

unsigned char* NativeServerCore::SetLoadSource(int* length, int* status, char* contentType,
                                               const std::string& mainName) {
  const bool fromCamera = mainName == "0";
  // exchange returns the previous source, so the queue, or the file link while there is no queue,
  // is told only of a real change. Any text other than "0" selects the folder.
  if (cameraSource_.exchange(fromCamera) != fromCamera) {
    if (CaptureStitchQueue* queue = stitchQueue_.load())
      queue->CancelStitch(fromCamera);
    else
      fileLink_.SetCameraSource(fromCamera);
  }
  // Set on every request for the folder, also when it was the source already.
  if (!fromCamera) folderRequest_.store(true);
  return GetOKStr(length, status, contentType);
}

unsigned char* NativeServerCore::SaveAccount(int* length, int* status, char* contentType, const std::string& mainName) {
  {
    std::lock_guard<std::mutex> lock(accountLock_);
    account_ = mainName;
  }
  return GetOKStr(length, status, contentType);
}

}  // namespace miravo
