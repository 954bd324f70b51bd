/*
 * Fetches replies from the camera over HTTP into one buffer that is reused from request to
 * request. HttpGet sends the query and reads the header, then streaming_ decides which receive
 * method takes the body. Error texts go into the same buffer as replies, with status -1, so a
 * result must be used or copied before the next request. Nothing here takes a lock; callers have
 * to keep requests on one object apart.
 */
#include "apps/miravo/CameraManager.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "apps/miravo/CameraRequest.h"
#include "apps/miravo/LumiskEdition.h"
#include "apps/miravo/PanoStitcher.h"

namespace {

// Null and empty both give "/", so a caller for whom empty means unset has to test for it first,
// as SetCaptureFolder does.
std::string WithTrailingSlash(const char* text) {
  std::string folder = text ? text : "";
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// A header that was read completely also ends in the last text, because ReceivePlainReply refuses
// one that is invalid or announces too long a body.
const char* PlainErrorText(CameraRequestStep step) {
  switch (step) {
    case CameraRequestStep::kNoSocket: return "ERROR socket()";
    case CameraRequestStep::kConnectFailed: return "ERROR connect()";
    case CameraRequestStep::kConnectTimeout: return "ERROR connect() Timeout";
    case CameraRequestStep::kConnectError: return "ERROR connect() getsockopt";
    case CameraRequestStep::kSendFailed: return "ERROR send()";
    case CameraRequestStep::kHeaderCut:
    case CameraRequestStep::kHeaderRead: break;
  }
  return "ERROR recv Header";
}

}  // namespace

// The buffer comes from calloc and realloc, so it has to go back through free, not delete.
void CameraManager::FreeDeleter::operator()(char* p) const { std::free(p); }

CameraManager::CameraManager(const char* outputFolder, const char* jpegFolder, const char* cameraAddress,
                             bool streaming, int threadCount, int memoryMode)
    : outputFolder_(WithTrailingSlash(outputFolder)),
      jpegFolder_(WithTrailingSlash(jpegFolder)),
      address_(cameraAddress ? cameraAddress : ""),
      streaming_(streaming),
      threadCount_(threadCount),
      memoryMode_(memoryMode) {}

CameraManager::~CameraManager() {
  // The stitcher reads the buffer through the reader: it ends first.
  stitcher_.reset();
  ReleaseReader();
}

void CameraManager::SetCaptureFolder(const std::string& folder) {
  captureFolder_ = folder.empty() ? folder : WithTrailingSlash(folder.c_str());
}

// Does not keep the old contents when it has to enlarge. The old block is freed before the new one
// is requested, so both never exist at once; if the request fails, the buffer is null and
// capacity_ is 0.
bool CameraManager::ReserveBuffer(int64_t capacity, bool zeroed) {
  if (capacity <= capacity_) {
    if (zeroed) std::memset(buffer_.get(), 0, static_cast<size_t>(capacity));
    return true;
  }
  buffer_.reset();
  capacity_ = 0;
  // calloc: the pages of a large, fresh buffer need no explicit zeroing.
  char* fresh = static_cast<char*>(std::calloc(static_cast<size_t>(capacity), 1));
  if (!fresh) return false;
  buffer_.reset(fresh);
  capacity_ = static_cast<int>(capacity);
  return true;
}

// Keeps the bytes received so far, unlike ReserveBuffer. The limit allows one byte beyond the
// largest capture for the closing zero.
bool CameraManager::GrowBuffer(int64_t capacity) {
  if (capacity <= capacity_) return true;
  if (capacity > kMaxCaptureBytes + 1) return false;
  char* grown = static_cast<char*>(std::realloc(buffer_.get(), static_cast<size_t>(capacity)));
  if (!grown) return false;
  // realloc has already freed or moved the old block, so ownership is given up without freeing it;
  // reset alone would free it a second time. On failure the old block is still valid and still
  // owned.
  buffer_.release();
  buffer_.reset(grown);
  capacity_ = static_cast<int>(capacity);
  return true;
}

void CameraManager::SetErrorMessage(int* length, int* status, const char* text) {
  const int64_t size = static_cast<int64_t>(std::strlen(text));
  // The 15 characters of "ERROR recv Body" request 32 bytes, leaving room for longer texts later.
  // text must not point into the buffer, which may be freed here. If memory runs out, the buffer
  // stays null.
  if (size + 1 > capacity_) ReserveBuffer(2 * size + 2, false);
  if (capacity_ > 0) {
    const size_t copied = static_cast<size_t>(std::min<int64_t>(size, capacity_ - 1));
    std::memcpy(buffer_.get(), text, copied);
    buffer_.get()[copied] = '\0';
  }
  *length = static_cast<int>(size);
  *status = -1;
}

int CameraManager::getLine(char* buffer, int size, CameraSocket& socket) { return socket.GetLine(buffer, size); }

bool CameraManager::HttpGet(int* length, int* status, const char* pathAndQuery) {
  CameraSocket socket(timeouts_);
  HttpReplyHeader header;
  header.status = *status;
  const CameraRequestStep step = SendCameraRequest(socket, address_, pathAndQuery, &header, timeouts_);
  return streaming_ ? ReceiveStreamingReply(socket, step, header, length, status)
                    : ReceivePlainReply(socket, step, header, length, status);
}

// The pointer belongs to this object and may move with the next request. The result of HttpGet is
// dropped, so the caller has to judge by status.
char* CameraManager::HttpGetSync(int* length, int* status, const char* pathAndQuery) {
  HttpGet(length, status, pathAndQuery);
  return buffer_.get();
}

bool CameraManager::ReceivePlainReply(CameraSocket& socket, CameraRequestStep step, const HttpReplyHeader& header,
                                      int* length, int* status) {
  // A header whose status line has no code or whose length is no plain
  // number (or beyond what this link carries) is not a reply to read a body
  // by.
  if (step != CameraRequestStep::kHeaderRead || !header.Valid() || header.length > maxReplyBytes_) {
    SetErrorMessage(length, status, PlainErrorText(step));
    return false;
  }
  *status = header.status;
  const int64_t bodyBytes = header.length;
  // The buffer grows with the bytes that arrive, not with what the header
  // announces.
  if (!GrowBuffer(std::min<int64_t>(bodyBytes, kChunkBytes) + 1)) {
    SetErrorMessage(length, status, "ERROR recv Body");
    return false;
  }
  // However steadily the bytes come, the body keeps to the rate floor.
  socket.WatchRate();
  int64_t received = 0;
  while (received < bodyBytes) {
    const int want = static_cast<int>(std::min<int64_t>(bodyBytes - received, kChunkBytes));
    // Doubling keeps the number of reallocations low, and the cap avoids reserving more than the
    // body and its closing zero. If a chunk were 1,000 bytes and the body 1,500, the second round
    // would ask for max(2002, 1501), cut to 1501.
    if (received + want + 1 > capacity_ &&
        !GrowBuffer(std::min<int64_t>(std::max<int64_t>(2 * int64_t{capacity_}, received + want + 1), bodyBytes + 1))) {
      SetErrorMessage(length, status, "ERROR recv Body");
      return false;
    }
    const int got = socket.Receive(buffer_.get() + received, want);
    // Receive may deliver less than asked, and the loop goes on; 0 means the camera closed before
    // the announced length. The error text then overwrites the partial body.
    if (got == 0) {
      SetErrorMessage(length, status, "ERROR socked closed");
      return false;
    }
    if (got < 0) {
      SetErrorMessage(length, status, "ERROR recv Body");
      return false;
    }
    received += got;
  }
  // Lets callers read the body as a C string; length does not count this byte. An empty body skips
  // the loop and still has the one byte reserved for it.
  buffer_.get()[bodyBytes] = '\0';
  *length = static_cast<int>(bodyBytes);
  return true;
}

void CameraManager::DelPreviewDir(const std::string& captureName) {
  const std::string folder = outputFolder_ + captureName + "_preview";
  if (DIR* dir = opendir(folder.c_str())) {
    while (const dirent* entry = readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
      const std::string path = folder + "/" + entry->d_name;
      struct stat info {};
      // Only files: sub-folders are left alone, links are removed, not followed.
      if (lstat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) unlink(path.c_str());
    }
    closedir(dir);
  }
  // Removes the folder only if it is empty, so one with a sub-folder stays. A missing folder is no
  // error either, as the result is ignored.
  rmdir(folder.c_str());
}

void CameraManager::ReleaseReader() {
  if (reader_) {
    // The edition follows mode_pro of currentTask_, so the reader must be released before that
    // task is replaced by one of another mode. Clearing the pointer makes a second call do
    // nothing.
    LumiskEdition(currentTask_.mode_pro != 0).CleanReader(reader_);
    reader_ = nullptr;
  }
}
