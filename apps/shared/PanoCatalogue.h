// The local API core's catalogue of the panoramas of a folder: the map of
// panorama entries (one per identifier), the cache of open panorama readers
// that every tile request goes through, and the routes served from them:
// the panorama set XML, the panorama list, tiles, point-cloud tiles, the
// plan image, the depth model, the summary line and the deletion of
// panoramas. Both builds of the core own one.
//
// Locks, all recursive, in this order: the delete lock, the reader-cache
// lock, the pano-list lock; a reader's own lock innermost. No lock of the
// catalogue is held while a file is opened, walked or looked at: a reader
// being opened is pinned and marked, and a request for the same panorama
// waits for that open alone.
//
// A cached reader holds its file open (PanoFileReader.h) until it is
// opened on another file, a folder walk no longer lists its file, or the
// catalogue ends; at most the reader limit of them while none is pinned. The name of a reader's file is looked at again
// (stat) at most every kStampCheckMs: a file renamed over, rewritten or
// removed since it was opened has its reader opened again on what the name
// holds now (or, while the reader is pinned, a reader of its own), so that a
// tile always comes from the file its index was read from.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "apps/shared/PanoFileReader.h"
#include "apps/shared/RefusedFiles.h"

// One panorama of the map.
struct TagPanoEntry {
  uint64_t offset = 0;   // where the container starts inside its file
  uint32_t length = 0;   // the container's size
  int32_t modificationTime = 0;  // low 32 bits of the file's time in seconds
  uint32_t flags = 0;    // bit 0: seen by the current folder walk
  uint64_t identifier = 0;
  std::string path;
  std::string xmlFragment;  // the pano_group of this panorama
  FileStamp stamp;          // of the file as the walk read it
};

class PanoCatalogue {
public:
  // Who names the camera models in summary lines.
  enum class ModelNames { kCameraApp, kViewer };

  PanoCatalogue(int readerLimit, ModelNames names);
  ~PanoCatalogue();
  PanoCatalogue(const PanoCatalogue&) = delete;
  PanoCatalogue& operator=(const PanoCatalogue&) = delete;

  // The folder whose ".pno" files are listed (ending in "/").
  void SetFolder(const std::string& folder) { folder_ = folder; }
  // The viewer build: readers open an entry's byte range of its file (a
  // panorama may lie inside a tour file), not the whole file.
  void SetOpenRanges(bool ranges) { openRanges_ = ranges; }
  // The map itself, for a build that rebuilds it by its own rules; the
  // caller holds the pano-list lock.
  std::map<uint64_t, std::unique_ptr<TagPanoEntry>>& Entries() { return map_; }
  // Called with a panorama's identifier text before its file is deleted.
  void SetPreviewCleaner(std::function<void(const std::string&)> cleaner) { previewCleaner_ = std::move(cleaner); }
  // Called by every walk between reading the folder and publishing what it
  // read, with no lock of the map held (a test pauses the walk there).
  void SetWalkReadHook(std::function<void()> hook) { walkRead_ = std::move(hook); }
  // Called with a panorama's identifier when a request opens its reader,
  // with no lock of the catalogue held (a test holds the open there).
  void SetReaderOpenHook(std::function<void(uint64_t)> hook) { readerOpen_ = std::move(hook); }
  // Calls it (a build that walks the folder by its own rules does, at the
  // same point of its walk).
  void WalkRead() {
    if (walkRead_) walkRead_();
  }

  // Walks the folder, updates the map and writes the panorama set XML. The
  // files are read outside the pano-list lock; walks run one at a time.
  void GetXmlStr(std::string& out, bool all);
  unsigned char* GetXmlFile(int* length, int* status, char* contentType, bool all);
  unsigned char* GetPanoList(int* length, int* status, char* contentType);
  unsigned char* GetJpgFile(int* length, int* status, char* contentType, const std::string& mainName);
  unsigned char* GetPntFile(int* length, int* status, char* contentType, const std::string& mainName);
  unsigned char* GetPngFile(int* length, int* status, char* contentType, const std::string& mainName);
  unsigned char* GetX3dFile(int* length, int* status, char* contentType, const std::string& mainName);
  unsigned char* GetPanoExif(int* length, int* status, char* contentType, const std::string& mainName);
  unsigned char* DelPanoFile(int* length, int* status, char* contentType, const std::string& mainName);
  // Empties the map (every entry deleted): the next walk reads every file anew.
  void ClearMap();
  // After a walk has published the map: the cached readers of files it no
  // longer lists as they were opened (removed, or the name now another
  // file's) let their files go, at once when unpinned, else when their last
  // request ends. The caller holds no lock of the catalogue; no file is
  // closed under one.
  void DropUnlistedReaders();

