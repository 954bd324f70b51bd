/*
 * Keeps a map of the .pno panoramas found in a folder and answers requests for their list, tiles,
 * models and exposure data through a cache of open readers. A list request walks the folder,
 * merges what it found into the map, then lets go of readers whose file is no longer listed. A
 * data request copies the map entry, gets a pinned reader for it and makes one read, which gives
 * the pin back. listLock_ guards the map, the folder and the generation, cacheLock_ the readers;
 * where both are held, cacheLock_ is taken first.
 */
#include "apps/shared/PanoCatalogue.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>

#include "apps/shared/ApiReply.h"
#include "apps/shared/PanoFolderWalk.h"

namespace {

// The first and second walk may be thrown away when the map was emptied meanwhile; the third is
// published whatever happened.
constexpr int kWalkAttempts = 3;

// Fixed-point text with a point whatever the process's locale.
std::string Fixed(double value, int decimals) {
  // Text longer than the buffer makes to_chars fail and reads as "0": 1e60 with 13 decimals would
  // need 75 characters.
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  return result.ec == std::errc() ? std::string(buffer, result.ptr) : std::string("0");
}

// A decimal number as atoi reads it (leading digits, a sign; anything else
// 0), but bounded: a value past the int range reads as that bound.
int64_t ReadNumber(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  // One sign at most is taken, so "-5" gives -5 while "--5" stops at the second sign and gives 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    value = value * 10 + (text[i] - '0');
    // Stopping at 2147483648 keeps a long digit string from overflowing the 64-bit value. With a
    // minus sign that is the lowest int, and with or without it InRange refuses the number.
    if (value > INT32_MAX) {
      value = int64_t{INT32_MAX} + 1;
      break;
    }
  }
  return negative ? -value : value;
}

// The steady clock does not jump when the system time is set; only differences between two
// readings mean anything.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool InRange(int64_t value, int64_t high) { return value >= 0 && value <= high; }

// Screens the items of a delete list before they are converted to a number: exactly 14 letters a
// to z, so an empty item, a digit or a capital is refused.
bool IsIdentifierText(const std::string& text) {
  if (text.size() != 14) return false;
  for (char c : text)
    if (c < 'a' || c > 'z') return false;
  return true;
}

// A path without a slash comes back whole: "a/b.pno" and "b.pno" both give "b.pno".
std::string FileName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

PanoCatalogue::PanoCatalogue(int readerLimit, ModelNames names) : readerLimit_(readerLimit), names_(names) {}

PanoCatalogue::~PanoCatalogue() = default;

void PanoCatalogue::CreateXMLString(std::string& out, const TagPanoramaFileInfo& info, const std::string& baseName,
                                    bool lidar, int planCenterX, int planCenterY) {
  // pano_id may fill its array without a closing NUL, so the length is bounded by the array.
  const std::string id(info.pano_id, strnlen(info.pano_id, sizeof info.pano_id));
  out.clear();
  // The group holds a single panorama, which is why group, entry point and panorama carry the same
  // identifier.
  out += "\t<pano_group group_id=\"" + id + "\">\r\n";
  out += "\t\t<entry_point pano_id=\"" + id +
         "\" direction=\"0\" elevation=\"1.5707963267949\" view_angle=\"1.5707963267949\"/>\r\n";
  out += "\t\t<panorama_list>\r\n";
  out += "\t\t\t<panorama pano_id=\"" + id + "\" base_name=\"" + api::EscapeMarkup(baseName) + "\">\r\n";
  out += "\t\t\t\t<image_attributes max_zoom_level=\"" + std::to_string(info.max_zoom_level) +
         "\" mosaic_pixel_size=\"" + std::to_string(info.mosaic_pixel_size) + "\" pixel_scale=\"" +
         Fixed(info.pixel_scale, 13) + "\" output_min_x=\"" + Fixed(info.output_min_x, 13) + "\" output_min_y=\"" +
         Fixed(info.output_min_y, 13) + "\" output_max_x=\"" + Fixed(info.output_max_x, 13) + "\" output_max_y=\"" +
         Fixed(info.output_max_y, 13) + "\" lidar=\"" + (lidar ? "1" : "0") + "\"/>\r\n";
  out += "\t\t\t\t<location position_x = \"0\" position_y=\"0\" vertex_x=\"0\" vertex_y=\"0\" direction=\"0\" "
         "plan_center_x=\"" +
         std::to_string(planCenterX) + "\" plan_center_y=\"" + std::to_string(planCenterY) + "\" plan_src=\"\"/>\r\n";
  // The fragment closes each element it opened, so that GetXmlStr can string fragments together
  // inside one pano_set.
  out += "\t\t\t</panorama>\r\n\t\t</panorama_list>\r\n\t\t<pano_link_list>\r\n\t\t</pano_link_list>\r\n\t</pano_group>\r\n";
}

