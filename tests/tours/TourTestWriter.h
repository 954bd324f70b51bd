// Tour files (".roa") for the viewer's tests, laid out by the tour editor's
// own member writer: the magic, then each member's header and data. The
// broken forms a reader must survive are made from a good file: another
// magic, a file cut short, or a last member whose size claims more bytes
// than the file holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct TourTestMember {
  uint16_t type = 0;  // 0xFFE0 XML, 0xFFE1 panorama, 0xFFE2..0xFFE4 other files
  std::string name;
  std::vector<uint8_t> data;
};

struct TourTestOptions {
  uint16_t magic = 0x73C1;
  int64_t cutAt = -1;        // >= 0: the file ends after this many bytes
  uint32_t extraClaim = 0;   // the last member's size field claims this many bytes more
};

std::vector<uint8_t> BuildTourTestFile(const std::vector<TourTestMember>& members,
                                       const TourTestOptions& options = TourTestOptions());
bool WriteTourTestFile(const std::string& path, const std::vector<TourTestMember>& members,
                       const TourTestOptions& options = TourTestOptions());

// A tour XML member naming one panorama: a pano_group with the panorama's
// identifier, its top level (the listing's vocabulary) and a notes element.
TourTestMember TourXmlMember(const std::string& panoId, int maxZoomLevel, const std::string& notes);

// Byte offset of the first data byte of member index i in a file built
// from members (no options).
int64_t TourMemberOffset(const std::vector<TourTestMember>& members, size_t i);

}  // namespace testsupport
