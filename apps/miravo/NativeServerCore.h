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

#include "apps/miravo/CameraManager.h"
#include "apps/miravo/SettingsBlock.h"
#include "apps/miravo/TagStitchTask.h"
#include "apps/shared/PanoCatalogue.h"
#include "apps/shared/SubDirGuard.h"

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

  // Wrong-SubDir requests a peer may make in a minute before it is refused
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
                       const std::string& extName);
  unsigned char* StartPage(int* length, int* status, char* contentType, const std::string& mainName);
  unsigned char* NotBuilt(int* length, int* status, char* contentType);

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
  std::vector<std::string> idList_;
  std::map<std::string, int> exposureKinds_;
  std::vector<TagStitchTask> pendingTasks_;
  CameraManager commandLink_;
  CameraManager fileLink_;
  std::recursive_mutex cameraLock_;
  std::mutex accountLock_;
  SubDirGuard guard_;
};