// Works on a copy of what is listed and does not touch the map, so it needs no listLock_. A file
// comes back without an entry either because its stamp is unchanged or because it gave none when
// read; Publish tells the two apart by comparing stamps again.
PanoCatalogue::WalkResult PanoCatalogue::ScanFolder(const std::string& folder,
                                                    const std::map<std::string, FileStamp>& known) {
  WalkResult result;
  PanoFolderWalk walk(refused_);
  for (PanoFolderWalk::Name& name : walk.List(folder, {".pno"})) {
    WalkedFile file;
    file.path = name.path;
    file.stamp = name.stamp;
    auto listed = known.find(file.path);
    // Listed as it is: not opened again.
    if (listed == known.end() || !(listed->second == file.stamp)) file.entry = walk.ReadPanorama(name);
    result.files.push_back(std::move(file));
  }
  return result;
}

// Merges a walk into the map and tells whether the list changed. The caller holds listLock_
// throughout, because entries lose flag bit 0 at the start and get it back only when the walk has
// seen them. Copies taken under the lock afterwards therefore show the bit set.
bool PanoCatalogue::Publish(WalkResult& walk) {
  std::map<std::string, TagPanoEntry*> byPath;
  for (auto& item : map_) {
    item.second->flags &= ~1u;
    byPath[item.second->path] = item.second.get();
  }
  bool changed = false;
  for (WalkedFile& file : walk.files) {
    auto known = byPath.find(file.path);
    if (known != byPath.end()) {
      TagPanoEntry* entry = known->second;
      // A file rewritten in place (a stitch run again) is read anew.
      if (entry->stamp == file.stamp) {
        entry->flags |= 1u;
        continue;
      }
      // The old entry goes even when the rewritten file gave no new one, so a file that can no
      // longer be read leaves the list. Its byPath pointer must go with it, or it would dangle.
      map_.erase(entry->identifier);
      byPath.erase(known);
      changed = true;
    }
    if (!file.entry) continue;  // not readable, or left for a newer one of its identifier
    const uint64_t id = file.entry->identifier;
    auto existing = map_.find(id);
    if (existing != map_.end()) {
      // Two files can carry one identifier. The later one takes over only with a strictly greater
      // time: 200 against 200 leaves the entry in the map where it is.
      if (existing->second->modificationTime >= file.entry->modificationTime) continue;
      byPath.erase(existing->second->path);
      map_.erase(existing);
    }
    // The pointer is taken before the move below, which leaves file.entry empty.
    byPath[file.path] = file.entry.get();
    map_[id] = std::move(file.entry);
    changed = true;
  }
  // Sweeps out entries the walk did not meet. A new entry passes only if it arrived with bit 0
  // set, since nothing above sets it for new ones.
  for (auto it = map_.begin(); it != map_.end();) {
    if (it->second->flags & 1u) {
      ++it;
    } else {
      it = map_.erase(it);
      changed = true;
    }
  }
  return changed;
}

