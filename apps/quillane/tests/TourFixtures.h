// Small tours for the tour document's tests.
#pragma once

#include <QString>

#include <cstring>
#include <memory>
#include <string>

#include "apps/quillane/TourDocument.h"
#include "stitch/core/Base26.h"

namespace tourtest {

// A panorama as adding its file makes it: identifier text and number, file
// info fields the tour XML shows, base name and path.
inline std::unique_ptr<TagPanoItem> Panorama(const std::string& idText, const QString& path) {
  auto item = std::make_unique<TagPanoItem>();
  std::strncpy(item->fileInfo.pano_id, idText.c_str(), sizeof item->fileInfo.pano_id - 1);
  item->id = DigiFromBase26(idText);
  item->fileInfo.max_zoom_level = 10;
  item->fileInfo.mosaic_pixel_size = 256;
  item->fileInfo.pixel_scale = 0.00613592315154256;
  item->path = path;
  const int slash = path.lastIndexOf('/');
  item->base_name = path.mid(slash + 1, path.size() - slash - 1 - 4);
  return item;
}

// What the members of a tour file give the records read from its XML: the
// panoramas' file info and names from the source document, the plan and
// photo files' paths in the work folder.
inline void AsIfMembersArrived(TourDocument& read, const TourDocument& source, const QString& workDir) {
  for (size_t i = 0; i < read.panoItems().size(); ++i) {
    TagPanoItem* item = read.Panorama(i);
    const int at = source.FindPanorama(item->id);
    if (at >= 0) {
      const TagPanoItem& from = *source.panoItems()[static_cast<size_t>(at)];
      item->fileInfo = from.fileInfo;
      item->base_name = from.base_name;
      item->path = from.path;
    }
    if (!item->plan_src.isEmpty()) item->plan_src = workDir + item->plan_src;
    for (TagLinkPhoto& photo : item->photos)
      if (!photo.src.isEmpty()) photo.src = workDir + photo.src;
  }
}

}  // namespace tourtest
