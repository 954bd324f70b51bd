// Miravo's local HTTP API core: one object per process that answers the
// web page's requests /SubDir/[...]/MainName.ExtName. The SubDir, six
// random letters chosen at creation, is the API's access check. Replies
// follow the convention of apps/shared/ApiReply.h; the panoramas of the
// output folder are served through the shared catalogue.
//
// Locks, all recursive: the delete, reader-cache and pano-list locks (in
// that order, owned by the catalogue) and the camera lock, never held
// together with the others.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apps/miravo/AutostitchMark.h"
#include "apps/miravo/CameraManager.h"
#include "apps/miravo/CaptureStitchQueue.h"
#include "apps/miravo/DamagedCaptures.h"
#include "apps/miravo/ExposureKindMap.h"
#include "apps/miravo/MiravoFileLink.h"
#include "apps/miravo/SettingsBlock.h"
#include "apps/miravo/TagStitchTask.h"
#include "apps/shared/PanoCatalogue.h"
#include "apps/shared/SubDirGuard.h"

namespace api {
class FileReply;
}

namespace miravo {

class NativeServerCore {
public:
  // Null unless mode is 4..7, the reader limit 2..100 and every text
  // given; a second call returns the first core and ignores its arguments.
  static NativeServerCore* CreateInstance(int mode, int languageFlag, int readerLimit, const char* webFolder,
                                          const char* outputFolder, const char* jpegFolder, const char* settingsFile,
                                          const char* commandAddress, const char* fileAddress, int threads,
                                          int memoryMode);
  static NativeServerCore* s_instance;
  // Ends the process's core (tests; the programs keep it to the end).
  static void DestroyInstance();

  // The answer to one request path (the caller presets status 200 and a
  // 256-byte content type). peer names the requesting address for the
  // SubDir guard; empty when unknown. Given `fileReply`, a route that
  // answers a file (a ".pno" download, the start page, the script, a
  // preview image) leaves its bytes in the file it hands over there
  // (api::FileAnswer).
  unsigned char* GetResponse(int* length, int* status, char* contentType, const char* path,
                             const std::string& peer = std::string(), api::FileReply* fileReply = nullptr);
  // True for a tile's path (a panorama tile by its name): read from a
  // panorama file the catalogue holds open, or opens, under short locks,
  // so the listener may serve it on its connection loop.
  bool IsTileRequest(const std::string& path) const;
  static void ReleaseResponse(unsigned char* body);
  static unsigned char* GetOKStr(int* length, int* status, char* contentType);
  static unsigned char* GetErrorStr(int* length, int* status, char* contentType, const char* text);

  const std::string& SubDir() const { return subDir_; }
  std::string Account();
  bool FolderRequested() const { return folderRequest_.load(); }
  PanoCatalogue& Catalogue() { return catalogue_; }
  SettingsBlock& Settings() { return settings_; }

  // The settings routes: "ini" with MainName save_key-value_key-value...,
  // and "load"; and the reading of a settings text into the block.
  unsigned char* SaveSettings(int* length, int* status, char* contentType, const std::string& mainName);
  unsigned char* LoadSettings(int* length, int* status, char* contentType);
  void ParseSettingString(const char* text);

  // Camera commands through the command link, each under the camera lock
  // (CameraCommands.cpp). GetSession fetches a session and sets the
  // camera's clock; the routes answer by the reply convention.
  bool GetSession();
  bool UpdateCameraTime();
  unsigned char* ConnectCamera(int* length, int* status, char* contentType);
  unsigned char* Capture(int* length, int* status, char* contentType, const std::string& mainName);
  unsigned char* DelOriFile(int* length, int* status, char* contentType, const std::string& mainName);
  unsigned char* ShutdownCamera(int* length, int* status, char* contentType);
  unsigned char* StopTimeLapse(int* length, int* status, char* contentType);
  unsigned char* FormatUDisk(int* length, int* status, char* contentType);
  unsigned char* GetInformation(int* length, int* status, char* contentType);
  unsigned char* SetLoadSource(int* length, int* status, char* contentType, const std::string& mainName);
  unsigned char* SaveAccount(int* length, int* status, char* contentType, const std::string& mainName);

  // The captures of the current source (CaptureList.cpp, CaptureSummary.cpp).
  unsigned char* GetOriList(int* length, int* status, char* contentType, const std::string& mainName);
  unsigned char* GetOriThumb(int* length, int* status, char* contentType, const std::string& mainName);
  unsigned char* GetPreviewFile(int* length, int* status, char* contentType, const std::string& mainName,
                                api::FileReply* fileReply = nullptr);
  unsigned char* GetOriExif(int* length, int* status, char* contentType, const std::string& mainName);
  // The captures with a preview folder in the output folder, in directory order.
  std::vector<std::string> GetPreviewOriIDList();