void PanoCatalogue::GetXmlStr(std::string& out, bool all) {
  // One walk at a time; the files are opened and read without the pano-list
  // lock, so that tile requests of the listed panoramas go on meanwhile.
  std::lock_guard<std::mutex> walkLock(walkLock_);
  for (int attempt = 1;; ++attempt) {
    std::map<std::string, FileStamp> known;
    std::string folder;
    uint64_t generation = 0;
    {
      std::lock_guard<std::recursive_mutex> lock(listLock_);
      // Paths and stamps are copied together with the folder and generation under one lock, so the
      // walk compares against a single state of the map.
      for (const auto& item : map_) known[item.second->path] = item.second->stamp;
      folder = folder_;
      generation = generation_;
    }
    WalkResult walk = ScanFolder(folder, known);
    WalkRead();
    {
      std::lock_guard<std::recursive_mutex> lock(listLock_);
      // Emptied meanwhile: every file is read anew (a few times at most; then
      // the files the walk took as listed come back with the next walk).
      if (generation != generation_ && attempt < kWalkAttempts) continue;
      const bool changed = Publish(walk);
      out = "<?xml version=\"1.0\"?>\r\n";
      // An unchanged list is answered with an empty set under another set_id, unless the caller
      // asked for all; the first walk that finds a panorama counts as a change.
      if (changed || all) {
        out += "<pano_set set_id=\"aaaaaaaaaaaaaa\">\r\n";
        for (const auto& item : map_) out += item.second->xmlFragment;
      } else {
        out += "<pano_set set_id=\"zzzzzzzzzzzzzz\">\r\n";
      }
      out += "</pano_set>\r\n";
    }
    // Called after listLock_ is released: it takes cacheLock_ first and listLock_ second, and the
    // reverse order here could deadlock with SelPanoFileReader.
    DropUnlistedReaders();
    return;
  }
}

unsigned char* PanoCatalogue::GetXmlFile(int* length, int* status, char* contentType, bool all) {
  std::string xml;
  GetXmlStr(xml, all);
  return api::TextReply(xml, "text/xml", length, status, contentType);
}

unsigned char* PanoCatalogue::GetPanoList(int* length, int* status, char* contentType) {
  std::string xml;
  // The XML is thrown away; the call is made for its folder walk, which brings the map up to date
  // before the names are read from it.
  GetXmlStr(xml, false);
  std::string list;
  {
    std::lock_guard<std::recursive_mutex> lock(listLock_);
    for (const auto& item : map_)
      list += PanoFileReader::GetStrBase26(item.first) + " " + FileName(item.second->path) + "\r\n";
  }
  return api::TextReply(list, "text/html", length, status, contentType);
}

void PanoCatalogue::ClearMap() {
  std::lock_guard<std::recursive_mutex> lock(listLock_);
  map_.clear();
  // Tells a walk in progress that its copy of the listed files is out of date. Open readers are
  // left alone: SelPanoFileReader hands out none for an unlisted identifier, and the next walk
  // drops those whose file is not listed again.
  ++generation_;
}

// Gives the caller a copy, which stays usable after the lock is gone and the map entry has been
// replaced or erased. On false, entry is left untouched.
bool PanoCatalogue::GetPanoFileInfo(uint64_t identifier, TagPanoEntry* entry) {
  std::lock_guard<std::recursive_mutex> lock(listLock_);
  auto it = map_.find(identifier);
  if (it == map_.end()) return false;
  *entry = *it->second;
  return true;
}

// Needs cacheLock_, which also guards useClock_. The clock grows with each pin, so the smallest
// stamp belongs to the reader unused for longest.
PanoFileReader* PanoCatalogue::Pin(CachedReader& cached) {
  cached.reader->Pin(useClock_++);
  return cached.reader.get();
}

// Compares the file's identity as noted at opening with the map's present entry; the identifier is
// left to the callers, who have already matched it. A file rewritten under the same path fails on
// its stamp or time.
bool PanoCatalogue::Serves(const CachedReader& cached, const TagPanoEntry& entry) {
  return cached.path == entry.path && cached.modificationTime == entry.modificationTime &&
         cached.length == entry.length && cached.offset == entry.offset && cached.entryStamp == entry.stamp;
}

void PanoCatalogue::DropUnlistedReaders() {
  // Each reader to drop is pinned here and marked, so that the last of its
  // pins, ours below or a request's, lets its file go without a lock of
  // the catalogue held.
  std::vector<PanoFileReader*> held;
  {
    std::lock_guard<std::recursive_mutex> cacheLock(cacheLock_);
    std::lock_guard<std::recursive_mutex> listLock(listLock_);
    for (CachedReader& cached : cache_) {
      // One being opened is looked at by its opener once it is open.
      if (cached.opening) continue;
      // An empty path marks a reader that was retired earlier: it no longer belongs to a listed
      // panorama, and only its open file is still to be dealt with.
      if (!cached.path.empty()) {
        auto listed = map_.find(cached.identifier);
        if (listed != map_.end() && Serves(cached, *listed->second)) continue;
        cached.path.clear();
        cached.identifier = 0;
      }
      PanoFileReader* reader = cached.reader.get();
      if (!reader->IsValid()) continue;
      // Pinning with the reader's own stamp keeps its place in the order of use, so being dropped
      // does not make it look recently used.
      reader->Pin(reader->GetUseStamp());
      reader->LetGoWhenReleased();
      held.push_back(reader);
    }
  }
  for (PanoFileReader* reader : held) reader->Unpin();
}

