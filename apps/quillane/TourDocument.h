// The tour the editor holds: its panoramas and links in list order, the
// entry panorama, the tour's depth-data flag, how far linking went, and
// whether there are unsaved changes. The document owns its records and
// keeps these rules: no two panoramas share an identifier, every link joins
// two different panoramas, and no two links join the same pair (in either
// order). Panoramas added one by one also share one depth-data flag.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "apps/quillane/TourRecords.h"

class TourDocument {
public:
  const std::vector<std::unique_ptr<TagPanoItem>>& panoItems() const { return panoItems_; }
  const std::vector<std::unique_ptr<TagPanoLink>>& panoLinks() const { return panoLinks_; }
  // The records for editing their fields (not the identifiers).
  TagPanoItem* Panorama(size_t index) { return panoItems_[index].get(); }
  TagPanoLink* Link(size_t index) { return panoLinks_[index].get(); }

  // Adds a panorama as the editor adds a file: the first one of an empty
  // list fixes lidarMode; refused (false) when its identifier is already in
  // the tour or its depth-data flag differs from lidarMode.
  bool AddPanorama(std::unique_ptr<TagPanoItem> item);
  // Appends a panorama read from a tour file: refused only when its
  // identifier is already in the tour; lidarMode is left alone.
  bool AppendStoredPanorama(std::unique_ptr<TagPanoItem> item);
  // Refused when the link joins a panorama to itself or a pair that is
  // already linked, in either order.
  bool AddLink(std::unique_ptr<TagPanoLink> link);

  // Deletes the record at index (its hot spots with it); links are left
  // for the caller to remove.
  void RemovePanorama(size_t index);
  void RemoveLink(size_t index);

  // The index of the first panorama with that identifier, or -1.
  int FindPanorama(uint64_t id) const;
  bool HasLink(uint64_t idA, uint64_t idB) const;

  // Back to the empty tour: no records, lidarMode false, linkStage 0,
  // hasChanged false, entryIndex 0.
  void Clear();

  int32_t entryIndex = 0;
  bool lidarMode = false;
  int32_t linkStage = 0;  // 0 none, 1 linked automatically, 2 navigation map built
  bool hasChanged = false;

private:
  std::vector<std::unique_ptr<TagPanoItem>> panoItems_;
  std::vector<std::unique_ptr<TagPanoLink>> panoLinks_;
};