  std::string Session();
  bool CameraSource() const { return cameraSource_.load(); }
  // The window clears the folder request once it has asked for the folder.
  void ClearFolderRequest() { folderRequest_.store(false); }
  // The local folder of .ori captures when the source is not the camera.
  void SetCaptureFolder(const std::string& folder);
  std::string CaptureFolder();
  // The exposure kinds the capture summaries found, for the stitch requests.
  ExposureKindMap& ExposureKinds() { return exposureKinds_; }
  AutostitchMark& StitchMark() { return autostitchMark_; }
  // The stitch-task queue the capture list reads and feeds; none by default.
  void SetStitchQueue(CaptureStitchQueue* queue) { stitchQueue_.store(queue); }

  // The stitch request ("sti"): MainName "cancel", or kind _ last-part mark _
  // capture names separated by ";" (StitchRequest.cpp). Always "OK".
  unsigned char* Stitch(int* length, int* status, char* contentType, const std::string& mainName);
  // Appends one task, its fields in this order, to the pending list.
  void PushStitchTask(const char* ori_id, const char* postfix, int pno_quality, int jpg_quality, int mode_pro,
                      int hdr_sel, int output_type, int output_jpg_type, int stitch_mode, int gyro_mode,
                      int template_mode, const char* template_file_name, int color_mode, int extend_mode, int wb_mode,
                      double wb_conf_b, double wb_conf_g, double wb_conf_r, double logo_angle, int gamma_mode,
                      double luminance, double contrast, bool only_preview);
  // Hands the pending list to the file link's queue and empties it.
  void UpdateStitchTasks();
  // The exposure selection of the "stitchhdr" setting.
  int GetHdrSel();

  // The file link: the stitch-task queue and its runner.
  MiravoFileLink& FileLink() { return fileLink_; }
  // The camera link's limits: the file link's downloads take them as they
  // are, each command its CommandLinkTimeouts.
  void SetLinkTimeouts(const CameraLinkTimeouts& timeouts);

  // Distinct wrong SubDirs a peer may try in a minute before it is refused
  // with 403 for a minute.
  static constexpr int kSubDirMissesPerMinute = SubDirGuard::kMissesPerMinute;
  // True when the peer is refused for now (the handler answers 403).
  bool PeerBlocked(const std::string& peer) { return guard_.PeerBlocked(peer); }

private:
  NativeServerCore(int mode, int languageFlag, int readerLimit, const char* webFolder, const char* outputFolder,
                   const char* jpegFolder, const char* settingsFile, const char* commandAddress,
                   const char* fileAddress, int threads, int memoryMode);
  ~NativeServerCore();

  unsigned char* Route(int* length, int* status, char* contentType, const std::string& mainName,
                       const std::string& extName, api::FileReply* fileReply);
  unsigned char* StartPage(int* length, int* status, char* contentType, const std::string& mainName,
                           api::FileReply* fileReply);
  unsigned char* NotBuilt(int* length, int* status, char* contentType);
  // One command-link request under the camera lock; the reply (the body, or
  // the link's error text) copied out before the lock is released.
  struct CameraReply {
    int status = 0;
    std::string body;
  };
  CameraReply AskCamera(const std::string& query);
  // "OK" on status 200, else the command link's text with 404.
  unsigned char* CommandAnswer(int* length, int* status, char* contentType, const std::string& query);

  const int mode_;
  const int languageFlag_;
  std::atomic<bool> cameraSource_{true};
  std::atomic<bool> folderRequest_{false};
  PanoCatalogue catalogue_;
  std::string webFolder_, outputFolder_, jpegFolder_, settingsFile_;
  std::string captureFolder_;
  std::string subDir_;
  SettingsBlock settings_;
  std::string account_;
  std::string session_;  // under the camera lock
  std::vector<std::string> idList_;  // the id list and the pending list: under the queue lock
  ExposureKindMap exposureKinds_;
  AutostitchMark autostitchMark_;
  DamagedCaptures damagedCaptures_;  // the local captures looked at by the list
  std::atomic<CaptureStitchQueue*> stitchQueue_{nullptr};
  std::vector<TagStitchTask> pendingTasks_;

  // The capture list's and the source switch's view of the file link's
  // queue (StitchRequest.cpp).
  class FileLinkQueue : public CaptureStitchQueue {
  public:
    explicit FileLinkQueue(NativeServerCore& core) : core_(core) {}
    int StitchState(const std::string& captureName) override;
    void QueueAutoStitch(const std::vector<std::string>& captureNames, int autostitch) override;
    void CancelStitch(bool cameraSource) override;

  private:
    NativeServerCore& core_;
  };
  FileLinkQueue fileLinkQueue_{*this};
  CameraManager commandLink_;
  MiravoFileLink fileLink_;
  std::recursive_mutex cameraLock_;
  CameraLinkTimeouts linkTimeouts_;  // under the camera lock
  std::mutex accountLock_;  // the account and the capture folder
  SubDirGuard guard_;
};

}  // namespace miravo
