// One walk over a folder of panoramas, as both builds of the local API
// core list theirs: the names it takes (5 to 254 characters, ending in one
// of the extensions asked for, compared case-sensitively), only regular
// files (a FIFO, socket, device or folder under such a name is never
// opened), the files it could not read left out with a line on standard
// error and not read again until they change, and the entry of a ".pno"
// read whole. The walk's reader is made at the first need and ends with the
// walk (so does the file it holds).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/shared/PanoCatalogue.h"
#include "apps/shared/PanoFileReader.h"
#include "apps/shared/RefusedFiles.h"

class PanoFolderWalk {
public:
  // refused: the files earlier walks could not read; the walk forgets those
  // it no longer sees.
  explicit PanoFolderWalk(RefusedFiles& refused);
  ~PanoFolderWalk();
  PanoFolderWalk(const PanoFolderWalk&) = delete;
  PanoFolderWalk& operator=(const PanoFolderWalk&) = delete;

  struct Name {
    std::string path;       // the folder (ending in "/") and the name
    std::string name;
    std::string extension;  // the one of those asked for that it ends in
    FileStamp stamp;
  };
  // Every taken name of folder (ending in "/"), in the order of the listing;
  // none when the folder cannot be listed.
  std::vector<Name> List(const std::string& folder, const std::vector<std::string>& extensions);

  // The entry of a standalone ".pno" (offset 0, flags 1, its XML fragment),
  // or null when it was refused in this state before or cannot be read now
  // (then left out and refused).
  std::unique_ptr<TagPanoEntry> ReadPanorama(const Name& file);

  bool Refused(const Name& file) { return refused_.Refused(file.path, file.stamp); }
  // Leaves the file out with why, until it changes.
  void Refuse(const Name& file, const std::string& why);
  PanoFileReader& Reader();

private:
  RefusedFiles& refused_;
  std::unique_ptr<PanoFileReader> reader_;
};