// With openRanges_ off, each entry is opened as a whole file and its offset and length go unused.
// Otherwise a range is checked before it is narrowed to signed types: a length of 3000000000
// exceeds 2147483647 and is refused without an open.
bool PanoCatalogue::Open(PanoFileReader& reader, const TagPanoEntry& entry) {
  // A standalone file (the viewer's flag 1) is read whole, whatever its
  // size now: it may have been replaced since the walk.
  if (!openRanges_ || (entry.offset == 0 && (entry.flags & 1u))) return reader.OpenPanoFile(entry.path.c_str()) == 0;
  // A range the reader's signed length cannot name holds no panorama.
  if (entry.length > static_cast<uint32_t>(INT32_MAX) || entry.offset > static_cast<uint64_t>(INT64_MAX)) return false;
  return reader.OpenPanoFileWithOffset(entry.path.c_str(), static_cast<int64_t>(entry.offset),
                                       static_cast<int32_t>(entry.length)) == 0;
}

// Opens the entry's file in a free cache slot. The caller holds the lock, and holds it again on
// return; the slot must be unpinned and not opening. The result is a pinned reader, or null with
// the pin given back. Since cached is used after the unlocked stretch, in which another request
// may append to cache_, the container must keep its elements in place.
PanoFileReader* PanoCatalogue::OpenUnlocked(CachedReader& cached, const TagPanoEntry& entry,
                                            std::unique_lock<std::recursive_mutex>& lock, bool* outOfDescriptors) {
  // The slot is labelled before the lock is released, so that a second request for this panorama
  // finds it, sees that it is opening and waits instead of opening the file twice.
  cached.identifier = entry.identifier;
  cached.path = entry.path;
  cached.modificationTime = entry.modificationTime;
  cached.length = entry.length;
  cached.offset = entry.offset;
  cached.entryStamp = entry.stamp;
  cached.opening = true;
  // Pinned, the reader is neither reused nor opened by another request
  // meanwhile; one for the same panorama waits for this open.
  PanoFileReader* reader = Pin(cached);
  // Opening a file can take long; with the lock released, requests for other panoramas go on.
  lock.unlock();
  if (readerOpen_) readerOpen_(entry.identifier);
  // The name may hold another panorama by now: its tiles are not this one's.
  bool opened = Open(*reader, entry) && reader->GetPanoID() == entry.identifier;
  // Also reached when the file opened but held another identifier. The slot keeps its label, so
  // the next request finds it and, with no valid reader there, tries again.
  if (!opened) reader->Close();
  const bool noDescriptors = !opened && api::OutOfDescriptors(reader->OpenError());
  lock.lock();
  cached.opening = false;
  cached.checkedMs = NowMs();
  // Waiters look everything up again from the top of their loop, so they cope with a failed open
  // as well as a successful one.
  opened_.notify_all();
  if (opened) {
    // A walk that no longer lists the file ran meanwhile: the file goes
    // once this request is done with it.
    TagPanoEntry listed;
    if (!GetPanoFileInfo(entry.identifier, &listed) || !Serves(cached, listed)) {
      cached.path.clear();
      cached.identifier = 0;
      reader->LetGoWhenReleased();
    }
    return reader;
  }
  reader->Unpin();
  if (outOfDescriptors) *outOfDescriptors = noDescriptors;
  return nullptr;
}

