/*
 * Checks the Exif and XMP blocks that the panorama metadata code writes, comparing raw bytes at
 * fixed positions. The Exif cases each start from a fresh test header, change it, build a block
 * through MakeExif and read it back with the little-endian helpers, both at absolute positions and
 * by following directory entries. Separate tests cover the smallest accepted capacity and the XMP
 * packet, whose recorded offsets are compared with those of a freshly built template.
 */
#include "stitch/output/PanoMetadata.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/PanoTestPyramid.h"

namespace {

using panotest::TestHeader;

// Assembles the value byte by byte, so neither host byte order nor alignment matters. The top byte
// is widened to unsigned first because a value of 0x80 or more shifted by 24 does not fit a signed
// int.
uint32_t U32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

struct Exif {
  int size = 0;
  // The 0xEE filler makes untouched bytes recognisable, so a write past the returned size shows
  // up.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(kPanoMetadataBufferBytes, 0xEE);
  const uint8_t* at(int i) const { return bytes.data() + i; }
  // The explicit length keeps embedded NULs, which lets the checks include a string's terminator.
  std::string Text(int i, int n) const { return std::string(reinterpret_cast<const char*>(at(i)), n); }
  // The value word of the IFD entry with this tag (TIFF offsets from byte 10).
  const uint8_t* Entry(int ifdAt, uint16_t tag) const {
    // ifdAt counts from the TIFF header, which follows the 2-byte marker, 2-byte length and 6-byte
    // Exif signature, hence the 10. A directory is a 2-byte count followed by 12-byte entries
    // whose value word sits at offset 8. With ifdAt 8 the count is at byte 18 and the first entry
    // at byte 20.
    const uint8_t* ifd = at(10 + ifdAt);
    for (int i = 0; i < U16(ifd); ++i)
      if (U16(ifd + 2 + 12 * i) == tag) return ifd + 2 + 12 * i + 8;
    // Null means that no entry of this directory has the tag.
    return nullptr;
  }
};

Exif MakeExif(const TagRawImageInfo& h, unsigned index = 1, int width = 11585, int height = 3858) {
  Exif e;
  e.size = CreatePanoExifData(e.bytes.data(), kPanoMetadataBufferBytes, h, index, width, height);
  return e;
}

// The cases of the block as a table: what it is given, what must hold.
TEST(PanoExif, Cases) {
  // set changes the header or the record index before the block is built; check then sees only the
  // finished block.
  struct Case {
    const char* name;
    std::function<void(TagRawImageInfo&, unsigned&)> set;
    std::function<void(const Exif&)> check;
  };
  auto exposure = [](int lines, int rows) {
    // Captures by copy, since the lambda runs long after the helper's parameters are gone.
    return [=](TagRawImageInfo& h, unsigned&) { SetExposure(h, 1, OriExposure{lines, 0, rows, 16}); };
  };
  auto time = [](uint32_t num, uint32_t den) {
    return [=](const Exif& e) {
      // A wrong size ends only this check, because ASSERT returns from the lambda; the loop goes
      // on with the next case.
      ASSERT_EQ(e.size, kExifBytesPlain);
      EXPECT_EQ(U32(e.at(exif_plain::kExposureTime)), num);
      EXPECT_EQ(U32(e.at(exif_plain::kExposureTime + 4)), den);
    };
  };
  auto iso = [](int gain, uint32_t expected) {
    // The expected speed is gain x 100 / 16, limited to 0 through 65535: 16 gives 100, while
    // 1,000,000 would give 6,250,000 and is capped. These cases share one name, so the gain is
    // printed on failure.
    return Case{"iso", [=](TagRawImageInfo& h, unsigned&) { SetExposure(h, 1, OriExposure{2400, 0, 1000, gain}); },
                [=](const Exif& e) { EXPECT_EQ(U32(e.at(exif_plain::kIsoSpeed)), expected) << gain; }};
  };
  const Case cases[] = {
      {"plain block, values at the utilities' positions", [](TagRawImageInfo&, unsigned&) {},
       [](const Exif& e) {
         ASSERT_EQ(e.size, kExifBytesPlain);
         EXPECT_EQ(e.bytes[kExifBytesPlain], 0xEE);  // nothing written behind the block
         // The segment length is big-endian, unlike the values inside the block. 0x02EB is 747 and
         // counts its own two bytes but not the marker.
         EXPECT_EQ(e.Text(0, 4), std::string("\xFF\xE1\x02\xEB", 4));
         EXPECT_EQ(e.Text(313, 20), std::string("2024:05:17 10:20:30\0", 20));
         EXPECT_EQ(e.Text(651, 19), "2024:05:17 10:20:30");
         EXPECT_EQ(e.Text(671, 19), "2024:05:17 10:20:30");
         EXPECT_EQ(U32(e.at(635)), 2000u);  // 2,400 x 1,000 / 1,200
         EXPECT_EQ(U32(e.at(639)), 100000u);
         EXPECT_EQ(U32(e.at(399)), 2u);
         EXPECT_EQ(U32(e.at(411)), 200u);
         EXPECT_EQ(static_cast<int32_t>(U32(e.at(691))), -2);
         EXPECT_EQ(U32(e.at(695)), 3u);
         EXPECT_EQ(U32(e.at(555)), 11585u);
         EXPECT_EQ(U32(e.at(567)), 3858u);
         EXPECT_EQ(e.Text(267, 11), std::string("Torvan Oxa\0", 11));
         // The entries point at the patched values.
         EXPECT_EQ(U32(e.Entry(355, 0x829A)), 625u);
         EXPECT_EQ(U32(e.Entry(355, 0x9003)), 641u);
         EXPECT_EQ(U32(e.Entry(8, 0x0132)), 303u);
         EXPECT_EQ(U32(e.Entry(8, 0x8769)), 355u);
         EXPECT_EQ(U32(e.Entry(355, 0xA005)), 707u);
         // A single 32-bit number fits in the entry itself, so this is the width and not an
         // offset.
         EXPECT_EQ(U32(e.Entry(355, 0xA002)), 11585u);
       }},
      {"device 10: Velt", [](TagRawImageInfo& h, unsigned&) { h.deviceId = 10; },
       [](const Exif& e) { EXPECT_EQ(e.Text(267, 11), std::string("TorvanVelt\0", 11)); }},
      {"device 9: Oxa", [](TagRawImageInfo& h, unsigned&) { h.deviceId = 9; },
       [](const Exif& e) { EXPECT_EQ(e.Text(267, 11), std::string("Torvan Oxa\0", 11)); }},
      {"longitude 0: no GPS", [](TagRawImageInfo& h, unsigned&) { h.latitude = 5; },
       [](const Exif& e) { EXPECT_EQ(e.size, kExifBytesPlain); }},
      {"latitude 0: no GPS", [](TagRawImageInfo& h, unsigned&) { h.longitude = 5; },
       [](const Exif& e) { EXPECT_EQ(e.size, kExifBytesPlain); }},
      {"index 7 reads record 5",
       [](TagRawImageInfo& h, unsigned& i) {
         // Only record 5 is given gain 48, so a speed of 300 shows that the out-of-range index was
         // limited to the last record used here.
         SetExposure(h, 5, OriExposure{1, 0, 1200 * 50, 48});
         i = 7;
       },
       [](const Exif& e) { EXPECT_EQ(U32(e.at(exif_plain::kIsoSpeed)), 300u); }},
      {"index -1 reads record 5",
       [](TagRawImageInfo& h, unsigned& i) {
         SetExposure(h, 5, OriExposure{1, 0, 1200 * 50, 48});
         // As an unsigned value this is the largest index, so it must end at record 5 too and not
         // at the first record.
         i = static_cast<unsigned>(-1);
       },
       [](const Exif& e) { EXPECT_EQ(U32(e.at(exif_plain::kIsoSpeed)), 300u); }},
      {"index 4 reads record 4",
       [](TagRawImageInfo& h, unsigned& i) {
         SetExposure(h, 4, OriExposure{1, 0, 1200 * 50, 64});
         i = 4;
       },
       [](const Exif& e) { EXPECT_EQ(U32(e.at(exif_plain::kIsoSpeed)), 400u); }},
      {"1,201,199: 1/100 s", exposure(1201199, 1), time(1, 100)},
      {"1,201,200: 1001/100000 s", exposure(1201200, 1), time(1001, 100000)},
      {"1,200: 1/100000 s", exposure(1200, 1), time(1, 100000)},
      {"1,199: 0/1", exposure(1199, 1), time(0, 1)},
      {"negative: 0/1", exposure(-5000000, 1), time(0, 1)},
      {"product past 32 bits", exposure(2000000000, 2000), time(3333333333u, 100000)},
      iso(16, 100), iso(1000000, 65535), iso(-16, 0),
      {"auto ISO: program 6", [](TagRawImageInfo& h, unsigned&) { h.isoMode = 0; },
       [](const Exif& e) { EXPECT_EQ(U32(e.at(exif_plain::kExposureProgram)), 6u); }},
      {"GPS block at -22.5 degrees",
       [](TagRawImageInfo& h, unsigned&) {
         // Coordinates are in units of 1e-7 degree: -225000000 is 22 degrees 30 minutes south. The
         // sign goes into the reference letter and the stored numbers stay positive.
         h.latitude = -225000000;
         h.longitude = 1213456789;
       },
       [](const Exif& e) {
         ASSERT_EQ(e.size, kExifBytesGps);
         EXPECT_EQ(e.Text(0, 4), std::string("\xFF\xE1\x04\x9E", 4));
         EXPECT_EQ(e.Text(exif_gps::kLatitudeRef, 2), std::string("S\0", 2));
         EXPECT_EQ(e.Text(exif_gps::kLongitudeRef, 2), std::string("E\0", 2));
         // Numerator and denominator pairs for degrees, minutes and seconds. 121.3456789 degrees
         // leaves 20.740734 minutes, and .740734 minute is 44.44404 seconds, stored as 444440 /
         // 10000 with the rest cut off.
         const uint32_t lat[6] = {22, 1, 30, 1, 0, 10000}, lon[6] = {121, 1, 20, 1, 444440, 10000};
         for (int i = 0; i < 6; ++i) {
           EXPECT_EQ(U32(e.at(exif_gps::kLatitude + 4 * i)), lat[i]) << i;
           EXPECT_EQ(U32(e.at(exif_gps::kLongitude + 4 * i)), lon[i]) << i;
         }
         // Hour, minute and second are rationals of 8 bytes each, so the numerators lie 8 apart.
         EXPECT_EQ(U32(e.at(exif_gps::kTimeStamp)), 10u);
         EXPECT_EQ(U32(e.at(exif_gps::kTimeStamp + 8)), 20u);
         EXPECT_EQ(U32(e.at(exif_gps::kTimeStamp + 16)), 30u);
         EXPECT_EQ(e.Text(exif_gps::kDateStamp, 11), std::string("2024:05:17\0", 11));
         EXPECT_EQ(e.Text(exif_gps::kDateTimeOriginal, 19), "2024:05:17 10:20:30");
         EXPECT_EQ(U32(e.at(exif_gps::kIsoSpeed)), 200u);
         EXPECT_EQ(U32(e.at(exif_gps::kPixelXDimension)), 11585u);
         EXPECT_EQ(e.Text(279, 7), std::string("Torvan\0", 7));
         EXPECT_EQ(U32(e.Entry(8, 0x8825)), 713u);
         EXPECT_EQ(U32(e.Entry(713, 0x0002)), 863u);
         // The Exif directory starts at 363 in this layout, not at 355 as in the plain one.
         EXPECT_EQ(U32(e.Entry(363, 0xA005)), 1026u);
       }},
      {"GPS at the int limits", [](TagRawImageInfo& h, unsigned&) {
         // INT_MIN has no positive counterpart in int, so the magnitude has to be formed without
         // negating it as an int.
         h.latitude = INT_MIN;
         h.longitude = INT_MAX;
       },
       [](const Exif& e) {
         ASSERT_EQ(e.size, kExifBytesGps);
         EXPECT_EQ(e.Text(exif_gps::kLatitudeRef, 1), "S");
         EXPECT_EQ(U32(e.at(exif_gps::kLatitude)), 214u);
         EXPECT_EQ(U32(e.at(exif_gps::kLatitude + 8)), 44u);  // 0.7483648 degree = 44.9 minutes
         EXPECT_EQ(U32(e.at(exif_gps::kLongitude)), 214u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh header and index for each case keep one case's changes out of the next.
    TagRawImageInfo h = TestHeader();
    unsigned index = 1;
    c.set(h, index);
    c.check(MakeExif(h, index));
  }
}

TEST(PanoExif, CapacityIsChecked) {
  TagRawImageInfo h = TestHeader();
  std::vector<uint8_t> out(kExifBytesGps, 0xEE);
  EXPECT_EQ(CreatePanoExifData(out.data(), kExifBytesPlain - 1, h, 1, 1, 1), -1);
  EXPECT_EQ(CreatePanoExifData(out.data(), kExifBytesPlain, h, 1, 1, 1), kExifBytesPlain);
  // Both coordinates must be nonzero to select the larger GPS block.
  h.latitude = h.longitude = 1;
  EXPECT_EQ(CreatePanoExifData(out.data(), kExifBytesGps - 1, h, 1, 1, 1), -1);
  // The plain block written before ends just short of this byte, so the filler shows that the
  // refused GPS call did not write here.
  EXPECT_EQ(out[kExifBytesPlain], 0xEE);
  EXPECT_EQ(CreatePanoExifData(out.data(), kExifBytesGps, h, 1, 1, 1), kExifBytesGps);
}

// Element names opened and closed in order: a small well-formedness check
// for the packet's flat structure (no markup inside attribute values).
bool BalancedElements(const std::string& text) {
  // Stack of elements still open. For <a><b/></a>, a is pushed, b/ is skipped and /a pops a,
  // leaving the stack empty.
  std::vector<std::string> open;
  for (size_t at = text.find('<'); at != std::string::npos; at = text.find('<', at + 1)) {
    const size_t end = text.find('>', at);
    if (end == std::string::npos) return false;
    const std::string tag = text.substr(at + 1, end - at - 1);
    if (tag.empty() || tag[0] == '?') continue;  // processing instruction
    if (tag.back() == '/') continue;             // empty element
    const bool closing = tag[0] == '/';
    const size_t start = closing ? 1 : 0;
    // Without a space the count is huge and substr stops at the end of the tag, so names without
    // attributes work as well.
    const std::string name = tag.substr(start, tag.find(' ', start) - start);
    if (!closing) {
      open.push_back(name);
    } else {
      if (open.empty() || open.back() != name) return false;
      open.pop_back();
    }
  }
  return open.empty();
}

// Every character of text is one of the given ones.
bool AllOf(const std::string& text, const char* chars) { return text.find_first_not_of(chars) == std::string::npos; }

TEST(PanoXmp, PacketLayoutAndIds) {
  TagRawImageInfo h = TestHeader();
  std::vector<uint8_t> a(kPanoMetadataBufferBytes), b(kPanoMetadataBufferBytes);
  ASSERT_EQ(CreatePanoXmpData(a.data(), kXmpBytes - 1, h), -1);
  ASSERT_EQ(CreatePanoXmpData(a.data(), kPanoMetadataBufferBytes, h), kXmpBytes);
  // Same header as the first packet, so ids that differ later cannot come from the header alone.
  ASSERT_EQ(CreatePanoXmpData(b.data(), kPanoMetadataBufferBytes, h), kXmpBytes);
  const std::string s(reinterpret_cast<const char*>(a.data()), kXmpBytes);
  // The 33 bytes are marker, length and the NUL-terminated namespace name; the packet text starts
  // after them.
  EXPECT_EQ(s.substr(0, 33), std::string("\xFF\xE1\x0E\x67http://ns.adobe.com/xap/1.0/\0", 33));
  EXPECT_EQ(s.substr(kXmpBytes - 19), "<?xpacket end=\"w\"?>");

  // The fixed xmp positions hold only for a 13-character host, because the host text precedes some
  // of the values.
  ASSERT_EQ(std::strlen(MakerWebHost()), 13u);
  const XmpTemplate t = BuildXmpTemplate(MakerWebHost());
  EXPECT_EQ(t.documentId, xmp::kDocumentId);
  EXPECT_EQ(t.instanceId, xmp::kInstanceId);
  EXPECT_EQ(t.originalDocumentId, xmp::kOriginalDocumentId);
  EXPECT_EQ(t.createDate, xmp::kCreateDate);
  EXPECT_EQ(t.modifyDate, xmp::kModifyDate);
  EXPECT_EQ(t.metadataDate, xmp::kMetadataDate);
  EXPECT_EQ(t.eventInstanceId, xmp::kEventInstanceId);
  EXPECT_EQ(t.eventWhen, xmp::kEventWhen);

  const std::string date = "2024-05-17T10:20:30+08:00";
  for (int at : {xmp::kCreateDate, xmp::kModifyDate, xmp::kMetadataDate, xmp::kEventWhen})
    EXPECT_EQ(s.substr(at, 26), date + "\"") << at;
  const std::string doc = s.substr(xmp::kDocumentId, 32), iid = s.substr(xmp::kInstanceId, 44);
  EXPECT_TRUE(AllOf(doc, "0123456789ABCDEF"));
  EXPECT_EQ(iid.substr(0, 8), "xmp.iid:");
  // The 8-character prefix shifts the usual dash positions 8, 13, 18 and 23 of the 36-character
  // id.
  for (size_t dash : {16u, 21u, 26u, 31u}) EXPECT_EQ(iid[dash], '-') << dash;
  std::string digits = iid.substr(8);
  digits.erase(std::remove(digits.begin(), digits.end(), '-'), digits.end());
  // The count is needed as well, since AllOf also accepts an empty string.
  EXPECT_EQ(digits.size(), 32u);
  EXPECT_TRUE(AllOf(digits, "0123456789abcdef"));
  EXPECT_EQ(s.substr(xmp::kOriginalDocumentId, 32), doc);
  EXPECT_EQ(s.substr(xmp::kEventInstanceId, 44), iid);
  EXPECT_NE(s.find("GPano:StitchingSoftware=\"Torvan Kestrio (maker.example)\""), std::string::npos);
  EXPECT_NE(s.find("stEvt:softwareAgent=\"Torvan Kestrio 1.0(maker.example)\""), std::string::npos);
  EXPECT_NE(s.find("GPano:FullPanoWidthPixels=\"16384\""), std::string::npos);

  // Two packets of the same second carry different ids.
  const std::string s2(reinterpret_cast<const char*>(b.data()), kXmpBytes);
  EXPECT_NE(s2.substr(xmp::kDocumentId, 32), doc);
  EXPECT_NE(s2.substr(xmp::kInstanceId, 44), iid);

  const std::string packet = s.substr(33);
  EXPECT_TRUE(BalancedElements(packet));
  EXPECT_EQ(std::count(packet.begin(), packet.end(), '"') % 2, 0);

  // Another host length moves the values and keeps the size.
  const XmpTemplate longer = BuildXmpTemplate("pano.maker.example.org");
  EXPECT_EQ(longer.bytes.size(), static_cast<size_t>(kXmpBytes));
  // The new host has 22 characters, 9 more than 13, so one copy of it lies before the document id.
  EXPECT_EQ(longer.documentId, xmp::kDocumentId + 9);
}

}  // namespace
