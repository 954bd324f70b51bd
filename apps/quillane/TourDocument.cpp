/*
 * Keeps the tour's panoramas and links free of duplicates by checking each record before taking it
 * in. The add methods take ownership by value, so a refused record is destroyed, and a raw pointer
 * to it must not be used afterwards.
 */
#include "apps/quillane/TourDocument.h"

bool TourDocument::AddPanorama(std::unique_ptr<TagPanoItem> item) {
  if (!item || FindPanorama(item->id) >= 0) return false;
  if (panoItems_.empty())
    lidarMode = item->lidar;
  else if (item->lidar != lidarMode)
    return false;
  panoItems_.push_back(std::move(item));
  return true;
}

bool TourDocument::AppendStoredPanorama(std::unique_ptr<TagPanoItem> item) {
  if (!item || FindPanorama(item->id) >= 0) return false;
  panoItems_.push_back(std::move(item));
  return true;
}

bool TourDocument::AddLink(std::unique_ptr<TagPanoLink> link) {
  if (!link || link->id0 == link->id1 || HasLink(link->id0, link->id1)) return false;
  panoLinks_.push_back(std::move(link));
  return true;
}

// Later panoramas move down by one and entryIndex is not adjusted, so a caller removing several
// goes from the back and then sets the entry again.
void TourDocument::RemovePanorama(size_t index) { panoItems_.erase(panoItems_.begin() + static_cast<long>(index)); }

void TourDocument::RemoveLink(size_t index) { panoLinks_.erase(panoLinks_.begin() + static_cast<long>(index)); }

int TourDocument::FindPanorama(uint64_t id) const {
  for (size_t i = 0; i < panoItems_.size(); ++i)
    if (panoItems_[i]->id == id) return static_cast<int>(i);
  return -1;
}

bool TourDocument::HasLink(uint64_t idA, uint64_t idB) const {
  for (const auto& link : panoLinks_)
    if ((link->id0 == idA && link->id1 == idB) || (link->id0 == idB && link->id1 == idA)) return true;
  return false;
}

// Destroys the records, so pointers obtained from Panorama or Link end here.
void TourDocument::Clear() {
  panoLinks_.clear();
  panoItems_.clear();
  entryIndex = 0;
  lidarMode = false;
  linkStage = 0;
  hasChanged = false;
}