// Finds or opens the reader for an identifier and returns it pinned; the caller owes it one read,
// which releases the pin. Null means the panorama is not listed, its outdated reader is still in
// use, or the open failed. Callers must not hold cacheLock_ already: the mutex is recursive, and
// waiting or unlocking here would give up only one level, leaving an opener blocked.
PanoFileReader* PanoCatalogue::SelPanoFileReader(uint64_t identifier, bool* outOfDescriptors) {
  if (outOfDescriptors) *outOfDescriptors = false;
  std::unique_lock<std::recursive_mutex> lock(cacheLock_);
  // Each pass reads the map and the cache afresh, because waiting or checking the file releases
  // the lock and both may have changed.
  for (;;) {
    TagPanoEntry entry;
    const bool listed = GetPanoFileInfo(identifier, &entry);
    CachedReader* found = nullptr;
    for (CachedReader& cached : cache_)
      if (!cached.path.empty() && cached.identifier == identifier) {
        found = &cached;
        break;
      }
    if (!found) break;
    // A reader serves only the file the map lists now, as it was when
    // opened; an unpinned one that is stale or closed is opened again.
    if (!listed) return nullptr;
    if (found->opening) {
      opened_.wait(lock);
      continue;
    }
    if (found->reader->IsValid() && Serves(*found, entry)) {
      const int64_t now = NowMs();
      // Within kStampCheckMs of the last check the reader is handed out without looking at the
      // file system. After that one request renews the time before it unlocks, so others arriving
      // meanwhile do not repeat the check.
      if (now - found->checkedMs < kStampCheckMs) return Pin(*found);
      // The name is looked at without the lock; the reader stays pinned.
      found->checkedMs = now;
      PanoFileReader* reader = Pin(*found);
      lock.unlock();
      FileStamp held, named;
      // Compares the file held open with the one the path names now. After a rename over the path
      // the open descriptor still reads the old file, so the two stamps differ.
      const bool same = reader->HeldStamp(&held) && RegularFileStamp(entry.path, &named) && held == named;
      if (same) return reader;
      reader->Unpin();
      lock.lock();
      // The lock was free during the check, so the slot's state is looked at again before it is
      // reused.
      if (found->opening) continue;  // another request opens it already
      if (found->reader->GetUseCount() == 0) return OpenUnlocked(*found, entry, lock, outOfDescriptors);
      // Tiles of the file it holds are read from it still: it is no longer
      // found, and what the name holds now gets a reader of its own (the
      // retired one is reused once released).
      found->path.clear();
      found->identifier = 0;
      continue;
    }
    // A reader that is outdated or closed cannot be reopened under the requests still pinning it,
    // so this request fails and a later one may succeed.
    if (found->reader->GetUseCount() > 0) return nullptr;
    return OpenUnlocked(*found, entry, lock, outOfDescriptors);
  }

  CachedReader* chosen = nullptr;
  // A reader let go of its panorama (its file renamed over, or no longer
  // listed) is taken first: its descriptor, if it still holds one, goes with
  // its new file, and no reader of a listed panorama is closed for it.
  for (CachedReader& cached : cache_)
    if (cached.path.empty() && !cached.opening && cached.reader->GetUseCount() == 0) {
      chosen = &cached;
      break;
    }
  if (!chosen && static_cast<int>(cache_.size()) >= readerLimit_) {
    // At the limit the idle reader with the lowest stamp gives way: of stamps 7, 3 and 9 the one
    // with 3 is taken. Pinned or opening ones are passed over.
    for (CachedReader& cached : cache_) {
      if (cached.opening || cached.reader->GetUseCount() > 0) continue;
      if (!chosen || cached.reader->GetUseStamp() < chosen->reader->GetUseStamp()) chosen = &cached;
    }
  }
  // With every reader busy the cache grows past its limit instead of refusing: at a limit of 4
  // with 4 pinned, a fifth is added and stays.
  if (!chosen) {
    cache_.emplace_back();
    cache_.back().reader.reset(new PanoFileReader);
    chosen = &cache_.back();
  }
  TagPanoEntry entry;
  // An unlisted identifier ends here. A reader just added then keeps its empty path and is the
  // kind the first search above picks up next time.
  if (!GetPanoFileInfo(identifier, &entry)) return nullptr;
  return OpenUnlocked(*chosen, entry, lock, outOfDescriptors);
}

// The reader comes back unpinned, which is enough to watch its use count; reading through it needs
// a pin from SelPanoFileReader.
PanoFileReader* PanoCatalogue::GetPanoFileReader(uint64_t identifier) {
  std::lock_guard<std::recursive_mutex> cacheLock(cacheLock_);
  for (CachedReader& cached : cache_)
    if (cached.identifier == identifier && cached.reader->IsValid()) return cached.reader.get();
  return nullptr;
}

