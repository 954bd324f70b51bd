// The stitch task of a streaming manager: the capture comes from a local file
// or from the camera's file port, and the stitching library reads it from the
// capture buffer while it arrives.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "apps/miravo/CameraManager.h"
#include "apps/miravo/CameraRequest.h"
#include "apps/miravo/LibraryResultText.h"
#include "apps/miravo/LumiskEdition.h"
#include "apps/miravo/PanoStitcher.h"
#include "common/ReplacingFile.h"
#include "stitch/core/CaptureName.h"
#include "stitch/core/OriRecords.h"
#include "stitch/core/StatusBlock.h"
#include "stitch/core/StdFile.h"

namespace {

constexpr int kStitchCheckMs = 50;
constexpr int64_t kMaxReasonBytes = 4096;  // of a refusal's text kept for the message

bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Writes bytes to path + ".tmp" and renames it over path: a failed write
// never leaves a cut file under the target name. 0, or the failed step's errno.
int WriteFileAtomically(const std::string& path, const char* bytes, int64_t count) {
  ReplacingFile file(path, path + ".tmp");
  if (file.Create() && file.Write(bytes, static_cast<size_t>(count)) && file.Commit()) return 0;
  return file.Error();
}

// The panorama the stitching library wrote for the task: the library names
// it after the date and time in the capture's header, which differ from the
// capture's own name when the file was renamed; the task's postfix follows.
std::string StitchedPanoramaName(const TagStitchTask& task, const char* capture, int64_t size) {
  constexpr int64_t kHeaderAt = kOriHeaderChunkOffset + kOriChunkHeadSize;
  if (size < kHeaderAt + static_cast<int64_t>(sizeof(TagRawImageInfo))) return task.ori_id + task.postfix;
  TagRawImageInfo h;
  std::memcpy(&h, capture + kHeaderAt, sizeof h);
  std::string name = MakeOutputFileName("", task.ori_id.c_str(), h.shootDateYear, h.shootDateMon, h.shootDateDay,
                                        h.shootTimeHour, h.shootTimeMin, h.shootTimeSec, -1);
  name.resize(name.size() - 4);  // ".pno"
  return name + task.postfix;
}

// The library's code, where its status says the stitch stopped (read once
// the stitch thread has ended) and what that means: which capture or folder
// and why. capture names the capture as a message does.
std::string LibraryFailureText(int result, const unsigned char* status, const std::string& capture,
                               const std::string& panoramaFolder) {
  const int stage = status[kStatusStage], error = status[kStatusError];
  std::string text = "library code " + std::to_string(result) + " at stage " + std::to_string(stage) +
                     ", status error " + std::to_string(error);
  const LibraryResultMeaning meaning = ExplainLibraryResult(result, stage, error);
  if (!*meaning.text) return text;
  switch (meaning.subject) {
    case LibraryFailureSubject::kCapture: return text + ": " + capture + " " + meaning.text;
    case LibraryFailureSubject::kPanoramaFolder: {
      const std::string problem = FolderProblem(panoramaFolder);
      text += ": ";
      text += meaning.text;
      return problem.empty() ? text : text + ": " + panoramaFolder + ": " + problem;
    }
    case LibraryFailureSubject::kLibrary: break;
  }
  return text + ": " + meaning.text;
}

// The standard edition's tasks with a quality from 30 to 100 convert their
// panorama into a JPEG.
bool ConvertsToJpeg(const TagStitchTask& task) {
  return !task.mode_pro && task.jpg_quality >= 30 && task.jpg_quality <= 100;
}

// An output folder the stitch cannot use, told as the library's refusal of
// the panorama folder is: its code at the stage that reads the capture.
std::string FolderFailureText(const char* meaning, const std::string& folder, const std::string& problem) {
  constexpr int kCheckStage = 1;
  return "library code " + std::to_string(LUMISK_OUTPUT_FOLDER_UNUSABLE) + " at stage " + std::to_string(kCheckStage) +
         ", status error " + std::to_string(-LUMISK_OUTPUT_FOLDER_UNUSABLE) + ": " + meaning + ": " + folder + ": " +
         problem;
}

// Why panorama did not become jpeg: the JPEG folder's problem, else the
// library's code and its meaning.
std::string ConversionFailureText(int result, const std::string& panorama, const std::string& jpeg,
                                  const std::string& jpegFolder) {
  const std::string problem = FolderProblem(jpegFolder);
  if (!problem.empty()) return "JPEG folder " + jpegFolder + ": " + problem;
  const std::string meaning = ConversionResultText(result);
  return panorama + " to " + jpeg + ": library code " + std::to_string(result) + (meaning.empty() ? "" : ": ") +
         meaning;
}

// Why the local capture at path did not open, errorNumber being the open's.
std::string CaptureOpenProblem(const std::string& path, int errorNumber) {
  struct stat info {};
  if (stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) return "capture " + path + ": not a regular file";
  if (errorNumber == ENOENT) return "missing capture " + path + ": " + std::strerror(ENOENT);
  return "capture " + path + ": " + std::strerror(errorNumber);
}

std::string MiB(int64_t bytes) {
  return std::to_string(bytes / 1048576) + " MiB (" + std::to_string(bytes) + " bytes)";
}

}  // namespace

