// The tour file (".roa"): the u16 magic 0x73C1, then members up to the end
// of the file, each a 262-byte header (u16 type, 256-byte name field, u32
// data size; little-endian, no padding) followed directly by the member's
// data, a whole file stored unchanged. The capture container shares the
// magic: the members' structure tells the two apart.
#pragma once

#include <cstdint>

constexpr uint16_t kRoaMagic = 0x73C1;
constexpr int kRoaMagicBytes = 2;
constexpr int kRoaNameBytes = 256;
constexpr int kRoaHeaderBytes = 2 + kRoaNameBytes + 4;
// Member sizes from here on are not used.
constexpr uint32_t kRoaSizeLimit = 0x80000000u;

enum RoaMemberType : uint16_t {
  kRoaTourXml = 0xFFE0,     // "pano_group.xml", the tour XML in UTF-8
  kRoaPanorama = 0xFFE1,    // a whole .pno
  kRoaLinkModel = 0xFFE2,   // lower id "_" higher id "_0.dat" / "_1.dat"
  kRoaPhoto = 0xFFE3,       // a photo hot spot's picture
  kRoaPlan = 0xFFE4,        // a plan image (.png) or compressed point cloud (.cld)
};

constexpr const char* kRoaTourXmlName = "pano_group.xml";
