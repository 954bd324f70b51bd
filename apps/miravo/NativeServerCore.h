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
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apps/miravo/CameraManager.h"
#include "apps/miravo/ExposureKindMap.h"
#include "apps/miravo/MiravoFileLink.h"
#include "apps/miravo/SettingsBlock.h"
#include "apps/miravo/TagStitchTask.h"
#include "apps/shared/PanoCatalogue.h"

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
  // SubDir guard; empty when unknown.
  unsigned char* GetResponse(int* length, int* status, char* contentType, const char* path,
                             const std::string& peer = std::string());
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

  // The exposure kinds the capture summaries found, for the stitch requests.
  ExposureKindMap& ExposureKinds() { return exposureKinds_; }
  // The file link: the stitch-task queue and its runner.
  MiravoFileLink& FileLink() { return fileLink_; }

  // Wrong-SubDir requests a peer may make in a minute before it is refused
  // with 403 for a minute.
  static constexpr int kSubDirMissesPerMinute = 20;
  // True when the peer is refused for now (the handler answers 403).
  bool PeerBlocked(const std::string& peer);

private:
  NativeServerCore(int mode, int languageFlag, int readerLimit, const char* webFolder, const char* outputFolder,
                   const char* jpegFolder, const char* settingsFile, const char* commandAddress,
                   const char* fileAddress, int threads, int memoryMode);
  ~NativeServerCore();

  unsigned char* Route(int* length, int* status, char* contentType, const std::string& mainName,
                       const std::string& extName);
  unsigned char* StartPage(int* length, int* status, char* contentType, const std::string& mainName);
  unsigned char* NotBuilt(int* length, int* status, char* contentType);
  bool SubDirMatches(const std::string& subDir) const;
  void CountMiss(const std::string& peer);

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
  std::string session_;
  std::vector<std::string> idList_;  // the id list and the pending list: under the queue lock
  ExposureKindMap exposureKinds_;
  std::vector<TagStitchTask> pendingTasks_;
  CameraManager commandLink_;
  MiravoFileLink fileLink_;
  std::recursive_mutex cameraLock_;
  std::mutex accountLock_;

  struct Misses {
    int count = 0;
    std::chrono::steady_clock::time_point windowStart, blockedUntil;
  };
  std::mutex guardLock_;
  std::map<std::string, Misses> misses_;
};
