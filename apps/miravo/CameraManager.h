// The camera's HTTP client: one GET per TCP connection, the reply header
// parsed here, the reply body in a buffer the manager owns. A streaming
// manager (the console stitcher's) downloads one capture straight into the
// stitching library while a PanoStitcher thread stitches it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "apps/miravo/CameraLinkSettings.h"
#include "apps/miravo/CameraRequest.h"
#include "apps/miravo/StitchTaskCode.h"
#include "apps/miravo/TagStitchTask.h"
#include "stitch/job/LumiskApi.h"

class IFile;
class PanoStitcher;

class CameraManager {
public:
  static constexpr int64_t kMinCaptureBytes = 5242880;     // 5 MiB
  static constexpr int64_t kMaxCaptureBytes = 1048576000;  // 1000 MiB
  static constexpr int kStatusBlockBytes = 256;
  static constexpr int kChunkBytes = 65536;
  // The command port's answers: texts, a capture list, a thumbnail, a shot
  // header; never a capture.
  static constexpr int64_t kMaxCommandReplyBytes = 16777216;  // 16 MiB

  using ProgressSink = std::function<void(int)>;

  CameraManager(const char* outputFolder, const char* jpegFolder, const char* cameraAddress, bool streaming,
                int threadCount, int memoryMode);
  ~CameraManager();
  CameraManager(const CameraManager&) = delete;
  CameraManager& operator=(const CameraManager&) = delete;

  // Socket layer start and stop: nothing to do on POSIX systems.
  static bool Startup() { return true; }
  static void Cleanup() {}

  // One GET of "/" + pathAndQuery. A plain manager leaves the body in the
  // reply buffer (zero-terminated after length bytes) or, on failure, an
  // "ERROR ..." text with status -1. A streaming manager feeds the body to
  // the stitch of the current task and prints a failure code instead.
  bool HttpGet(int* length, int* status, const char* pathAndQuery);
  // HttpGet, then the reply buffer (body or error text), valid until the
  // manager's next request.
  char* HttpGetSync(int* length, int* status, const char* pathAndQuery);
  // The plain manager's handling of a reply on socket once SendCameraRequest
  // has ended with step and header (status preset as in HttpGet): the body
  // into the reply buffer, or the error text.
  bool ReceivePlainReply(CameraSocket& socket, CameraRequestStep step, const HttpReplyHeader& header, int* length,
                         int* status);
  void SetErrorMessage(int* length, int* status, const char* text);
  int getLine(char* buffer, int size, CameraSocket& socket);
  // Deletes output folder + capture name + "_preview" and the files in it.
  void DelPreviewDir(const std::string& captureName);

  // Runs one task: reads the local capture or downloads it from the camera
  // while it is stitched, converts and keeps what the task asks for, and
  // prints the growing percentage, at most 99 until every output is written,
  // then 100. Returns 0, or the failure code it printed (no 100 after it).
  int DoStitchTask(const TagStitchTask& task);
  // DoStitchTask for a capture from the camera whose reply arrives on socket,
  // once SendCameraRequest of the task's request has ended with step and
  // header (status preset to 200).
  int DoStitchTask(const TagStitchTask& task, CameraSocket& socket, CameraRequestStep step,
                   const HttpReplyHeader& header);
  // The streaming manager's handling of a reply on socket once
  // SendCameraRequest has ended with step and header: the body into the
  // capture buffer while the stitch of the current task reads it, or the
  // failure code printed (and kept for DoStitchTask).
  bool ReceiveStreamingReply(CameraSocket& socket, CameraRequestStep step, const HttpReplyHeader& header, int* length,
                             int* status);
  // The local-file part of DoStitchTask over an opened file: checks the size
  // and reads it whole into the capture buffer. 0 or -2, -3, -23.
  int ReadLocalCapture(IFile& file, int64_t* size);

  void SetCaptureFolder(const std::string& folder);
  void SetSession(const std::string& session) { session_ = session; }
  void SetSaveOriMode(int mode) { saveOriMode_ = mode; }
  void SetCameraSource(bool fromCamera) { cameraSource_ = fromCamera; }
  void SetTimeouts(const CameraLinkTimeouts& timeouts) { timeouts_ = timeouts; }
  const CameraLinkTimeouts& Timeouts() const { return timeouts_; }
  // The longest body a plain manager takes (kMaxCaptureBytes unless set).
  void SetMaxReplyBytes(int64_t bytes) { maxReplyBytes_ = bytes; }
  void SetProgressSink(ProgressSink sink) { sink_ = std::move(sink); }

  const std::string& OutputFolder() const { return outputFolder_; }
  const std::string& JpegFolder() const { return jpegFolder_; }
  const std::string& CaptureFolder() const { return captureFolder_; }
  const std::string& Address() const { return address_; }
  const std::string& Session() const { return session_; }
  int SaveOriMode() const { return saveOriMode_; }
  int ThreadCount() const { return threadCount_; }
  int MemoryMode() const { return memoryMode_; }
  bool CameraSource() const { return cameraSource_; }
  int Progress() const { return progress_; }
  int ReplyCapacity() const { return capacity_; }
  const char* ReplyBuffer() const { return buffer_.get(); }
  const unsigned char* StatusBlock() const { return statusBlock_; }
  // The library's result of the last stitch (0 or its negative code).
  int StitchResult() const { return stitchResult_; }
  // What the last task's failure code does not say, for a message: the
  // camera's address, its reason for a refusal, the library's code, or the
  // step that could not start. Empty when there is nothing to add.
  const std::string& FailureDetail() const { return failureDetail_; }

private:
  struct FreeDeleter {
    void operator()(char* p) const;
  };

  // Replaces the buffer by a zeroed one of capacity bytes unless it holds that
  // many already; false when it cannot be allocated.
  bool ReserveBuffer(int64_t capacity, bool zeroed);
  // Enlarges the buffer to capacity bytes keeping its content; false when it
  // cannot (the buffer is then unchanged).
  bool GrowBuffer(int64_t capacity);
  // Makes the reader over the first size bytes, clears the status block and
  // the old previews and starts the stitcher thread.
  bool StartStitch(int size);
  // Takes the task and clears what the last one left.
  void BeginTask(const TagStitchTask& task);
  // Waits for the stitch, then converts and keeps what the task asks for;
  // code: the download's result (kTaskDone or its printed failure).
  int FinishTask(int code, int64_t transferred);
  void ReportProgress();
  void Print(int value);
  int Fail(int code);
  int KeepCapture(int64_t bytes);
  void ReleaseReader();

  std::string outputFolder_, jpegFolder_, address_, captureFolder_, session_;
  int saveOriMode_ = 0;
  bool streaming_;
  int threadCount_, memoryMode_;
  CameraLinkTimeouts timeouts_;
  int64_t maxReplyBytes_ = kMaxCaptureBytes;

  std::unique_ptr<char, FreeDeleter> buffer_;
  int capacity_ = 0;

  bool cameraSource_ = true;
  TagStitchTask currentTask_;
  int progress_ = 0;     // hundredths of a percent
  int lastPrinted_ = 0;  // highest percentage printed for the current task
  LumiskReader reader_ = nullptr;
  std::unique_ptr<PanoStitcher> stitcher_;
  unsigned char statusBlock_[kStatusBlockBytes] = {};
  ProgressSink sink_;
  int failure_ = 0;       // code of the failed streaming download
  int stitchResult_ = 0;  // result of the last stitch call
  std::string failureDetail_;
};
