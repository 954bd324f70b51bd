// The records of a tour as the editor keeps it in memory: one TagPanoItem
// per panorama with its photo and text hot spots, one TagPanoLink per link
// between two panoramas, and the point pairs of a manual link while they are
// entered. Angles are radians; a direction on a panorama is (longitude,
// polar angle from the zenith).
#pragma once

#include <QImage>
#include <QRect>
#include <QString>

#include <cstdint>
#include <cstring>
#include <vector>

#include "stitch/output/PanoFileRecords.h"

constexpr double kHalfPi = 1.5707963267948966;
constexpr double kThreeQuarterPi = 2.356194490192345;

// A photo hot spot. width and height stay 0 until a picture is chosen.
struct TagLinkPhoto {
  double sphere_x = 0.0;
  double sphere_y = 0.0;
  int32_t width = 0;
  int32_t height = 0;
  QString caption;
  QString src;  // full path of the picture in the work folder; empty until chosen
  QRect iconRect;
};

// A text hot spot; text is plain text of any length and number of lines.
struct TagLinkInfo {
  double sphere_x = 0.0;
  double sphere_y = 0.0;
  QString caption;
  QString text;
  QRect iconRect;
};

// One pair of corresponding points of a manual link.
struct TagLinkPair {
  double lon0 = 0.0, polar0 = 0.0;
  double lon1 = 0.0, polar1 = 0.0;
  QRect markRect0, markRect1;
};

// One panorama of a tour. fileInfo is the panorama container's file info
// as its reader holds it (identifier text at 32, extents at 328..352).
// The list icon is kept as an image so that the records need no GUI
// application; a view makes its pixmap when it draws.
struct TagPanoItem {
  TagPanoItem() { std::memset(&fileInfo, 0, sizeof fileInfo); }

  uint64_t id = 0;
  TagPanoramaFileInfo fileInfo;
  bool lidar = false;
  double position_x = 0.0, position_y = 0.0, position_z = 0.0;
  double vertex_x = 0.0, vertex_y = 0.0;
  double direction = 0.0;
  int32_t plan_center_x = 0, plan_center_y = 0;
  QString plan_src;   // full path of the plan file, or empty
  QString base_name;  // the .pno file name without folder and suffix
  QString path;       // full path of the .pno file
  QImage thumbnail;   // 256 x 96 list icon
  std::vector<TagLinkPhoto> photos;
  std::vector<TagLinkInfo> infos;
};

// A link between two panoramas. The member defaults are those of a link
// entered by hand in a tour without depth data. icon_y1 is the icon's polar
// angle in the first panorama, icon_y0 in the second.
struct TagPanoLink {
  TagPanoLink() {
    std::memset(pano_id_0, 0, sizeof pano_id_0);
    std::memset(pano_id_1, 0, sizeof pano_id_1);
  }

  uint64_t id0 = 0, id1 = 0;
  char pano_id_0[16];
  char pano_id_1[16];
  double rot_0 = kHalfPi, rot_1 = kHalfPi;
  double tilt_x0 = 0.0, tilt_x1 = 0.0, tilt_y0 = 0.0;
  double icon_y0 = kThreeQuarterPi, icon_y1 = kThreeQuarterPi;
  double spacing = 2.0;
  int32_t mode = 1;  // 1: entered by hand
  double reliability = 0.0;
  QString modelPath0, modelPath1;  // link model files in the work folder, or empty
  QRect iconRect0, iconRect1;
};

// The identifier text of a panorama: its file info's 14 letters.
QString PanoIdText(const TagPanoItem& item);
// An identifier field of a link as text (up to its first zero byte).
QString LinkIdText(const char (&field)[16]);
// Stores text as a link's identifier field: its UTF-8 bytes, cut to at most
// 15 at a character boundary, and zero-filled.
void SetLinkIdText(char (&field)[16], const QString& text);

// A hand link between two panoramas with the defaults above: the panorama
// with the lower identifier text (code-unit order) comes first.
TagPanoLink MakeHandLink(const TagPanoItem& a, const TagPanoItem& b);