void CameraManager::Print(int value) {
  if (sink_) {
    sink_(value);
  } else {
    std::printf("%d\n", value);
    std::fflush(stdout);
  }
}

int CameraManager::Fail(int code) {
  Print(code);
  return code;
}

void CameraManager::ReportProgress() {
  const LumiskEdition library(currentTask_.mode_pro != 0);
  const double previous = progress_ * 0.0001 + 0.0000000000001;
  const double reported = library.Progress(statusBlock_, previous);
  const double done = reported >= 0.0 && reported <= 1.0 ? reported : previous;  // a fraction, never NaN
  progress_ = static_cast<int>(done * 10000 + 0.5);
  // 100 is printed only once every output of the task is written.
  const int percent = std::min(99, static_cast<int>(done * 100 + 0.5));
  if (percent > lastPrinted_) {
    lastPrinted_ = percent;
    Print(percent);
  }
}

bool CameraManager::StartStitch(int size) {
  const LumiskEdition library(currentTask_.mode_pro != 0);
  reader_ = library.InitReader(reinterpret_cast<unsigned char*>(buffer_.get()), size);
  if (!reader_) {
    failureDetail_ = "the stitching library could not make a reader for the capture";
    return false;
  }
  std::memset(statusBlock_, 0, sizeof statusBlock_);
  DelPreviewDir(currentTask_.ori_id);
  stitcher_ = std::make_unique<PanoStitcher>(reader_, threadCount_, memoryMode_, outputFolder_.c_str(), currentTask_,
                                             statusBlock_);
  if (!stitcher_->CreateThread()) {
    failureDetail_ = "the stitch thread could not be started";
    stitcher_.reset();
    ReleaseReader();
    return false;
  }
  return true;
}

int CameraManager::ReadLocalCapture(IFile& file, int64_t* size) {
  const int64_t bytes = file.GetFileSize();
  if (bytes < kMinCaptureBytes || bytes > kMaxCaptureBytes) return kLocalSizeOutOfRange;
  if (!ReserveBuffer(bytes + 1, false)) return kOutOfMemory;
  if (file.Read(reinterpret_cast<unsigned char*>(buffer_.get()), static_cast<int>(bytes)) != bytes) {
    return kLocalReadShort;
  }
  *size = bytes;
  return kTaskDone;
}

