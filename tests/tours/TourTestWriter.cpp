/*
 * Builds small tour files in memory and can save them to disk. Members pass through the editor's
 * writer into a Qt buffer, and the requested damage is then patched into a copy of the bytes. The
 * offset function repeats the same layout arithmetic, so it must change along with the format's
 * header.
 */
#include "tests/tours/TourTestWriter.h"

#include <QBuffer>
#include <QByteArray>
#include <QString>

#include <fstream>

#include "apps/quillane/RoaFormat.h"
#include "apps/quillane/RoaMemberWriter.h"

namespace testsupport {

// The cut comes last, so it can also remove bytes patched before it.
std::vector<uint8_t> BuildTourTestFile(const std::vector<TourTestMember>& members, const TourTestOptions& options) {
  QByteArray bytes;
  QBuffer out(&bytes);
  out.open(QIODevice::WriteOnly);
  WriteRoaMagic(out);
  int64_t lastSizeField = -1;
  for (const TourTestMember& m : members) {
    // Taken before the member is written: its size field follows two bytes and the fixed-width
    // name.
    lastSizeField = out.pos() + 2 + kRoaNameBytes;
    const QByteArray data(reinterpret_cast<const char*>(m.data.data()), static_cast<int>(m.data.size()));
    WriteRoaMember(out, m.type, QString::fromStdString(m.name), data);
  }
  out.close();
  std::vector<uint8_t> file(bytes.begin(), bytes.end());
  // Low byte first: 0x73C1 is stored as C1 73.
  file[0] = static_cast<uint8_t>(options.magic & 0xFF);
  file[1] = static_cast<uint8_t>(options.magic >> 8);
  if (options.extraClaim != 0 && lastSizeField >= 0) {
    // With 100 data bytes and an extra claim of 50, the field becomes 150, stored as 96 00 00 00.
    const uint32_t claimed = static_cast<uint32_t>(members.back().data.size()) + options.extraClaim;
    for (int i = 0; i < 4; ++i) file[static_cast<size_t>(lastSizeField) + i] = static_cast<uint8_t>(claimed >> (8 * i));
  }
  if (options.cutAt >= 0 && static_cast<size_t>(options.cutAt) < file.size()) file.resize(static_cast<size_t>(options.cutAt));
  return file;
}

bool WriteTourTestFile(const std::string& path, const std::vector<TourTestMember>& members,
                       const TourTestOptions& options) {
  const std::vector<uint8_t> bytes = BuildTourTestFile(members, options);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open makes the write do nothing, and the result is false.
  return static_cast<bool>(out);
}

// The notes go in unescaped, so they may carry markup.
TourTestMember TourXmlMember(const std::string& panoId, int maxZoomLevel, const std::string& notes) {
  const std::string xml =
      "\t<pano_group group_id=\"" + panoId + "\">\r\n\t\t<entry_point pano_id=\"" + panoId +
      "\" direction=\"0\" elevation=\"1.5707963267949\" view_angle=\"1.5707963267949\"/>\r\n\t\t<panorama_list>\r\n"
      "\t\t\t<panorama pano_id=\"" + panoId + "\" base_name=\"b\">\r\n\t\t\t\t<image_attributes max_zoom_level=\"" +
      std::to_string(maxZoomLevel) + "\" mosaic_pixel_size=\"256\" lidar=\"0\"/>\r\n\t\t\t\t<notes>" + notes +
      "</notes>\r\n\t\t\t</panorama>\r\n\t\t</panorama_list>\r\n\t\t<pano_link_list>\r\n\t\t</pano_link_list>\r\n"
      "\t</pano_group>\r\n";
  return {kRoaTourXml, kRoaTourXmlName, std::vector<uint8_t>(xml.begin(), xml.end())};
}

// Counts i + 1 headers but only the data of the members before i.
int64_t TourMemberOffset(const std::vector<TourTestMember>& members, size_t i) {
  int64_t at = kRoaMagicBytes;
  for (size_t k = 0; k < i; ++k) at += kRoaHeaderBytes + static_cast<int64_t>(members[k].data.size());
  return at + kRoaHeaderBytes;
}

}  // namespace testsupport