size_t PanoCatalogue::CachedReaders() {
  std::lock_guard<std::recursive_mutex> cacheLock(cacheLock_);
  return cache_.size();
}

// Removes the file only. The map entry stays until the next walk no longer meets the path, and the
// result is 0 whether or not the identifier was listed.
int PanoCatalogue::DelPanoFile(uint64_t identifier) {
  std::lock_guard<std::recursive_mutex> lock(listLock_);
  auto it = map_.find(identifier);
  if (it != map_.end()) std::remove(it->second->path.c_str());
  return 0;
}

// Shared course of the data requests. The read function must make exactly one read on the reader,
// as that releases the pin taken here; a null body turns into the failure text.
unsigned char* PanoCatalogue::ReadFromReader(int* length, int* status, char* contentType, uint64_t identifier,
                                             const std::function<unsigned char*(PanoFileReader&, int32_t*)>& read,
                                             const char* failure, const char* type) {
  bool noDescriptors = false;
  PanoFileReader* reader = SelPanoFileReader(identifier, &noDescriptors);
  if (!reader) return api::GetErrorStr(length, status, contentType, "ERROR when read PanoFile", noDescriptors);
  int32_t size = 0;
  unsigned char* body = read(*reader, &size);
  if (!body) return api::GetErrorStr(length, status, contentType, failure);
  return api::BytesReply(body, size, type, length, status, contentType);
}

// Takes names of the form identifier_level_row_column: 14 letters followed by "_3_5_12" ask for
// level 3, row 5, column 12. Missing or empty fields and numbers out of range are refused before a
// reader is taken.
unsigned char* PanoCatalogue::GetJpgFile(int* length, int* status, char* contentType, const std::string& name) {
  const char* bad = "INVALID request .jpg FileName";
  const size_t u1 = name.find('_');
  if (u1 == std::string::npos || u1 == 0 || u1 + 1 == name.size()) return api::GetErrorStr(length, status, contentType, bad);
  if (u1 != 14) return api::GetErrorStr(length, status, contentType, "INVALID request .jpg FileName: Invalid panoID");
  const size_t u2 = name.find('_', u1 + 1);
  if (u2 == std::string::npos || u2 + 1 == name.size() || u2 == u1 + 1)
    return api::GetErrorStr(length, status, contentType, bad);
  const int64_t level = ReadNumber(name.substr(u1 + 1, u2 - u1 - 1));
  // ReadNumber gives 0 for text that is no number, so such a field counts as 0 and passes; a
  // negative one is refused.
  if (!InRange(level, 12))
    return api::GetErrorStr(length, status, contentType, "INVALID request .jpg FileName: Invalid zoomLevel");
  const size_t u3 = name.find('_', u2 + 1);
  if (u3 == std::string::npos || u3 + 1 == name.size() || u3 == u2 + 1)
    return api::GetErrorStr(length, status, contentType, bad);
  const int64_t row = ReadNumber(name.substr(u2 + 1, u3 - u2 - 1));
  if (!InRange(row, 31))
    return api::GetErrorStr(length, status, contentType, "INVALID request .jpg FileName: Invalid mosaicIdxY");
  const int64_t column = ReadNumber(name.substr(u3 + 1));
  if (!InRange(column, 63))
    return api::GetErrorStr(length, status, contentType, "INVALID request .jpg FileName: Invalid mosaicIdxX");
  const uint64_t id = PanoFileReader::DigiFromBase26(name.substr(0, 14).c_str());
  return ReadFromReader(
      length, status, contentType, id,
      [&](PanoFileReader& r, int32_t* size) {
        // The reader takes column before row, the reverse of their order in the name.
        return r.GetJpgDataBuf(size, static_cast<int32_t>(level), static_cast<int32_t>(column), static_cast<int32_t>(row));
      },
      "ERROR GetJpgDataBuf", "image/jpeg");
}