bool CameraManager::ReceiveStreamingReply(CameraSocket& socket, CameraRequestStep step, const HttpReplyHeader& header,
                                          int* length, int* status) {
  failure_ = kTaskDone;
  const auto fail = [&](int code) {
    failure_ = Fail(code);
    return false;
  };
  const std::string camera = "the camera at " + address_;
  switch (step) {
    case CameraRequestStep::kHeaderRead: break;
    case CameraRequestStep::kConnectTimeout:
      failureDetail_ = camera + " did not accept the connection in time";
      return fail(kConnectTimedOut);
    case CameraRequestStep::kNoSocket:
      failureDetail_ = "no socket could be made for " + camera;
      return fail(kConnectFailed);
    case CameraRequestStep::kConnectFailed:
    case CameraRequestStep::kConnectError:
      failureDetail_ = camera + " refused the connection or cannot be reached";
      return fail(kConnectFailed);
    case CameraRequestStep::kSendFailed:
      failureDetail_ = camera + " did not take the request";
      return fail(kSendFailed);
    case CameraRequestStep::kHeaderCut: return fail(kHeaderCut);
  }
  if (header.badStatus) return fail(kHeaderCut);
  *status = header.status;
  const int64_t total = header.length;
  if (header.status != 200 && !header.badLength) {
    // A refusal: its short body is the camera's reason.
    failureDetail_ = camera + " refused the download (status " + std::to_string(header.status) + ")";
    std::string reason(static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(total, 0), kMaxReasonBytes)), '\0');
    socket.WatchRate();
    int64_t got = 0;
    while (got < static_cast<int64_t>(reason.size())) {
      const int n = socket.Receive(&reason[static_cast<size_t>(got)], static_cast<int>(reason.size() - got));
      if (n <= 0) break;
      got += n;
    }
    reason.resize(static_cast<size_t>(got));
    if (!reason.empty()) failureDetail_ += ": " + reason;
    return fail(kAnnouncedSizeBad);
  }
  if (header.badLength || total < kMinCaptureBytes || total > kMaxCaptureBytes) return fail(kAnnouncedSizeBad);
  if (!ReserveBuffer(total + 1, true)) return fail(kOutOfMemory);
  if (!StartStitch(static_cast<int>(total))) return fail(kStitchFailed);

  const LumiskEdition library(currentTask_.mode_pro != 0);
  // However steadily the bytes come, the capture keeps to the rate floor.
  socket.WatchRate();
  int64_t received = 0;
  // A stitch that fails while the camera holds bytes back ends the download
  // at once: the wait for bytes looks at the stitch every kStitchCheckMs.
  auto lastBytes = std::chrono::steady_clock::now();
  const auto stitchFailed = [&] {
    const int result = stitcher_->Result();
    return result != PanoStitcher::kRunning && result != 0;
  };
  while (received < total) {
    const int want = static_cast<int>(std::min<int64_t>(total - received, kChunkBytes));
    for (;;) {
      const int ready = socket.WaitReadable(kStitchCheckMs);
      if (ready > 0) break;
      if (ready < 0) return fail(kReceiveFailed);
      if (stitchFailed()) return fail(kStitchEndedEarly);
      if (std::chrono::steady_clock::now() - lastBytes >= std::chrono::milliseconds(timeouts_.idleMs) ||
          socket.PastLimits())
        return fail(kReceiveFailed);
    }
    const int got = socket.Receive(buffer_.get() + received, want);
    if (got == 0) return fail(kCameraClosed);
    if (got < 0) return fail(kReceiveFailed);
    received += got;
    lastBytes = std::chrono::steady_clock::now();
    library.UpdateReader(reader_, static_cast<int>(received));
    // A stitch that failed while bytes are still coming ends the download. One
    // that succeeded needs no more of the capture; the rest is still received
    // so that the capture can be kept whole.
    if (received < total && stitchFailed()) return fail(kStitchEndedEarly);
    ReportProgress();
  }
  buffer_.get()[total] = '\0';
  *length = static_cast<int>(total);
  return true;
}

int CameraManager::KeepCapture(int64_t bytes) {
  const std::string target = outputFolder_ + currentTask_.ori_id + ".ori";
  // Kept already when the local source is the target itself.
  if (!cameraSource_ && SameFile(captureFolder_ + currentTask_.ori_id + ".ori", target)) return kTaskDone;
  const int failure = WriteFileAtomically(target, buffer_.get(), bytes);
  if (failure == 0) return kTaskDone;
  failureDetail_ = target + ": " + std::strerror(failure);
  return kKeepCaptureFailed;
}

void CameraManager::BeginTask(const TagStitchTask& task) {
  currentTask_ = task;
  failureDetail_.clear();
  progress_ = 0;
  lastPrinted_ = 0;
  stitchResult_ = 0;
}

