/*
 * Answers the web page's requests. GetResponse takes a path apart and checks its secret first
 * folder, and Route picks the handler by the extension, which is often a command and not a file
 * type. Panorama requests go to the catalogue, camera commands and captures to the camera links,
 * and page files to the web folder. One instance serves the process, made and destroyed under a
 * lock, and it owns the thread that runs the stitch tasks.
 */
#include "apps/miravo/NativeServerCore.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "apps/miravo/CaptureName.h"
#include "apps/shared/ApiReply.h"
#include "apps/shared/ResourceFiles.h"
#include "common/ReplacingFile.h"
#include "stitch/core/RegularFile.h"

namespace miravo {

// Null before CreateInstance has succeeded and again after DestroyInstance, so readers must test
// it.
NativeServerCore* NativeServerCore::s_instance = nullptr;

namespace {

std::mutex g_instanceLock;

// Lets names be appended to a folder directly: "/a/Out" becomes "/a/Out/". Null and empty texts
// become "/".
std::string WithSlash(const char* text) {
  std::string folder = text ? text : "";
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder;
}

// rfind from position 0 compares at the start alone and doesn't search the rest of the text.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// An existing instance is returned before the arguments are looked at, so a later call can't
// change the mode or folders. Otherwise null means a mode outside 4 to 7, a reader limit outside 2
// to 100, or a missing text.
NativeServerCore* NativeServerCore::CreateInstance(int mode, int languageFlag, int readerLimit, const char* webFolder,
                                                   const char* outputFolder, const char* jpegFolder,
                                                   const char* settingsFile, const char* commandAddress,
                                                   const char* fileAddress, int threads, int memoryMode) {
  std::lock_guard<std::mutex> lock(g_instanceLock);
  if (s_instance) return s_instance;
  if (mode < 4 || mode > 7 || readerLimit < 2 || readerLimit > 100) return nullptr;
  if (!webFolder || !outputFolder || !jpegFolder || !settingsFile || !commandAddress || !fileAddress) return nullptr;
  s_instance = new NativeServerCore(mode, languageFlag, readerLimit, webFolder, outputFolder, jpegFolder, settingsFile,
                                    commandAddress, fileAddress, threads, memoryMode);
  return s_instance;
}

// The lock is held through the delete, so a CreateInstance at the same moment waits and then
// builds a new core. Without an instance this does nothing.
void NativeServerCore::DestroyInstance() {
  std::lock_guard<std::mutex> lock(g_instanceLock);
  delete s_instance;
  s_instance = nullptr;
}

// The links are built from outputFolder_ and jpegFolder_, not from the arguments, so they get the
// closing slash. Those members must therefore be declared before the links in the class.
NativeServerCore::NativeServerCore(int mode, int languageFlag, int readerLimit, const char* webFolder,
                                   const char* outputFolder, const char* jpegFolder, const char* settingsFile,
                                   const char* commandAddress, const char* fileAddress, int threads, int memoryMode)
    : mode_(mode),
      languageFlag_(languageFlag),
      catalogue_(readerLimit, PanoCatalogue::ModelNames::kCameraApp),
      webFolder_(WithSlash(webFolder)),
      outputFolder_(WithSlash(outputFolder)),
      jpegFolder_(WithSlash(jpegFolder)),
      settingsFile_(settingsFile),
      subDir_(SubDirGuard::MakeSubDir()),
      commandLink_(outputFolder_.c_str(), jpegFolder_.c_str(), commandAddress, false, threads, memoryMode),
      fileLink_(outputFolder_.c_str(), jpegFolder_.c_str(), fileAddress, threads, memoryMode) {
  catalogue_.SetFolder(outputFolder_);
  catalogue_.SetPreviewCleaner([this](const std::string& name) { fileLink_.DelPreviewDir(name); });
  SetStitchQueue(&fileLinkQueue_);
  // Last, so that the runner starts when the catalogue, its preview cleaner and the stitch queue
  // are already connected.
  fileLink_.CreateThread();
}

NativeServerCore::~NativeServerCore() = default;

void NativeServerCore::ReleaseResponse(unsigned char* body) { api::ReleaseResponse(body); }

unsigned char* NativeServerCore::GetOKStr(int* length, int* status, char* contentType) {
  return api::GetOKStr(length, status, contentType);
}

unsigned char* NativeServerCore::GetErrorStr(int* length, int* status, char* contentType, const char* text) {
  return api::GetErrorStr(length, status, contentType, text);
}

// Returns a copy made under the lock, so the caller holds nothing that another thread could
// change.
std::string NativeServerCore::Account() {
  std::lock_guard<std::mutex> lock(accountLock_);
  return account_;
}

// Looks at the form of the path alone and doesn't compare the sub-directory, so true doesn't mean
// that the request will be answered. "/k/abc.jpg" is a tile and "/k/preview_1.jpg" is not. A
// change to the path rules in GetResponse or to the .jpg and .png branches of Route must be made
// here too.
bool NativeServerCore::IsTileRequest(const std::string& p) const {
  // As GetResponse and Route route it: captures and previews are files of
  // the capture folder, not tiles.
  if (p.empty() || p[0] != '/' || p.find('\\') != std::string::npos) return false;
  const size_t second = p.find('/', 1);
  if (second == std::string::npos || second == 1) return false;
  const size_t lastSlash = p.rfind('/');
  const size_t lastDot = p.rfind('.');
  if (lastDot == std::string::npos || lastDot < lastSlash + 2) return false;
  const std::string mainName = p.substr(lastSlash + 1, lastDot - lastSlash - 1);
  const std::string ext = p.substr(lastDot + 1);
  if (ext == "png") return true;
  return ext == "jpg" && !IsTimeCaptureName(mainName) && !StartsWith(mainName, "preview_");
}

// A status other than 200 on entry means the request was already refused: it gets a short body and
// the status stays as it is. For "/k7/local_me.html" the sub-directory is "k7", the main name
// "local_me" and the extension "html". Folders between the first and the last slash are ignored,
// so a main name never holds a slash.
unsigned char* NativeServerCore::GetResponse(int* length, int* status, char* contentType, const char* path,
                                             const std::string& peer, api::FileReply* fileReply) {
  if (*status != 200) {
    api::SetContentType(contentType, "text/html");
    return api::TextBody("Not Implemented", length);
  }
  const std::string p = path ? path : "";
  // A backslash would let a name leave its folder on some systems.
  if (p.empty() || p[0] != '/' || p.find('\\') != std::string::npos)
    return GetErrorStr(length, status, contentType, "ERROR request");
  const size_t second = p.find('/', 1);
  if (second == std::string::npos || second == 1) return GetErrorStr(length, status, contentType, "ERROR request SubDir");
  const size_t lastSlash = p.rfind('/');
  const size_t lastDot = p.rfind('.');
  if (lastDot == std::string::npos || lastDot + 1 == p.size())
    return GetErrorStr(length, status, contentType, "ERROR request ExtName");
  // Catches an empty name as in "/k7/.html", and also a path whose last dot stands in a folder
  // name, as in "/k.7/abc".
  if (lastDot < lastSlash + 2) return GetErrorStr(length, status, contentType, "ERROR request MainName");
  const std::string mainName = p.substr(lastSlash + 1, lastDot - lastSlash - 1);
  const std::string extName = p.substr(lastDot + 1);
  // Must stay ahead of Route, whose handlers delete files and command the camera without asking
  // again. A miss is counted for the peer that sent it.
  if (!SubDirGuard::Matches(subDir_, p.substr(1, second - 1))) {
    guard_.CountMiss(peer, p.substr(1, second - 1));
    return GetErrorStr(length, status, contentType, "INVALID request SubDir");
  }
  return Route(length, status, contentType, mainName, extName, fileReply);
}

// Saving and loading both come through here, so the runner's command line follows the setting
// "stitchsaveori" either way. Null counts as an empty text.
void NativeServerCore::ParseSettingString(const char* text) {
  settings_.Parse(text ? text : "", [this](int index, int value) {
    if (index == SettingsBlock::Index("stitchsaveori")) fileLink_.SetSaveOriMode(value);
  });
}

// The settings travel in the file name: "save_mutemode-1_shutdownmode-2" becomes the lines
// "mutemode:1" and "shutdownmode:2". Names and values therefore can't contain "_" or "-"
// themselves. The values apply in memory before the file is written, so they hold even when the
// write fails.
unsigned char* NativeServerCore::SaveSettings(int* length, int* status, char* contentType, const std::string& mainName) {
  std::string text = mainName.substr(5);
  std::string lines;
  for (char c : text) {
    if (c == '_')
      lines += "\r\n";
    else
      lines += c == '-' ? ':' : c;
  }
  lines += "\r\n";
  ParseSettingString(lines.c_str());
  {
    // Replaced whole, never rewritten in place: a crash or a full disk keeps
    // the old file, and of two saves at once (each under its own thread's
    // temporary name) one stands whole. No lock is held meanwhile.
    ReplacingFile file(settingsFile_, ReplacingFile::ThreadTemporaryPath(settingsFile_),
                       ReplacingFile::Sync::kDurable);
    const bool created = file.Create();
    // The steps stop at the first failure, and file.Error() then tells the cause of that one.
    if (!created || !file.Write(lines.data(), lines.size()) || !file.Commit()) {
      // A name that a folder holds is a file that cannot be opened.
      const bool opened = created && file.Error() != EISDIR;
      std::fprintf(stderr, "Miravo: cannot write the settings file %s%s: %s\n", settingsFile_.c_str(),
                   opened ? " whole" : "", std::strerror(file.Error()));
      return GetErrorStr(length, status, contentType, opened ? "File write error" : "File not found");
    }
  }
  // The camera lock covers the command alone, once the file is written.
  std::lock_guard<std::recursive_mutex> lock(cameraLock_);
  // Built under the camera lock because it reads session_.
  const std::string query = "config?session=" + session_ + "&btnsetting=1&shutdownmode=" +
                            std::to_string(settings_.Get("shutdownmode")) +
                            "&mutemode=" + std::to_string(settings_.Get("mutemode"));
  return CommandAnswer(length, status, contentType, query);
}

unsigned char* NativeServerCore::LoadSettings(int* length, int* status, char* contentType) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(OpenRegularStream(settingsFile_.c_str()), &std::fclose);
  if (!file) return GetErrorStr(length, status, contentType, "File not found");
  // Starting at -1 lets a failed seek and a failed ftell end in the same check below, which also
  // refuses files over 1 MiB (1,048,576 bytes).
  long size = -1;
  if (std::fseek(file.get(), 0, SEEK_END) == 0) size = std::ftell(file.get());
  if (size < 0 || size > (1 << 20) || std::fseek(file.get(), 0, SEEK_SET) != 0)
    return GetErrorStr(length, status, contentType, "File size error");
  std::string text(static_cast<size_t>(size), '\0');
  if (std::fread(&text[0], 1, text.size(), file.get()) != text.size())
    return GetErrorStr(length, status, contentType, "File size error");
  // Loading also puts the values into force; the page gets the file's text unchanged.
  ParseSettingString(text.c_str());
  return api::TextReply(text, "text/html", length, status, contentType);
}

unsigned char* NativeServerCore::NotBuilt(int* length, int* status, char* contentType) {
  return GetErrorStr(length, status, contentType, "Not Implemented");
}

// Hands the page its mode, account, language and the sub-directory that its later requests must
// carry. The account is whatever follows "local_" in the request, and may be empty.
unsigned char* NativeServerCore::StartPage(int* length, int* status, char* contentType, const std::string& mainName,
                                           api::FileReply* fileReply) {
  const std::string attributes =
      api::PageAttribute("torvan_mode", std::to_string(mode_)) + " " + api::PageAttribute("torvan_id", "") + " " +
      api::PageAttribute("torvan_account", mainName.substr(6)) + " " +
      api::PageAttribute("torvan_local", subDir_ + ";" + api::GetNativeIP()) + " " +
      api::PageAttribute("lang", languageFlag_ ? "en" : "ch");
  return api::GetResFile(length, status, contentType, webFolder_, mainName, api::kStartPage, attributes, fileReply);
}

// Extensions are compared exactly, so "JPG" ends at the last error. Within an extension the order
// matters: capture names are tested first, and what is left over goes to the catalogue.
unsigned char* NativeServerCore::Route(int* length, int* status, char* contentType, const std::string& mainName,
                                       const std::string& ext, api::FileReply* fileReply) {
  if (ext == "xml") {
    if (mainName == "root") return catalogue_.GetXmlFile(length, status, contentType, true);
    if (mainName == "update") return catalogue_.GetXmlFile(length, status, contentType, false);
    return GetErrorStr(length, status, contentType, "INVALID request .xml FileName");
  }
  if (ext == "jpg") {
    if (IsTimeCaptureName(mainName)) return GetOriThumb(length, status, contentType, mainName);
    if (mainName.size() >= 8 && StartsWith(mainName, "preview_"))
      return GetPreviewFile(length, status, contentType, mainName, fileReply);
    return catalogue_.GetJpgFile(length, status, contentType, mainName);
  }
  if (ext == "pnt") return catalogue_.GetPntFile(length, status, contentType, mainName);
  if (ext == "png") return catalogue_.GetPngFile(length, status, contentType, mainName);
  if (ext == "x3d") return catalogue_.GetX3dFile(length, status, contentType, mainName);
  if (ext == "html") {
    if (mainName.size() >= 6 && StartsWith(mainName, "local_")) return StartPage(length, status, contentType, mainName, fileReply);
    return GetErrorStr(length, status, contentType, "INVALID request .html FileName");
  }
  if (ext == "js") {
    if (mainName == "bundle") {
      // Loading the script has a side effect: it clears the catalogue's map, so a page that is
      // loaded again starts without the old entries.
      catalogue_.ClearMap();
      return api::GetResFile(length, status, contentType, webFolder_, mainName, api::kScript, "", fileReply);
    }
    return GetErrorStr(length, status, contentType, "INVALID request .js FileName");
  }
  if (ext == "con") {
    if (mainName == "session") return ConnectCamera(length, status, contentType);
    return GetErrorStr(length, status, contentType, "INVALID request .con FileName");
  }
  if (ext == "txt") {
    if (StartsWith(mainName, "get_list")) {
      // Only the camera source needs a session. An existing one is reused, and GetSession is tried
      // just when there is none; a local folder skips both.
      if (cameraSource_.load() && Session().empty() && !GetSession())
        return GetErrorStr(length, status, contentType, "Can not connect camera");
      return GetOriList(length, status, contentType, mainName);
    }
    if (mainName == "pano_list") return catalogue_.GetPanoList(length, status, contentType);
    return GetErrorStr(length, status, contentType, "INVALID request .txt FileName");
  }
  if (ext == "exf") {
    if (IsTimeCaptureName(mainName)) return GetOriExif(length, status, contentType, mainName);
    return catalogue_.GetPanoExif(length, status, contentType, mainName);
  }
  if (ext == "ini") {
    // At least two characters must follow "save_"; "save_x" gets the error below.
    if (mainName.size() > 6 && StartsWith(mainName, "save_")) return SaveSettings(length, status, contentType, mainName);
    if (mainName == "load") return LoadSettings(length, status, contentType);
    return GetErrorStr(length, status, contentType, "INVALID request .ini FileName");
  }
  if (ext == "del") {
    // Accepts capture names of 19 characters joined by one separator each: lengths 19, 39, 59 and
    // so on. The size is tested first because the unsigned subtraction would wrap for a shorter
    // name. Only the first name is checked here; everything else is taken for a panorama.
    if (mainName.size() >= 19 && (mainName.size() - 19) % 20 == 0 && IsTimeCaptureName(mainName.substr(0, 19)))
      return DelOriFile(length, status, contentType, mainName);
    return catalogue_.DelPanoFile(length, status, contentType, mainName);
  }
  if (ext == "pno")
    return api::GetResFile(length, status, contentType, outputFolder_, mainName, api::kPanoramaDownload, "", fileReply);
  // From here the extension is the command. Some handlers don't take the main name, yet the
  // request still needs one, since GetResponse refuses a path without it.
  if (ext == "pwd") return SaveAccount(length, status, contentType, mainName);
  if (ext == "cap") return Capture(length, status, contentType, mainName);
  if (ext == "src") return SetLoadSource(length, status, contentType, mainName);
  if (ext == "sht") return ShutdownCamera(length, status, contentType);
  if (ext == "stp") return StopTimeLapse(length, status, contentType);
  if (ext == "fmt") return FormatUDisk(length, status, contentType);
  if (ext == "inf") return GetInformation(length, status, contentType);
  if (ext == "sti") return Stitch(length, status, contentType, mainName);
  return GetErrorStr(length, status, contentType, "INVALID request ExtName");
}

}  // namespace miravo