// Like GetJpgFile but without a level: identifier_row_column, with rows 0 to 15 and columns 0 to
// 31.
unsigned char* PanoCatalogue::GetPntFile(int* length, int* status, char* contentType, const std::string& name) {
  const char* bad = "INVALID request .pnt FileName";
  const size_t u1 = name.find('_');
  if (u1 == std::string::npos || u1 == 0 || u1 + 1 == name.size()) return api::GetErrorStr(length, status, contentType, bad);
  if (u1 != 14) return api::GetErrorStr(length, status, contentType, "INVALID request .pnt FileName: Invalid panoID");
  const size_t u2 = name.find('_', u1 + 1);
  if (u2 == std::string::npos || u2 + 1 == name.size() || u2 == u1 + 1)
    return api::GetErrorStr(length, status, contentType, bad);
  const int64_t row = ReadNumber(name.substr(u1 + 1, u2 - u1 - 1));
  if (!InRange(row, 15))
    return api::GetErrorStr(length, status, contentType, "INVALID request .pnt FileName: Invalid mosaicIdxY");
  const int64_t column = ReadNumber(name.substr(u2 + 1));
  if (!InRange(column, 31))
    return api::GetErrorStr(length, status, contentType, "INVALID request .pnt FileName: Invalid mosaicIdxX");
  const uint64_t id = PanoFileReader::DigiFromBase26(name.substr(0, 14).c_str());
  return ReadFromReader(
      length, status, contentType, id,
      [&](PanoFileReader& r, int32_t* size) {
        return r.GetPointCloudDataBuf(size, static_cast<int32_t>(column), static_cast<int32_t>(row));
      },
      "ERROR GetPointCloudDataBuf", "application/octet-stream");
}

unsigned char* PanoCatalogue::GetPngFile(int* length, int* status, char* contentType, const std::string& name) {
  // A name without an underscore gives npos, which is not 14 either, so this one test covers both
  // cases. What follows the underscore is not looked at.
  if (name.find('_') != 14)
    return api::GetErrorStr(length, status, contentType, "INVALID request .png FileName: Invalid panoID");
  return ReadFromReader(
      length, status, contentType, PanoFileReader::DigiFromBase26(name.substr(0, 14).c_str()),
      [](PanoFileReader& r, int32_t* size) { return r.GetPlanPngDataBuf(size); }, "ERROR GetPlanPngDataBuf",
      "image/png");
}

unsigned char* PanoCatalogue::GetX3dFile(int* length, int* status, char* contentType, const std::string& name) {
  if (name.find('_') != 14)
    return api::GetErrorStr(length, status, contentType, "INVALID request .x3d FileName: Invalid panoID");
  return ReadFromReader(
      length, status, contentType, PanoFileReader::DigiFromBase26(name.substr(0, 14).c_str()),
      [](PanoFileReader& r, int32_t* size) { return r.GetModel3DDataBuf(size); }, "ERROR GetModel3DDataBuf",
      "application/octet-stream");
}

unsigned char* PanoCatalogue::GetPanoExif(int* length, int* status, char* contentType, const std::string& name) {
  bool noDescriptors = false;
  PanoFileReader* reader = SelPanoFileReader(PanoFileReader::DigiFromBase26(name.c_str()), &noDescriptors);
  if (!reader) return api::GetErrorStr(length, status, contentType, "ERROR when read PanoFile", noDescriptors);
  TagRawImageInfo header;
  bool lidar = false;
  {
    // The first call gives up the pin, after which the cache may reuse the reader. The mutex is
    // held across both calls so that the header and the lidar flag belong to the same panorama.
    std::lock_guard<std::recursive_mutex> lock(reader->Mutex());
    header = reader->GetRawImageInfo();  // counts as the one read: unpins
    lidar = reader->IsLidar();
  }
  return api::TextReply(ExifFromRawImageInfo(&header, lidar, names_), "text/html", length, status, contentType);
}