  static constexpr int kStampCheckMs = 200;

  // A pinned, open reader of the panorama, or null. The caller makes one
  // data call on it (which unpins it) or unpins it itself. Given
  // outOfDescriptors, it says whether a null came from a file that could
  // not be opened for lack of descriptors.
  PanoFileReader* SelPanoFileReader(uint64_t identifier, bool* outOfDescriptors = nullptr);
  // The cached reader of the identifier when it is open, not pinned; or null.
  PanoFileReader* GetPanoFileReader(uint64_t identifier);
  // A copy of the map's entry; false when there is none.
  bool GetPanoFileInfo(uint64_t identifier, TagPanoEntry* entry);
  // Removes the file of the identifier's entry from the disk; 0.
  int DelPanoFile(uint64_t identifier);
  size_t CachedReaders();

  // One pano_group fragment (tabs, CR LF).
  static void CreateXMLString(std::string& out, const TagPanoramaFileInfo& info, const std::string& baseName,
                              bool lidar, int planCenterX, int planCenterY);
  // The one-line camera summary of a shot header.
  static std::string ExifFromRawImageInfo(const TagRawImageInfo* header, bool lidar, ModelNames names);

  std::recursive_mutex& DeleteLock() { return deleteLock_; }
  std::recursive_mutex& ReaderCacheLock() { return cacheLock_; }
  std::recursive_mutex& PanoListLock() { return listLock_; }

private:
  struct CachedReader {
    std::unique_ptr<PanoFileReader> reader;
    uint64_t identifier = 0;
    std::string path;  // the file and the state it was opened in
    int32_t modificationTime = 0;
    uint32_t length = 0;
    uint64_t offset = 0;
    FileStamp entryStamp;
    bool opening = false;   // opened by a request now, with no lock held
    int64_t checkedMs = 0;  // when the name was last looked at (steady clock)
  };
  // One ".pno" name of a walk: its stamp, and the entry read from it when
  // it had to be read and could be.
  struct WalkedFile {
    std::string path;
    FileStamp stamp;
    std::unique_ptr<TagPanoEntry> entry;
  };
  struct WalkResult {
    std::vector<WalkedFile> files;  // in the order of the listing
  };
  // Lists the folder and reads the files that known (path to size and
  // seconds of the listed entries) does not hold as they are now; no lock of
  // the map is held.
  WalkResult ScanFolder(const std::string& folder, const std::map<std::string, FileStamp>& known);
  // Applies a walk to the map (under the pano-list lock); true when the set
  // changed.
  bool Publish(WalkResult& walk);
  bool Open(PanoFileReader& reader, const TagPanoEntry& entry);
  // Opens the reader of cached on entry's file with lock released; the
  // pinned reader, or null.
  PanoFileReader* OpenUnlocked(CachedReader& cached, const TagPanoEntry& entry,
                               std::unique_lock<std::recursive_mutex>& lock, bool* outOfDescriptors);
  PanoFileReader* Pin(CachedReader& cached);
  // Whether cached was opened on entry as the map lists it now.
  static bool Serves(const CachedReader& cached, const TagPanoEntry& entry);
  unsigned char* ReadFromReader(int* length, int* status, char* contentType, uint64_t identifier,
                                const std::function<unsigned char*(PanoFileReader&, int32_t*)>& read,
                                const char* failure, const char* type);

  const int readerLimit_;
  const ModelNames names_;
  std::string folder_;
  bool openRanges_ = false;
  std::function<void(const std::string&)> previewCleaner_;
  std::function<void()> walkRead_;
  std::function<void(uint64_t)> readerOpen_;
  std::map<uint64_t, std::unique_ptr<TagPanoEntry>> map_;
  std::list<CachedReader> cache_;  // stable places: a request keeps its own across an unlocked open
  int32_t useClock_ = 0;
  uint64_t generation_ = 0;  // counts the emptyings of the map; under the pano-list lock
  std::recursive_mutex deleteLock_, cacheLock_, listLock_;
  std::condition_variable_any opened_;  // with cacheLock_: an open done
  std::mutex walkLock_;      // taken before any other lock of the catalogue
  RefusedFiles refused_;     // under the walk lock
};
