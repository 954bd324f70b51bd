// The viewer's local HTTP API core: one object per process that serves the
// ".pno" panoramas and ".roa" tours of one folder, and the pages of a web
// folder. Peravel creates it in mode 4 (requests /SubDir/[...]/MainName.ExtName,
// the SubDir six random letters chosen at creation); PanoServe in the
// service mode 8, without a SubDir: /torvan_cmd/ commands, /torvan_data/
// panorama requests and every other path a static file of the web folder.
// Replies follow the convention of apps/shared/ApiReply.h.
//
// The catalogue is rebuilt from the folder by every listing (in mode 8 only
// until the first one, and by every "get_panoid_list"): standalone panoramas
// by their identifier, the panoramas inside tours in place as byte ranges of
// the tour file, and the tours' other members by name.
//
// Locks, all recursive, owned by the catalogue: the reader-cache lock, then
// the pano-list lock; a reader's own lock innermost.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "apps/peravel/RequestLineWriter.h"
#include "apps/shared/PanoCatalogue.h"
#include "apps/shared/SubDirGuard.h"

namespace api {
class FileReply;
}

// One member file of a tour, served from inside the tour file.
struct TagRoamMember {
  uint64_t offset = 0;  // of the member's data in the tour file
  uint32_t length = 0;
  int32_t modificationTime = 0;  // the tour file's
  std::string name;
  std::string path;  // the tour file
};

namespace peravel {

class NativeServerCore {
public:
  static constexpr int kServiceMode = 8;

  // Null when mode is outside 4..8, the reader limit outside 2..100, or a
  // folder text is missing; a second call returns the first core and
  // ignores its arguments.
  static NativeServerCore* CreateInstance(int mode, int languageFlag, int readerLimit, const char* webFolder,
                                          const char* panoFolder, const char* openFile);
  static NativeServerCore* s_instance;
  // Ends the process's core (tests; the programs keep it to the end).
  static void DestroyInstance();

  // The answer to one request path (the caller presets status 200 and a
  // 256-byte content type). peer names the requesting address for the
  // SubDir guard; empty when unknown. Given `fileReply`, a route that
  // answers a file (a web folder file, the start page, the script, a tour
  // member) leaves its bytes in the file it hands over there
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

  // Makes dir the panorama folder (a "/" added) and forgets the open-file
  // name; null changes nothing. Both lower the folder request flag. 0.
  int SetPanoFileDir(const char* dir);
  // The "src" request: raises the folder request flag; "OK".
  unsigned char* SetLoadSource(int* length, int* status, char* contentType);
  bool FolderRequested() const { return folderRequest_.load(); }
  std::string PanoFolder();
  const std::string& SubDir() const { return subDir_; }
  bool PeerBlocked(const std::string& peer) { return guard_.PeerBlocked(peer); }

  // "id=name" lines of the refreshed catalogue, in identifier order.
  unsigned char* GetPanoIDList(int* length, int* status, char* contentType);
  // One file of path with its MIME type by extension. The file routes take
  // a fileReply as GetResponse does.
  static unsigned char* GetStaticFile(int* length, int* status, char* contentType, const char* path,
                                      api::FileReply* fileReply = nullptr);
  // The panorama set XML: every entry's fragment, or with a filter those
  // whose path ends with it. all has no effect in this build.
  void GetXmlStr(std::string& out, bool all, const std::string& filter);
  unsigned char* GetXmlFile(int* length, int* status, char* contentType, bool all, const std::string& filter);
  // Type 0 the start page, 1 the script named, 2 a panorama download.
  unsigned char* GetResFile(int* length, int* status, char* contentType, const std::string& name, int type,
                            api::FileReply* fileReply = nullptr);
  // A tour member: MainName with ".jpg", ".dat", ".png" or ".cld" (kinds 0..3).
  unsigned char* GetSubFile(int* length, int* status, char* contentType, const std::string& mainName, int kind,
                            api::FileReply* fileReply = nullptr);

  // Rebuilds the catalogue and the member map from the panorama folder; the
  // files are read without the pano-list lock, and only regular files are
  // opened. The caller holds no lock of the catalogue.
  void PanoFileDirUpdate();
  // Adds one tour's panoramas and members: 0 when read to its end, -1 it
  // cannot be opened, -2 a short read, a failed seek or an entry that runs
  // past the end, -3 not a tour file. What was added before a failure stays.
  int ReadRoamFile(const std::string& path, PanoFileReader& reader);

  PanoCatalogue& Catalogue() { return catalogue_; }
  // Copies of the maps, for tests.
  std::map<std::string, TagRoamMember> Members();

private:
  NativeServerCore(int mode, int languageFlag, int readerLimit, const char* webFolder, const char* panoFolder,
                   const char* openFile);
  ~NativeServerCore();

  unsigned char* FileDispatch(int* length, int* status, char* contentType, const std::string& path, bool checkSubDir,
                              const std::string& peer, api::FileReply* fileReply);
  unsigned char* CommandDispatch(int* length, int* status, char* contentType, const std::string& path);
  unsigned char* StaticRequest(int* length, int* status, char* contentType, const std::string& path,
                               api::FileReply* fileReply);
  using PanoMap = std::map<uint64_t, std::unique_ptr<TagPanoEntry>>;
  using MemberMap = std::map<std::string, std::unique_ptr<TagRoamMember>>;
  // Fills the maps from the folder's files, holding no lock but the refresh lock.
  void ScanFolder(const std::string& panoFolder, PanoMap& entries, MemberMap& members);
  // ReadRoamFile into the maps given.
  static int ReadRoamFileInto(const std::string& path, PanoFileReader& reader, PanoMap& entries, MemberMap& members);

  const int mode_;
  const int languageFlag_;
  std::atomic<bool> folderRequest_{false};
  PanoCatalogue catalogue_;  // the panorama map, the reader cache, both locks
  MemberMap members_;
  std::string webFolder_, panoFolder_, openFile_;
  const std::string subDir_;
  bool folderRead_ = false;  // under the pano-list lock
  SubDirGuard guard_;
  std::mutex refreshLock_;   // one refresh at a time; taken before the catalogue's locks
  RefusedFiles refused_;     // under the refresh lock
  std::unique_ptr<RequestLineWriter> requestLines_;  // the service mode's request lines
};

}  // namespace peravel