std::string PanoCatalogue::ExifFromRawImageInfo(const TagRawImageInfo* h, bool lidar, ModelNames names) {
  // The header may come from a camera or a file: every step stays in range.
  const int64_t chosen = h->hdrSelIdxB != 0 ? int64_t{h->hdrSelIdxB} - 1 : (h->hdrMode >= 4 ? 3 : 1);
  // hdrSelIdxB counts from 1, and 0 means no choice, which gives index 3 for an hdrMode of 4 or
  // more and 1 below. A value of 4 gives index 3; 9 gives 8, cut to 5, the last of the arrays
  // below.
  const int e = static_cast<int>(std::max<int64_t>(0, std::min<int64_t>(5, chosen)));
  const int32_t lines[6] = {h->shutterLines0, h->shutterLines1, h->shutterLines2,
                            h->shutterLines3, h->shutterLines4, h->shutterLines5};
  const int32_t rows[6] = {h->totalRows0, h->totalRows1, h->totalRows2, h->totalRows3, h->totalRows4, h->totalRows5};
  const int32_t gains[6] = {h->gain0, h->gain1, h->gain2, h->gain3, h->gain4, h->gain5};
  // Multiplied unsigned because signed overflow is undefined. 60000 lines by 50000 rows wraps to
  // -1294967296, which then reads as "0s".
  const int32_t product = static_cast<int32_t>(static_cast<uint32_t>(lines[e]) * static_cast<uint32_t>(rows[e]));
  const double t = product / 120000000.0;
  std::string time;
  if (t <= 0.0) {
    time = "0s";  // no exposure: the reciprocal has no value
  } else if (t <= 0.01) {
    // Shorter times get fewer decimals. A product of 1200000 is 0.01 s and gives "1/100s"; 6000000
    // gives "1/20.0s", 60000000 "1/2.00s" and 180000000 "1.50000s".
    time = "1/" + std::to_string(static_cast<int>(1.0 / t + 0.5)) + "s";
  } else if (t <= 0.1) {
    time = "1/" + Fixed(1.0 / t, 1) + "s";
  } else if (t <= 1.0) {
    time = "1/" + Fixed(1.0 / t, 2) + "s";
  } else {
    time = Fixed(t, 5) + "s";
  }
  // Widened before the multiplication so that a large gain cannot overflow; a gain of 16 gives
  // ISO100, 20 gives ISO125.
  const int64_t iso = int64_t{gains[e]} * 100 / 16;
  std::string bias;
  const int b = h->evBiasMode;
  // An odd hdrMode hides the bias. Otherwise the bias counts thirds: 4 gives "EV+4/3", 3 gives
  // "EV+1", and -2 gives "EV-2/3", its minus coming from the number itself.
  if (h->hdrMode % 2 != 0) {
    bias = "Manual";
  } else if (b % 3 != 0) {
    bias = std::string(b >= 0 ? "EV+" : "EV") + std::to_string(b) + "/3";
  } else {
    bias = std::string(b >= 0 ? "EV+" : "EV") + std::to_string(b / 3);
  }
  const char* hdr = h->hdrMode < 4 ? "3" : (h->hdrMode <= 5 ? "6" : "6+");
  const char* gps = h->longitude != 0 || h->latitude != 0 ? "OK" : "NO";
  std::string model;
  switch (h->deviceId) {
    case 2: model = "Oxa Q"; break;
    case 3: model = "Oxa Q2"; break;
    case 4: model = "Oxa K2"; break;
    case 10: model = "Velt"; break;
    case 11: model = names == ModelNames::kCameraApp ? "Velt 3D" : "Velt"; break;
    default: model = names == ModelNames::kCameraApp ? "Velt Max" : "Velt"; break;
  }
  return model + "," + time + ",ISO" + std::to_string(iso) + "," + bias + ",HDR" + hdr + ",GPS " + gps + ",LIDAR " +
         (lidar ? "OK" : "NO");
}

unsigned char* PanoCatalogue::DelPanoFile(int* length, int* status, char* contentType, const std::string& mainName) {
  std::lock_guard<std::recursive_mutex> deleteLock(deleteLock_);
  // The added semicolon ends the last item like the others, so "a;b" needs no special case; the
  // empty item a trailing semicolon leaves is skipped below.
  const std::string list = mainName + ";";
  size_t start = 0;
  for (size_t end = list.find(';'); end != std::string::npos; start = end + 1, end = list.find(';', start)) {
    const std::string item = list.substr(start, end - start);
    if (!IsIdentifierText(item)) continue;
    const uint64_t id = PanoFileReader::DigiFromBase26(item.c_str());
    // Waits until the requests reading this panorama are done. No cache or list lock is held while
    // sleeping, so they can finish; deleteLock_ is held, so other deletions wait their turn.
    if (PanoFileReader* reader = GetPanoFileReader(id))
      while (reader->GetUseCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (previewCleaner_) previewCleaner_(item);
    DelPanoFile(id);
  }
  return api::GetOKStr(length, status, contentType);
}
