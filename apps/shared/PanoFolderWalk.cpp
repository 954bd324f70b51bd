/*
 * Turns a folder listing into panorama entries: List picks and stamps the candidate names, and
 * ReadPanorama opens one through a reader reused for the whole walk and copies out what an entry
 * holds. The constructor and destructor bracket the walk on the caller's refusal record, which
 * must therefore outlive this object. The stamp List takes travels with the name, and both
 * refusals and entries carry it.
 */
#include "apps/shared/PanoFolderWalk.h"

#include <filesystem>
#include <system_error>

#include "apps/shared/ApiReply.h"
#include "apps/shared/LeftOutFile.h"

PanoFolderWalk::PanoFolderWalk(RefusedFiles& refused) : refused_(refused) { refused_.BeginWalk(); }

PanoFolderWalk::~PanoFolderWalk() { refused_.EndWalk(); }

std::vector<PanoFolderWalk::Name> PanoFolderWalk::List(const std::string& folderWithSlash,
                                                        const std::vector<std::string>& extensions) {
  std::vector<Name> names;
  std::string folder = folderWithSlash;
  if (!folder.empty() && folder.back() == '/') folder.pop_back();
  std::error_code error;
  // A folder that cannot be opened gives an empty result; an error midway ends the loop and keeps
  // the names found so far.
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    Name file;
    file.name = it->path().filename().string();
    if (file.name.size() < 5 || file.name.size() > 254) continue;
    for (const std::string& extension : extensions)
      if (file.name.compare(file.name.size() - extension.size(), extension.size(), extension) == 0)
        file.extension = extension;
    if (file.extension.empty()) continue;
    file.path = folderWithSlash + file.name;
    // Only a regular file is opened: a FIFO would block the walk for good.
    if (!RegularFileStamp(file.path, &file.stamp)) continue;
    names.push_back(std::move(file));
  }
  return names;
}

PanoFileReader& PanoFolderWalk::Reader() {
  if (!reader_) reader_.reset(new PanoFileReader);
  return *reader_;
}

void PanoFolderWalk::Refuse(const Name& file, const std::string& why) {
  ReportLeftOut(file.path, why);
  refused_.Refuse(file.path, file.stamp);
}

std::unique_ptr<TagPanoEntry> PanoFolderWalk::ReadPanorama(const Name& file) {
  // Asked before the open, so a file already refused in this state costs no read.
  if (Refused(file)) return nullptr;
  PanoFileReader& reader = Reader();
  if (const int code = reader.OpenPanoFile(file.path.c_str()); code != 0) {
    // Stays on the disk; read again once it has changed, or by the next
    // walk when only descriptors were short.
    if (!api::OutOfDescriptors(reader.OpenError())) Refuse(file, PanoRefusal(code));
    return nullptr;
  }
  std::unique_ptr<TagPanoEntry> entry(new TagPanoEntry);
  entry->offset = 0;
  entry->length = static_cast<uint32_t>(file.stamp.size);
  entry->modificationTime = file.stamp.seconds;
  entry->flags = 1u;
  entry->identifier = reader.GetPanoID();
  entry->path = file.path;
  entry->stamp = file.stamp;
  // Both stay 0 for a container without a plan chunk, because each open clears the plan header.
  int32_t cx = 0, cy = 0;
  reader.GetPlanCenter(&cx, &cy);
  // Dropping four characters assumes an extension of that length: "hall.pno" gives "hall".
  PanoCatalogue::CreateXMLString(entry->xmlFragment, reader.GetPanoramaFileInfo(),
                                 file.name.substr(0, file.name.size() - 4), reader.IsLidar(), cx, cy);
  // The walk's file is not kept open past its reading.
  reader.Close();
  return entry;
}
