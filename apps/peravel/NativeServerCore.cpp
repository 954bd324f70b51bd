/*
 * Answers the viewer's requests: GetResponse checks the path, chooses a route by mode and first
 * path segment, and the handler behind it fills in body, length, status and content type.
 * Panoramas are listed in the catalogue and the other files packed in tours in members_; a folder
 * scan, started by an XML or list request, builds both maps anew and swaps them in together. The
 * catalogue's pano-list lock guards both maps as well as panoFolder_ and openFile_. One core
 * exists at a time, made by CreateInstance and ended by DestroyInstance.
 */
#include "apps/peravel/NativeServerCore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "apps/shared/ApiReply.h"
#include "apps/shared/FileReply.h"
#include "apps/shared/LeftOutFile.h"
#include "apps/shared/PanoFolderWalk.h"
#include "apps/shared/ResourceFiles.h"
#include "stitch/core/RegularFile.h"

namespace peravel {

NativeServerCore* NativeServerCore::s_instance = nullptr;

namespace {

namespace fs = std::filesystem;

// ReadU16 takes the low byte first, so a tour file begins with the bytes C1 73. An entry type
// other than the two below marks a plain member, which goes to members_.
constexpr uint16_t kTourMagic = 0x73C1;
constexpr uint16_t kTourXmlEntry = 0xFFE0;
constexpr uint16_t kTourPanoramaEntry = 0xFFE1;
constexpr size_t kTourNameBytes = 256;

std::mutex g_instanceLock;

// Null and empty text both become "/". Callers rely on the closing slash when they append a name
// directly.
std::string WithSlash(const char* text) {
  std::string folder = text ? text : "";
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// unique_ptr calls its deleter just for a non-null pointer, so fclose does not see the null of a
// failed open.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Size and modification time (low 32 bits of the seconds) of an open file.
bool OpenFileStamp(std::FILE* file, uint64_t* size, int32_t* time) {
  struct stat st;
  // Asks the open descriptor rather than the path, so the answer belongs to the file that will be
  // read even if the path is replaced meanwhile.
  if (fstat(fileno(file), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = static_cast<uint64_t>(st.st_size);
  *time = static_cast<int32_t>(static_cast<uint32_t>(st.st_mtime));
  return true;
}

// Puts the bytes together by hand, so the result does not depend on the machine's byte order.
// Returns false, with value untouched, when fewer than two bytes are left.
bool ReadU16(std::FILE* file, uint16_t* value) {
  unsigned char b[2];
  if (std::fread(b, 1, 2, file) != 2) return false;
  *value = static_cast<uint16_t>(b[0] | (b[1] << 8));
  return true;
}

const char* MimeType(const std::string& path) {
  static const struct {
    const char* extension;
    const char* type;
  } kTypes[] = {
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"gif", "image/gif"},
      {"pdf", "application/pdf"},
      {"txt", "text/plain; charset=UTF-8"},
      {"html", "text/html; charset=UTF-8"},
      {"htm", "text/html; charset=UTF-8"},
      {"css", "text/css"},
      {"js", "text/javascript"},
      {"svg", "image/svg+xml"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "application/x-font-ttf"},
      {"eot", "application/vnd.ms-fontobject"},
      {"otf", "application/font-otf"},
  };
  // The comparison is case-sensitive, so "JPG" gets the general type. With a dot only in a folder
  // name, as in /a.b/file, the extension becomes "b/file" and matches no row.
  const size_t dot = path.rfind('.');
  if (dot != std::string::npos && dot + 1 < path.size()) {
    const std::string extension = path.substr(dot + 1);
    for (const auto& t : kTypes)
      if (extension == t.extension) return t.type;
  }
  return "application/octet-stream";
}

// The tour's XML with the tour's base name and "_" put at the start of the
// text of every notes element.
std::string PrefixNotes(const std::string& xml, const std::string& baseName) {
  static const std::string kNotes = "<notes>";
  // The base name comes from a file name, which may hold characters such as & that markup
  // reserves, so it is escaped first. For walk.roa the prefix is walk_ and a note "a" becomes
  // "walk_a".
  const std::string prefix = api::EscapeMarkup(baseName) + "_";
  std::string out;
  size_t from = 0;
  for (size_t at = xml.find(kNotes); at != std::string::npos; at = xml.find(kNotes, from)) {
    out.append(xml, from, at + kNotes.size() - from);
    out += prefix;
    // The search goes on in the source text behind the tag, so the inserted prefix is not itself
    // searched.
    from = at + kNotes.size();
  }
  // Copies what follows the last tag. Without a notes element, from is still 0 and this is the
  // whole XML.
  out.append(xml, from, std::string::npos);
  return out;
}

// The text between the path's last "/" and its last ".", when both stand so
// that it has at least one character and an extension follows; else empty.
std::string TourBaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  // For /x/a.roa the slash is at 2 and the dot at 4, which passes. /x/.roa has its dot at 3 and
  // gives an empty name, and so does a dot that stands before the last slash.
  if (slash == std::string::npos || dot == std::string::npos || dot < slash + 2 || dot + 1 == path.size()) return "";
  return path.substr(slash + 1, dot - slash - 1);
}

// Adds a tour member unless the map holds the name from a tour as new or newer.
void AddMember(std::map<std::string, std::unique_ptr<TagRoamMember>>& members, const std::string& name,
               uint64_t offset, uint32_t size, int32_t time, const std::string& path) {
  auto existing = members.find(name);
  if (existing != members.end()) {
    // Members of one tour share that file's time, so when a name occurs twice in a tour the first
    // one stays.
    if (existing->second->modificationTime >= time) return;
    members.erase(existing);
  }
  members[name].reset(new TagRoamMember{offset, size, time, name, path});
}

}  // namespace

// While a core exists, a call returns it and ignores the arguments, even ones that would be
// refused. Otherwise the result is null for a mode outside 4 to kServiceMode, a reader limit
// outside 2 to 100, or a null folder; openFile may be null.
NativeServerCore* NativeServerCore::CreateInstance(int mode, int languageFlag, int readerLimit, const char* webFolder,
                                                   const char* panoFolder, const char* openFile) {
  std::lock_guard<std::mutex> lock(g_instanceLock);
  if (s_instance) return s_instance;
  if (mode < 4 || mode > kServiceMode || readerLimit < 2 || readerLimit > 100) return nullptr;
  if (!webFolder || !panoFolder) return nullptr;
  s_instance = new NativeServerCore(mode, languageFlag, readerLimit, webFolder, panoFolder, openFile ? openFile : "");
  return s_instance;
}

void NativeServerCore::DestroyInstance() {
  std::lock_guard<std::mutex> lock(g_instanceLock);
  // The lock orders creation and deletion but does not wait for requests, so callers must have
  // stopped using the pointer before this runs. Deleting a null instance does nothing.
  delete s_instance;
  s_instance = nullptr;
}

// Service mode leaves subDir_ empty because its requests are routed by fixed segment names and
// FileDispatch is then told not to check the SubDir.
NativeServerCore::NativeServerCore(int mode, int languageFlag, int readerLimit, const char* webFolder,
                                   const char* panoFolder, const char* openFile)
    : mode_(mode),
      languageFlag_(languageFlag),
      catalogue_(readerLimit, PanoCatalogue::ModelNames::kViewer),
      webFolder_(WithSlash(webFolder)),
      panoFolder_(WithSlash(panoFolder)),
      openFile_(openFile),
      subDir_(mode == kServiceMode ? std::string() : SubDirGuard::MakeSubDir()) {
  // Made in service mode alone. GetResponse uses the pointer under the same condition, so the two
  // tests must stay alike.
  if (mode_ == kServiceMode) requestLines_.reset(new RequestLineWriter(STDOUT_FILENO));
  catalogue_.SetOpenRanges(true);
}

NativeServerCore::~NativeServerCore() {
  // Both locks are released at the end of this body, before the catalogue that owns them is
  // destroyed. Code that holds both must agree on one order, or two threads could wait for each
  // other.
  std::lock_guard<std::recursive_mutex> cacheLock(catalogue_.ReaderCacheLock());
  std::lock_guard<std::recursive_mutex> listLock(catalogue_.PanoListLock());
  members_.clear();
}

void NativeServerCore::ReleaseResponse(unsigned char* body) { api::ReleaseResponse(body); }

unsigned char* NativeServerCore::GetOKStr(int* length, int* status, char* contentType) {
  return api::GetOKStr(length, status, contentType);
}

unsigned char* NativeServerCore::GetErrorStr(int* length, int* status, char* contentType, const char* text) {
  return api::GetErrorStr(length, status, contentType, text);
}

// Null means that no folder was chosen: the folder stays and just the request ends. A new folder
// also clears openFile_, whose selection belonged to the old one. No scan runs here, so the maps
// keep their entries until the next PanoFileDirUpdate.
int NativeServerCore::SetPanoFileDir(const char* dir) {
  if (dir) {
    std::lock_guard<std::recursive_mutex> lock(catalogue_.PanoListLock());
    panoFolder_ = WithSlash(dir);
    openFile_.clear();
  }
  folderRequest_ = false;
  return 0;
}

unsigned char* NativeServerCore::SetLoadSource(int* length, int* status, char* contentType) {
  // Answers at once and leaves the flag for whoever polls FolderRequested(); the request does not
  // wait for a folder to be chosen.
  folderRequest_ = true;
  return GetOKStr(length, status, contentType);
}

// Returns a copy, because SetPanoFileDir may assign the string as soon as the lock is released.
std::string NativeServerCore::PanoFolder() {
  std::lock_guard<std::recursive_mutex> lock(catalogue_.PanoListLock());
  return panoFolder_;
}

std::map<std::string, TagRoamMember> NativeServerCore::Members() {
  std::lock_guard<std::recursive_mutex> lock(catalogue_.PanoListLock());
  std::map<std::string, TagRoamMember> copy;
  // Copies the members themselves, not their pointers, since a refresh frees the old map.
  for (const auto& m : members_) copy[m.first] = *m.second;
  return copy;
}

// Looks at the form of the path alone. The SubDir is not compared here, so a true result does not
// mean that FileDispatch will accept the request. A change to the routing there must be repeated
// here.
bool NativeServerCore::IsTileRequest(const std::string& p) const {
  // As GetResponse and FileDispatch route it.
  if (p.empty() || p[0] != '/' || p.find('\\') != std::string::npos) return false;
  const size_t second = p.find('/', 1);
  if (second == std::string::npos || second < 2) return false;
  if (mode_ == kServiceMode && p.compare(1, second - 1, "torvan_data") != 0) return false;
  const size_t lastSlash = p.rfind('/');
  const size_t lastDot = p.rfind('.');
  if (lastDot == std::string::npos || lastDot < lastSlash + 2) return false;
  const std::string ext = p.substr(lastDot + 1);
  // Position lastSlash + 15 is index 14 of the name, the same test as tileName in FileDispatch. In
  // /abc/12345678901234_0.jpg the last slash is at 4 and the underscore at 19.
  return (ext == "jpg" || ext == "png") && p.find('_', lastSlash + 1) == lastSlash + 15;
}

unsigned char* NativeServerCore::GetResponse(int* length, int* status, char* contentType, const char* path,
                                             const std::string& peer, api::FileReply* fileReply) {
  // status is an input too: a caller that has already failed the request passes its code, which is
  // left as it is, and the path is not looked at.
  if (*status != 200) {
    api::SetContentType(contentType, "text/html");
    return api::TextBody("Not Implemented", length);
  }
  std::string p = path ? path : "";
  if (mode_ == kServiceMode) {
    // Written before the checks and before index.html is added, so refused requests are reported
    // as well, and with the path as it came.
    requestLines_->Write(p);
    if (!p.empty() && p.back() == '/') p += "index.html";
  }
  // A backslash would let a name leave its folder on some systems.
  if (p.empty() || p[0] != '/' || p.find('\\') != std::string::npos)
    return GetErrorStr(length, status, contentType, "ERROR request");
  const size_t second = p.find('/', 1);
  // The second slash must leave at least one character between: /a/x has it at 2 and passes, //x
  // has it at 1 and does not.
  const bool hasSegment = second != std::string::npos && second >= 2;
  if (mode_ != kServiceMode) {
    if (!hasSegment) return GetErrorStr(length, status, contentType, "ERROR request SubDir");
    return FileDispatch(length, status, contentType, p, true, peer, fileReply);
  }
  const std::string segment = hasSegment ? p.substr(1, second - 1) : std::string();
  if (segment == "torvan_cmd") return CommandDispatch(length, status, contentType, p);
  if (segment == "torvan_data") return FileDispatch(length, status, contentType, p, false, peer, fileReply);
  // Whatever has another first segment, or none, as in /index.html, is looked for in the web
  // folder.
  return StaticRequest(length, status, contentType, p, fileReply);
}

unsigned char* NativeServerCore::CommandDispatch(int* length, int* status, char* contentType, const std::string& path) {
  // The last part of the path alone names the command, so folders between torvan_cmd and the
  // command make no difference.
  const std::string command = path.substr(path.rfind('/') + 1);
  if (command == "get_panoid_list") return GetPanoIDList(length, status, contentType);
  if (command == "ping") return GetOKStr(length, status, contentType);
  return GetErrorStr(length, status, contentType, "ERROR request");
}

unsigned char* NativeServerCore::StaticRequest(int* length, int* status, char* contentType, const std::string& path,
                                               api::FileReply* fileReply) {
  if (path.find("/..") != std::string::npos) return GetErrorStr(length, status, contentType, "ERROR request");
  // The joined path, cleaned, must stay inside the web folder.
  const fs::path folder = fs::path(webFolder_).lexically_normal();
  // webFolder_ ends in a slash, so the path's own leading slash is dropped before joining.
  const fs::path joined = fs::path(webFolder_ + path.substr(1)).lexically_normal();
  const auto mismatch = std::mismatch(folder.begin(), folder.end(), joined.begin(), joined.end());
  // Compares part by part, not letter by letter, so /web2 does not pass for /web. The folder /web/
  // splits into "/", "web" and an empty last part; /web/a.css differs from it first at that empty
  // part and is accepted, while a difference at "web" is refused.
  if (mismatch.first != folder.end() && !mismatch.first->empty())
    return GetErrorStr(length, status, contentType, "ERROR request");
  return GetStaticFile(length, status, contentType, (webFolder_ + path.substr(1)).c_str(), fileReply);
}

unsigned char* NativeServerCore::FileDispatch(int* length, int* status, char* contentType, const std::string& p,
                                              bool checkSubDir, const std::string& peer, api::FileReply* fileReply) {
  const size_t lastSlash = p.rfind('/');
  const size_t lastDot = p.rfind('.');
  if (lastDot == std::string::npos) return GetErrorStr(length, status, contentType, "ERROR request ExtName");
  // With the segment s, /s/.jpg has an extension but no main name, and /s/. has no extension. A
  // dot that stands in a folder name alone also ends here.
  if (lastDot < lastSlash + 2)
    return GetErrorStr(length, status, contentType,
                       lastDot + 1 == p.size() ? "ERROR request ExtName" : "ERROR request MainName");
  if (lastDot + 1 == p.size()) return GetErrorStr(length, status, contentType, "ERROR request ExtName");
  // The callers have made sure that a second slash exists, so find succeeds.
  const std::string segment = p.substr(1, p.find('/', 1) - 1);
  if (checkSubDir && !SubDirGuard::Matches(subDir_, segment)) {
    // Counted against the peer for a wrong SubDir alone; the malformed names turned away above do
    // not reach the counter.
    guard_.CountMiss(peer, segment);
    return GetErrorStr(length, status, contentType, "INVALID request SubDir");
  }
  const std::string name = p.substr(lastSlash + 1, lastDot - lastSlash - 1);
  const std::string ext = p.substr(lastDot + 1);
  // Fourteen characters before the first underscore mark a tile: 12345678901234_0 goes to the
  // catalogue, while logo is looked up among the tour members.
  const bool tileName = name.find('_') == 14;

  if (ext == "xml") {
    if (name == "root" || name == "update") return GetXmlFile(length, status, contentType, true, "");
    // The name without .xml becomes the path ending that GetXmlStr filters by, so walk.roa.xml
    // lists the entries whose path ends in walk.roa.
    if (mode_ == kServiceMode) return GetXmlFile(length, status, contentType, true, name);
    return GetErrorStr(length, status, contentType, "INVALID request .xml FileName");
  }
  if (ext == "jpg") {
    if (tileName) return catalogue_.GetJpgFile(length, status, contentType, name);
    return GetSubFile(length, status, contentType, name, 0, fileReply);
  }
  if (ext == "pnt") return catalogue_.GetPntFile(length, status, contentType, name);
  if (ext == "png") {
    if (tileName) return catalogue_.GetPngFile(length, status, contentType, name);
    return GetSubFile(length, status, contentType, name, 2, fileReply);
  }
  if (ext == "x3d") return catalogue_.GetX3dFile(length, status, contentType, name);
  if (ext == "html") {
    // The prefix by itself is enough: the start page is local_.html, whose name is just these six
    // characters.
    if (name.size() > 5 && StartsWith(name, "local_")) return GetResFile(length, status, contentType, name, 0, fileReply);
    return GetErrorStr(length, status, contentType, "INVALID request .html FileName");
  }
  if (ext == "js") {
    if (name == "bundle") return GetResFile(length, status, contentType, name, 1, fileReply);
    return GetErrorStr(length, status, contentType, "INVALID request .js FileName");
  }
  if (ext == "exf") return catalogue_.GetPanoExif(length, status, contentType, name);
  if (ext == "dat") return GetSubFile(length, status, contentType, name, 1, fileReply);
  if (ext == "cld") return GetSubFile(length, status, contentType, name, 3, fileReply);
  if (ext == "src") return SetLoadSource(length, status, contentType);
  return GetErrorStr(length, status, contentType, "INVALID request ExtName");
}

unsigned char* NativeServerCore::GetResFile(int* length, int* status, char* contentType, const std::string& name,
                                            int type, api::FileReply* fileReply) {
  // Downloads come from the panorama folder, pages and scripts from the web folder. The page
  // attributes below tell the page its mode and language, and a download has no use for them.
  if (type == api::kPanoramaDownload)
    return api::GetResFile(length, status, contentType, PanoFolder(), name, type, "", fileReply);
  const std::string attributes = api::PageAttribute("torvan_mode", std::to_string(mode_)) + " " +
                                 api::PageAttribute("torvan_id", "") + " " + api::PageAttribute("torvan_account", "") +
                                 " " + api::PageAttribute("torvan_local", "") + " " +
                                 api::PageAttribute("lang", languageFlag_ ? "en" : "ch");
  return api::GetResFile(length, status, contentType, webFolder_, name, type, attributes, fileReply);
}

unsigned char* NativeServerCore::GetStaticFile(int* length, int* status, char* contentType, const char* path,
                                               api::FileReply* fileReply) {
  const std::string name = path ? path : "";
  File file(OpenRegularStream(name.c_str()));
  // errno is read straight after the open, before another call can change it, and counts only if
  // the open failed.
  const bool noDescriptors = !file && api::OutOfDescriptors(errno);
  uint64_t size = 0;
  int32_t time = 0;
  // A folder opens on some systems but is no file to serve.
  if (!file || !OpenFileStamp(file.get(), &size, &time))
    return api::GetErrorStr(length, status, contentType, ("CAN NOT open File: " + name).c_str(), noDescriptors);
  // The reply's length is an int, so a file of INT32_MAX bytes or more is refused rather than cut.
  if (size >= static_cast<uint64_t>(INT32_MAX))
    return GetErrorStr(length, status, contentType, ("ERROR reading File: " + name).c_str());
  api::FileReply reply;
  // release() passes the open stream to the reply, so file no longer closes it.
  reply.Take(file.release(), static_cast<long long>(size));
  return api::FileAnswer(std::move(reply), MimeType(name), ("ERROR reading File: " + name).c_str(), length, status,
                         contentType, fileReply);
}

void NativeServerCore::GetXmlStr(std::string& out, bool /*all*/, const std::string& filter) {
  bool refresh = true;
  {
    std::lock_guard<std::recursive_mutex> lock(catalogue_.PanoListLock());
    // Outside service mode the folder is read again for each XML request. In service mode the
    // first completed scan lasts until GetPanoIDList starts another.
    refresh = mode_ != kServiceMode || !folderRead_;
  }
  // Called with the list lock released. The update takes refreshLock_ first and the list lock
  // inside it, so holding the list lock here would turn that order round and could deadlock,
  // besides blocking other requests during the scan.
  if (refresh) PanoFileDirUpdate();
  std::lock_guard<std::recursive_mutex> lock(catalogue_.PanoListLock());
  const auto& entries = catalogue_.Entries();
  out = "<?xml version=\"1.0\"?>\r\n<pano_set set_id=\"aaaaaaaaaaaaaa\">\r\n";
  if (!filter.empty()) {
    for (const auto& e : entries)
      if (EndsWith(e.second->path, filter)) out += e.second->xmlFragment;
  } else {
    if (!openFile_.empty()) {
      // The index is the entry's place in map order, counted from 0 and including entries with an
      // empty fragment. If the opened file is not listed, no selection is written.
      int index = 0;
      for (const auto& e : entries) {
        if (e.second->path == openFile_) {
          out += "\t<pano_sel id=\"pano_sel_idx\" pano_idx=\"" + std::to_string(index) + "\"/>\r\n";
          break;
        }
        ++index;
      }
    }
    for (const auto& e : entries) out += e.second->xmlFragment;
  }
  out += "</pano_set>\r\n";
}

unsigned char* NativeServerCore::GetXmlFile(int* length, int* status, char* contentType, bool all,
                                            const std::string& filter) {
  std::string xml;
  GetXmlStr(xml, all, filter);
  // The three bytes in front are the UTF-8 byte order mark.
  return api::TextReply("\xEF\xBB\xBF" + xml, "text/xml", length, status, contentType);
}

unsigned char* NativeServerCore::GetPanoIDList(int* length, int* status, char* contentType) {
  std::string list;
  // Scans in service mode too, so this command is how a running service takes up files added to
  // the folder.
  PanoFileDirUpdate();
  {
    std::lock_guard<std::recursive_mutex> lock(catalogue_.PanoListLock());
    for (const auto& e : catalogue_.Entries()) {
      const std::string& path = e.second->path;
      const size_t slash = path.rfind('/');
      // One line per panorama, its identifier in base 26, "=" and the file name. Panoramas of one
      // tour repeat the tour's file name.
      list += PanoFileReader::GetStrBase26(e.first) + "=" + (slash == std::string::npos ? "" : path.substr(slash + 1)) +
              "\n";
    }
  }
  return api::TextReply(list, "text/html", length, status, contentType);
}

void NativeServerCore::PanoFileDirUpdate() {
  // One refresh at a time; the files are read without the pano-list lock,
  // so that tile requests of the listed panoramas go on meanwhile, and the
  // new maps replace the old ones under it.
  std::lock_guard<std::mutex> refreshLock(refreshLock_);
  PanoMap entries;
  MemberMap members;
  ScanFolder(PanoFolder(), entries, members);
  catalogue_.WalkRead();
  {
    std::lock_guard<std::recursive_mutex> lock(catalogue_.PanoListLock());
    // After the swaps the local maps hold the old contents, which are freed when the function
    // returns, outside the list lock. Both maps change under one lock, so a request does not see
    // new panoramas beside old members.
    catalogue_.Entries().swap(entries);
    members_.swap(members);
    folderRead_ = true;
  }
  catalogue_.DropUnlistedReaders();
}

void NativeServerCore::ScanFolder(const std::string& panoFolder, PanoMap& entries, MemberMap& members) {
  PanoFolderWalk walk(refused_);
  for (const PanoFolderWalk::Name& file : walk.List(panoFolder, {".roa", ".pno"})) {
    if (file.extension == ".roa") {
      if (walk.Refused(file)) continue;
      // A file that is no tour, or cannot be opened, is read again once it has changed.
      const int result = ReadRoamFileInto(file.path, walk.Reader(), entries, members);
      // Short of descriptors, the next walk tries it again.
      if (result == -1 && api::OutOfDescriptors(errno)) continue;
      // Result -2, a tour that is cut short, is not refused, so the next scan reads it again. The
      // panoramas and members found before the cut stay in the maps.
      if (result == -1 || result == -3) walk.Refuse(file, result == -1 ? PanoRefusal(-1) : "not a tour file (bad header)");
      continue;
    }
    std::unique_ptr<TagPanoEntry> entry = walk.ReadPanorama(file);
    if (!entry) continue;
    auto existing = entries.find(entry->identifier);
    if (existing != entries.end()) {
      // When two files hold the same identifier the newer one wins, and on equal times the one
      // listed first stays.
      if (existing->second->modificationTime >= entry->modificationTime) continue;
      entries.erase(existing);
    }
    const uint64_t id = entry->identifier;
    entries[id] = std::move(entry);
  }
}

// Adds straight to the live maps and therefore holds the list lock during the whole read.
// ScanFolder fills maps of its own and needs no lock for them.
int NativeServerCore::ReadRoamFile(const std::string& path, PanoFileReader& reader) {
  std::lock_guard<std::recursive_mutex> lock(catalogue_.PanoListLock());
  return ReadRoamFileInto(path, reader, catalogue_.Entries(), members_);
}

// A tour is a two-byte magic followed by entries: a two-byte type, a 256-byte name, a four-byte
// size, then the data, so the first entry's data starts at byte 264. Returns 0 when read to its
// end, -1 if the file cannot be opened or examined, -2 if it is cut short or a seek fails, and -3
// for another magic.
int NativeServerCore::ReadRoamFileInto(const std::string& path, PanoFileReader& reader, PanoMap& entries,
                                       MemberMap& members) {
  const std::string baseName = TourBaseName(path);
  FileStamp stamp;
  if (!RegularFileStamp(path, &stamp)) return -1;  // a FIFO would block in the open
  File file(OpenRegularStream(path.c_str()));
  if (!file) return -1;
  uint64_t fileSize = 0;
  int32_t time = 0;
  if (!OpenFileStamp(file.get(), &fileSize, &time)) return -1;
  uint16_t magic = 0;
  if (!ReadU16(file.get(), &magic)) return -2;
  if (magic != kTourMagic) return -3;

  std::string xml;
  bool added = false;
  uint64_t firstAdded = 0;
  uint16_t type = 0;
  // A tour that ends right after its magic is valid and empty.
  if (!ReadU16(file.get(), &type)) return 0;
  for (;;) {
    unsigned char field[kTourNameBytes + 4];
    if (std::fread(field, 1, sizeof field, file.get()) != sizeof field) return -2;
    // The size is stored low byte first. The top byte is widened to unsigned before the shift,
    // since 255 shifted by 24 does not fit an int.
    const uint32_t size = static_cast<uint32_t>(field[256] | (field[257] << 8) | (field[258] << 16)) |
                          (static_cast<uint32_t>(field[259]) << 24);
    // A name may fill all 256 bytes with no closing zero, so its length is bounded here.
    const std::string name(reinterpret_cast<const char*>(field), strnlen(reinterpret_cast<const char*>(field), kTourNameBytes));
    const off_t at = ftello(file.get());
    if (at < 0) return -2;
    // The position is compared first so that the subtraction cannot wrap. With a file of 1000
    // bytes and data at 900, a size of 100 passes and 101 does not.
    const uint64_t position = static_cast<uint64_t>(at);
    // An entry whose data runs past the end of the file is not taken: its
    // size is never allocated, its range never catalogued.
    if (position > fileSize || size > fileSize - position) return -2;
    if (type == kTourXmlEntry) {
      // The extra zero byte ends the text, and the string made from it stops at the first zero. A
      // later XML entry replaces an earlier one.
      std::vector<char> text(static_cast<size_t>(size) + 1, 0);
      if (std::fread(text.data(), 1, size, file.get()) != size) return -2;
      xml = PrefixNotes(std::string(text.data()), baseName);
    } else {
      // Moves past the data first, so the next type is read from the right place whether or not
      // this entry is taken.
      if (fseeko(file.get(), static_cast<off_t>(position + size), SEEK_SET) != 0) return -2;
      if (type == kTourPanoramaEntry) {
        // A panorama that is too large for the reader's int size, or does not open, is passed over
        // and the rest of the tour is still read.
        if (size <= static_cast<uint32_t>(INT32_MAX) &&
            reader.OpenPanoFileWithOffset(path.c_str(), static_cast<int64_t>(position), static_cast<int32_t>(size)) == 0) {
          const uint64_t id = reader.GetPanoID();
          auto existing = entries.find(id);
          // Needs a strictly newer file, so an identifier repeated within one tour keeps its first
          // panorama.
          if (existing == entries.end() || existing->second->modificationTime < time) {
            if (existing != entries.end()) entries.erase(existing);
            std::unique_ptr<TagPanoEntry> entry(new TagPanoEntry);
            entry->offset = position;
            entry->length = size;
            entry->modificationTime = time;
            entry->flags = 0;
            entry->identifier = id;
            entry->path = path;
            entry->stamp = stamp;
            entries[id] = std::move(entry);
            if (!added) firstAdded = id;
            added = true;
          }
        }
      } else {
        AddMember(members, name, position, size, time, path);
      }
    }
    // Fewer than two bytes left is the normal end of the tour.
    if (!ReadU16(file.get(), &type)) break;
  }
  file.reset();
  // Done after the loop because the XML may stand before or after the panoramas. One entry alone
  // carries it: GetXmlStr joins the fragments of the entries, so a copy on each would repeat the
  // tour.
  if (added) {
    auto first = entries.find(firstAdded);
    if (first != entries.end() && first->second->path == path) first->second->xmlFragment = xml;
  }
  return 0;
}

unsigned char* NativeServerCore::GetSubFile(int* length, int* status, char* contentType, const std::string& mainName,
                                            int kind, api::FileReply* fileReply) {
  static const char* const kExtensions[] = {".jpg", ".dat", ".png", ".cld"};
  static const char* const kTypes[] = {"image/jpeg", "application/octet-stream", "image/png",
                                       "application/octet-stream"};
  // The kind indexes both tables above, and FileDispatch passes matching numbers: 0 jpg, 1 dat, 2
  // png, 3 cld. A number out of range counts as jpg.
  if (kind < 0 || kind > 3) kind = 0;
  const std::string name = mainName + kExtensions[kind];
  TagRoamMember member;
  {
    std::lock_guard<std::recursive_mutex> lock(catalogue_.PanoListLock());
    auto it = members_.find(name);
    if (it == members_.end())
      return GetErrorStr(length, status, contentType, ("CAN NOT find sub File: " + name).c_str());
    // Copied so that the file can be opened and read without the lock, while a refresh may free
    // the map's own member.
    member = *it->second;
  }
  File file(OpenRegularStream(member.path.c_str()));
  if (!file) return api::GetErrorStr(length, status, contentType, "CAN NOT open ROA File", api::OutOfDescriptors(errno));
  uint64_t size = 0;
  int32_t time = 0;
  // The tour may have changed since it was read: never ask for more than it holds now.
  if (!OpenFileStamp(file.get(), &size, &time) || member.offset > size || member.length > size - member.offset ||
      member.length > static_cast<uint32_t>(INT32_MAX) || fseeko(file.get(), static_cast<off_t>(member.offset), SEEK_SET) != 0)
    return GetErrorStr(length, status, contentType, "ERROR reading ROA File");
  api::FileReply reply;
  // The stream already stands at the member's offset, and the reply gets the member's length, not
  // the size of the whole tour.
  reply.Take(file.release(), static_cast<long long>(member.length));
  return api::FileAnswer(std::move(reply), kTypes[kind], "ERROR reading ROA File", length, status, contentType,
                         fileReply);
}

}  // namespace peravel
