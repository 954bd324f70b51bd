/*
 * Builds the tour description as text in memory and appends it to a file named after the group
 * identifier. WriteTourXmlFile makes the identifier first, passes it to TourXmlText so that the
 * file name and the group_id attribute agree, and then writes the result in one go. The text holds
 * an entry point at the first node, then the nodes in manager order, then the links.
 */
#include "libs/tessaro/TourXml.h"

#include <cstdio>

#include "libs/tessaro/TessaroManager.h"

namespace tessaro {

namespace {

// The leading space lets attributes follow a tag name or one another directly.
std::string Attr(const char* name, const std::string& value) { return std::string(" ") + name + "=\"" + value + "\""; }
std::string Attr(const char* name, double value) { return Attr(name, FormatDouble(value)); }
std::string AttrInt(const char* name, int value) { return Attr(name, FormatInt(value)); }

}  // namespace

std::string TourGroupId(const TessaroManager& manager, SecondsClock clock) {
  uint64_t t = 0;
  if (manager.NodeCount() > 0) {
    const TagRawImageInfo& h = manager.Node(0).Reader().header;
    // A mixed-radix count with 31-day months and a two-digit year, not a Unix time: year 2024,
    // month 3, day 5 give (24 * 12 + 3) * 31 + 5 = 9026 days. Ordinary dates stay below 2^32, so
    // the shift by 32 loses nothing.
    const int64_t seconds =
        (((((int64_t{h.shootDateYear} % 100) * 12 + h.shootDateMon) * 31 + h.shootDateDay) * 24 + h.shootTimeHour) *
             60 +
         h.shootTimeMin) *
            60 +
        h.shootTimeSec;
    t = static_cast<uint64_t>(seconds);
  }
  // The mask keeps the clock part from carrying into the time half.
  const uint64_t mixed = MixTimeValue(clock) & 0xFFFFFFFFu;
  return MakeBase26Id((t << 32) + mixed);
}

std::string TourXmlText(const TessaroManager& manager, const std::string& groupId) {
  if (manager.NodeCount() < 2) return {};
  std::string x = "<?xml version=\"1.0\"?>\n";
  x += "\t<pano_group" + Attr("group_id", groupId) + ">\n";
  x += "\t\t<entry_point" + Attr("pano_id", manager.Node(0).Name()) + Attr("direction", std::string("0")) +
       Attr("elevation", std::string("1.57079632675")) + Attr("view_angle", std::string("1.5707963267949")) + "/>\n";
  x += "\t\t<panorama_list>\n";
  for (size_t i = 0; i < manager.NodeCount(); ++i) {
    const PanoNode& n = manager.Node(i);
    const TagPanoramaFileInfo& f = n.Reader().fileInfo;
    x += "\t\t\t<panorama" + Attr("pano_id", n.Name()) + ">\n";
    x += "\t\t\t\t<image_attributes" + AttrInt("max_zoom_level", f.max_zoom_level) +
         AttrInt("mosaic_pixel_size", f.mosaic_pixel_size) + Attr("pixel_scale", f.pixel_scale) +
         Attr("output_min_x", f.output_min_x) + Attr("output_min_y", f.output_min_y) +
         Attr("output_max_x", f.output_max_x) + Attr("output_max_y", f.output_max_y) +
         AttrInt("lidar", n.Lidar() ? 1 : 0) + "/>\n";
    x += "\t\t\t\t<location" + Attr("position_x", n.position_x) + Attr("position_y", n.position_y) +
         Attr("vertex_x", n.vertex_x) + Attr("vertex_y", n.vertex_y) + Attr("direction", n.direction) +
         Attr("plan_center_x", static_cast<double>(n.PlanBlock()[0])) +
         Attr("plan_center_y", static_cast<double>(n.PlanBlock()[1])) + Attr("plan_src", std::string()) + "/>\n";
    x += "\t\t\t</panorama>\n";
  }
  x += "\t\t</panorama_list>\n";
  x += "\t\t<pano_link_list>\n";
  for (size_t i = 0; i < manager.NodeCount(); ++i)
    for (const NodeLinkEntry& e : manager.Node(i).links) {
      // Only side-0 entries are written, so a link listed at both of its nodes appears once.
      if (e.side != 0 || !e.match) continue;
      const PanoLinkParams& p = e.match->params;
      x += "\t\t\t<pano_link" + Attr("pano_id_0", e.match->NodeA()->Name()) +
           Attr("pano_id_1", e.match->NodeB()->Name()) + Attr("rot_0", p.rot_0.angle) + Attr("rot_1", p.rot_1.angle) +
           Attr("tilt_x0", p.tilt_x0.angle) + Attr("tilt_x1", p.tilt_x1.angle) + Attr("tilt_y0", p.tilt_y0.angle) +
           Attr("icon_y0", p.icon_y0) + Attr("icon_y1", p.icon_y1) + Attr("spacing", p.spacing) +
           AttrInt("mode", p.mode) + "/>\n";
    }
  x += "\t\t</pano_link_list>\n";
  x += "\t</pano_group>\n";
  return x;
}

void WriteTourXmlFile(const TessaroManager& manager, SecondsClock clock) {
  // Tested before the file is opened, since append mode would create an empty file.
  if (manager.NodeCount() < 2) return;
  const std::string id = TourGroupId(manager, clock);
  const std::string text = TourXmlText(manager, id);
  // The folder and name are joined directly, so work_folder must already end in a separator.
  FILE* f = std::fopen((manager.Settings().work_folder + id + ".xml").c_str(), "a");
  if (!f) return;
  std::fprintf(f, "%s", text.c_str());
  std::fclose(f);
}

void TessaroManager::WriteTourXml() { WriteTourXmlFile(*this, SystemSeconds); }

}  // namespace tessaro