int CameraManager::DoStitchTask(const TagStitchTask& task) {
  // The JPEG folder is looked at as the library looks at the panorama
  // folder, before anything is downloaded or stitched.
  if (ConvertsToJpeg(task)) {
    const std::string problem = FolderProblem(jpegFolder_);
    if (!problem.empty()) {
      BeginTask(task);
      failureDetail_ = FolderFailureText("the JPEG folder cannot be used", jpegFolder_, problem);
      return Fail(kStitchFailed);
    }
  }
  if (cameraSource_) {
    const std::string request = "get_file?session=" + session_ + "&filename=" + task.ori_id +
                                "&onlypreview=" + (task.only_preview ? "1" : "0");
    CameraSocket socket(timeouts_);
    HttpReplyHeader header;
    header.status = 200;
    const CameraRequestStep step = SendCameraRequest(socket, address_, request.c_str(), &header, timeouts_);
    return DoStitchTask(task, socket, step, header);
  }
  BeginTask(task);
  const std::string path = captureFolder_ + task.ori_id + ".ori";
  StdFile file(path.c_str());
  if (!file.Open(true)) {
    failureDetail_ = CaptureOpenProblem(path, errno);
    return Fail(kLocalOpenFailed);
  }
  int64_t transferred = 0;
  const int code = ReadLocalCapture(file, &transferred);
  const int64_t size = file.GetFileSize();
  file.Close();
  if (code == kLocalSizeOutOfRange) {
    failureDetail_ = "capture " + path + " is " + std::to_string(size) + " bytes, " +
                     (size < kMinCaptureBytes ? "under " + MiB(kMinCaptureBytes) : "over " + MiB(kMaxCaptureBytes));
  } else if (code == kLocalReadShort) {
    failureDetail_ = "capture " + path + " (" + std::to_string(size) + " bytes) could not be read whole";
  } else if (code == kOutOfMemory) {
    failureDetail_ = "no " + std::to_string(size) + " bytes for capture " + path;
  }
  if (code != kTaskDone) return Fail(code);
  if (!StartStitch(static_cast<int>(transferred))) return Fail(kStitchFailed);
  LumiskEdition(task.mode_pro != 0).UpdateReader(reader_, static_cast<int>(transferred));
  return FinishTask(kTaskDone, transferred);
}

int CameraManager::DoStitchTask(const TagStitchTask& task, CameraSocket& socket, CameraRequestStep step,
                                const HttpReplyHeader& header) {
  BeginTask(task);
  int length = 0, status = 200;
  if (ReceiveStreamingReply(socket, step, header, &length, &status)) return FinishTask(kTaskDone, length);
  if (reader_) LumiskEdition(task.mode_pro != 0).UpdateReader(reader_, -1);  // cancels the stitch
  return FinishTask(failure_, 0);
}

int CameraManager::FinishTask(int code, int64_t transferred) {
  const TagStitchTask& task = currentTask_;
  if (!stitcher_) {
    ReleaseReader();
    return code;
  }
  while (stitcher_->Result() == PanoStitcher::kRunning) {
    if (transferred > 0) ReportProgress();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  stitchResult_ = stitcher_->Result();
  const std::string capture = cameraSource_ ? "capture " + task.ori_id + " from the camera at " + address_
                                            : "capture " + captureFolder_ + task.ori_id + ".ori";
  if (code == kStitchEndedEarly)
    failureDetail_ = LibraryFailureText(stitchResult_, statusBlock_, capture, outputFolder_);
  stitcher_.reset();
  ReleaseReader();
  if (code != kTaskDone) return code;  // printed by the download
  if (stitchResult_ != 0) {
    failureDetail_ = LibraryFailureText(stitchResult_, statusBlock_, capture, outputFolder_);
    return Fail(kStitchFailed);
  }

  if (ConvertsToJpeg(task)) {
    const std::string panorama = outputFolder_ + StitchedPanoramaName(task, buffer_.get(), transferred) + ".pno";
    const std::string jpeg = jpegFolder_ + task.ori_id + task.postfix + ".jpg";
    const int converted = ConvertPNOtoJPG(panorama.c_str(), jpeg.c_str(), task.output_jpg_type, task.jpg_quality);
    if (converted != 0) {
      failureDetail_ = ConversionFailureText(converted, panorama, jpeg, jpegFolder_);
      return Fail(kConvertFailed);
    }
  }
  const bool keep = !task.only_preview && ((cameraSource_ && saveOriMode_ > 0) || saveOriMode_ == 2);
  if (keep && KeepCapture(transferred) != kTaskDone) return Fail(kKeepCaptureFailed);

  Print(100);
  progress_ = 0;
  return kTaskDone;
}
