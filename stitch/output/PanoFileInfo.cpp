/*
 * Fills the file info record from the rendered pyramid and the job's context. The record is zeroed
 * first, so its texts end in a zero and unused levels stay 0. The identifier comes from
 * PanoIdValue, which joins a hash of the current time with the capture's shoot time.
 */
#include "stitch/output/PanoFileInfo.h"

#include <algorithm>
#include <cstring>

#include "stitch/core/StitchContext.h"
#include "stitch/core/TrigTables.h"
#include "stitch/output/PanoPyramid.h"

uint64_t PanoIdValue(const TagRawImageInfo& h, std::time_t now) {
  const uint32_t low = static_cast<uint32_t>(Ranhash(Ranhash(static_cast<uint64_t>(now))));
  // A mixed-radix count of seconds that keeps only the last two digits of the year. The latest
  // valid date, in a year ending in 99, gives about 3.22 billion, which still fits in 32 bits.
  uint32_t high = static_cast<uint32_t>(h.shootDateYear) % 100u;
  high = high * 12u + static_cast<uint32_t>(h.shootDateMon);
  high = high * 31u + static_cast<uint32_t>(h.shootDateDay);
  high = high * 24u + static_cast<uint32_t>(h.shootTimeHour);
  high = high * 60u + static_cast<uint32_t>(h.shootTimeMin);
  high = high * 60u + static_cast<uint32_t>(h.shootTimeSec);
  return (static_cast<uint64_t>(high) << 32) | low;
}

void BuildPanoramaFileInfo(const PanoPyramid& pyramid, TagPanoramaFileInfo& info) {
  std::memset(&info, 0, sizeof info);
  const StitchContext& context = *StitchContext::Instance();
  TagRawImageInfo header;
  std::memset(&header, 0, sizeof header);
  // Without a capture header the device number and the upper half of the identifier are 0.
  if (pyramid.rawHeader) header = *pyramid.rawHeader;

  const std::string& name = context.captureName;
  std::memcpy(info.pano_name, name.data(), std::min<size_t>(name.size(), sizeof info.pano_name - 1));
  const std::string id = GetStrBase26(PanoIdValue(header, std::time(nullptr)));
  std::memcpy(info.pano_id, id.data(), std::min(id.size(), sizeof info.pano_id - 1));

  const int last = std::min(std::max(pyramid.lastLevel, 0), PanoPyramid::kMaxLevels - 1);
  info.device_id = header.deviceId;
  info.info_version = context.panoInfoKind;
  info.mosaic_pixel_size = pyramid.tileSize;
  info.max_zoom_level = last;
  for (int k = 0; k <= last; ++k) {
    // Zoom levels run the other way from renderer levels: with last = 10, zoom level 0 takes
    // renderer level 10.
    const PanoPyramidLevel& level = pyramid.levels[last - k];
    info.level_width[k] = level.width;
    info.level_height[k] = level.height;
    info.level_columns[k] = level.columns;
    info.level_rows[k] = level.rows;
  }

  const double step = pyramid.cellStep;
  const double x0 = pyramid.cellOriginLongitude, y0 = pyramid.cellOriginPolar;
  info.pixel_scale = pyramid.scale * step;
  const PanoBoundAngles out = BoundAngles(pyramid.panoBounds, step, x0, y0);
  info.output_min_x = out.minX;
  info.output_max_x = out.maxX;
  info.output_min_y = out.minY;
  info.output_max_y = out.maxY;
  // The content range is what the lenses cover; the render fills the rest
  // of the output range. A narrow range (lenses that do not agree, a tilted
  // or partly covered capture) is widened into the bands the readers take,
  // and kept inside the output range.
  const PanoBoundAngles content = BoundAngles(pyramid.contentBounds, step, x0, y0);
  const double kMargin = 1e-6;
  // The lower limit is applied last, so it wins if the limits cross. With an output minimum of
  // 0.1, a content minimum of 0.9 comes down to 0.2 + 0.3001 - 0.000001 = 0.500099, just inside
  // the band that IsValidPanoFileInfo accepts.
  const auto clamp = [](double v, double low, double high) { return std::max(low, std::min(v, high)); };
  info.content_min_x = clamp(content.minX, out.minX, -trig::kPi + kPanoXReach / 2);
  info.content_max_x = clamp(content.maxX, trig::kPi - kPanoXReach / 2, out.maxX);
  info.content_min_y = clamp(content.minY, out.minY, kPanoMinYCentre + kPanoMinYReach - kMargin);
  info.content_max_y = clamp(content.maxY, kPanoMaxYCentre - kPanoMaxYReach + kMargin, out.maxY);

  info.flag = context.panoInfoFlag;
  info.jpeg_quality = context.quality;
  info.colour_gain_0 = context.colorGains[0];
  info.colour_gain_1 = context.colorGains[1];
  info.colour_gain_2 = context.colorGains[2];
}
