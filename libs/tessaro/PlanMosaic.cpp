/*
 * Lays the plan pictures of a group onto one canvas and writes it as a PNG. GroupPlans reads the
 * members' pictures, Place gives them mosaic bounds, GroupExtent joins those, and the canvas is
 * sized from the result before Paint and DrawLine fill it. MergePlanPng stores plan centres in the
 * nodes as canvas pixels; DrawMatchPng only reads the stored centres, so they must be set before
 * it runs.
 */
#include "libs/tessaro/PlanMosaic.h"

#include <algorithm>
#include <cmath>

#include "libs/tessaro/PlanImages.h"
#include "libs/tessaro/TessaroManager.h"

namespace tessaro {

namespace {

constexpr uint8_t kLineColour[4] = {0, 128, 255, 255};

// Members of the group with a usable plan, decoded or only sized.
std::vector<PlacedPlan> GroupPlans(const TessaroManager& manager, const std::vector<int>& groups, int group,
                                   bool decode) {
  std::vector<PlacedPlan> plans;
  for (size_t i = 0; i < manager.NodeCount(); ++i) {
    if (groups[i] != group) continue;
    const PanoNode& node = manager.Node(i);
    const std::vector<uint8_t>& png = node.PlanImage();
    PlacedPlan plan;
    plan.node = static_cast<int>(i);
    const bool ok = decode ? DecodeRgbaPng(png.data(), png.size(), &plan.width, &plan.height, &plan.rgba)
                           : RgbaPngSize(png.data(), png.size(), &plan.width, &plan.height);
    // A plan that is empty or does not decode drops its node from the list, so list positions are
    // not node indexes; the node field keeps the index.
    if (!ok) continue;
    plan.Place(node);
    plans.push_back(std::move(plan));
  }
  return plans;
}

bool GroupExtent(const std::vector<PlacedPlan>& plans, double extent[4]) {
  // Starting from zero keeps the tour's origin inside the extent: plans spanning columns 300 to
  // 500 give 0 to 500.
  extent[0] = extent[1] = extent[2] = extent[3] = 0;
  for (const PlacedPlan& p : plans) {
    extent[0] = std::min(extent[0], p.minColumn);
    extent[1] = std::max(extent[1], p.maxColumn);
    extent[2] = std::min(extent[2], p.minRow);
    extent[3] = std::max(extent[3], p.maxRow);
  }
  return plans.size() >= 2 && extent[1] - extent[0] > 1e-9;
}

}  // namespace

// Width and height must be set first, since the bounds come from the four turned corners. The far
// corners use width - 1 and height - 1, the positions of the last pixels.
void PlacedPlan::Place(const PanoNode& n) {
  cx = n.PlanBlock()[0];
  cy = n.PlanBlock()[1];
  px = n.position_x;
  py = n.position_y;
  turn = AngleSinCos(n.direction);
  const double corners[4][2] = {{0, 0}, {width - 1.0, 0}, {0, height - 1.0}, {width - 1.0, height - 1.0}};
  for (int k = 0; k < 4; ++k) {
    double c, r;
    ToMosaic(corners[k][0], corners[k][1], &c, &r);
    if (k == 0) {
      minColumn = maxColumn = c;
      minRow = maxRow = r;
    }
    minColumn = std::min(minColumn, c), maxColumn = std::max(maxColumn, c);
    minRow = std::min(minRow, r), maxRow = std::max(maxRow, r);
  }
}

// Turns the offset from the camera's pixel and adds it to the node's mosaic spot. With px = 2 and
// py = 3 the camera lands on column -300, row -200; at sine 1 and cosine 0, a plan pixel 10 to its
// right lands on column -300, row -210.
void PlacedPlan::ToMosaic(double u, double v, double* column, double* row) const {
  *column = -kMosaicPixelsPerUnit * py + (u - cx) * turn.cosine + (v - cy) * turn.sine;
  *row = -kMosaicPixelsPerUnit * px + (v - cy) * turn.cosine - (u - cx) * turn.sine;
}

// The bounds test is a negated "less than", so NaN is refused along with large values.
bool MosaicCanvas::Build(double minColumn, double maxColumn, double minRow, double maxRow) {
  // Far-out or broken poses give no canvas (and no overflowing casts).
  for (double v : {minColumn, maxColumn, minRow, maxRow})
    if (!(std::fabs(v) < 1e9)) return false;
  // Casts drop the fraction towards zero, so the extra 1 covers negative bounds: -120.7 becomes
  // -120 and c0 is -121. With a largest column of 300.4 the width is 300 + 121 + 2 = 423, reaching
  // mosaic column 301.
  c0 = static_cast<int>(minColumn) - 1;
  r0 = static_cast<int>(minRow) - 1;
  const int64_t w = int64_t{static_cast<int>(maxColumn)} - c0 + 2;
  const int64_t h = int64_t{static_cast<int>(maxRow)} - static_cast<int>(minRow) + 3;
  if (!PlanSizeAllowed(w, h)) return false;
  width = static_cast<int>(w);
  height = static_cast<int>(h);
  rgba.assign(static_cast<size_t>(w * h * 4), 0);
  return true;
}

// Walks canvas pixels and looks up the plan pixel behind each, so a turned plan leaves no holes.
void MosaicCanvas::Paint(const PlacedPlan& plan) {
  if (plan.rgba.empty()) return;
  const int firstColumn = std::max(static_cast<int>(std::floor(plan.minColumn)) - c0, 0);
  const int lastColumn = std::min(static_cast<int>(std::ceil(plan.maxColumn)) - c0, width - 1);
  const int firstRow = std::max(static_cast<int>(std::floor(plan.minRow)) - r0, 0);
  const int lastRow = std::min(static_cast<int>(std::ceil(plan.maxRow)) - r0, height - 1);
  const double s = plan.turn.sine, c = plan.turn.cosine;
  for (int row = firstRow; row <= lastRow; ++row)
    for (int column = firstColumn; column <= lastColumn; ++column) {
      // Offsets from the camera's mosaic spot, which the next lines turn back with the inverse of
      // the rotation in ToMosaic.
      const double dc = column + c0 + kMosaicPixelsPerUnit * plan.py;
      const double dr = row + r0 + kMosaicPixelsPerUnit * plan.px;
      const int u = static_cast<int>(plan.cx + dc * c - dr * s + 0.5);
      const int v = static_cast<int>(plan.cy + dc * s + dr * c + 0.5);
      if (u < 0 || v < 0 || u >= plan.width || v >= plan.height) continue;
      const uint8_t* from = &plan.rgba[(static_cast<size_t>(v) * plan.width + u) * 4];
      // Only fully opaque pixels are copied, so transparent surroundings do not erase plans
      // painted earlier; where opaque parts overlap, the later plan wins.
      if (from[3] != 255) continue;
      uint8_t* to = &rgba[(static_cast<size_t>(row) * width + column) * 4];
      to[0] = from[0], to[1] = from[1], to[2] = from[2], to[3] = 255;
    }
}

void MosaicCanvas::DrawLine(int column0, int row0, int column1, int row1) {
  auto set = [this](int column, int row) {
    if (column < 0 || row < 0 || column >= width || row >= height) return;
    std::copy(kLineColour, kLineColour + 4, &rgba[(static_cast<size_t>(row) * width + column) * 4]);
  };
  const double dc = column1 - column0, dr = row1 - row0;
  const double length = std::max(std::fabs(dc), std::fabs(dr));
  // Two ends on one centre draw that one pixel.
  const double step = length > 0 ? 1 / length : 0;
  // Half-pixel steps along the longer axis leave no gaps: from (0, 0) to (10, 4) the length is 10,
  // and t = 5 gives (5, 2). The small margin lets t reach the length itself.
  for (double t = 0; t < length + 1e-9; t += 0.5) {
    const int column = static_cast<int>(column0 + t * dc * step + 0.5);
    const int row = static_cast<int>(row0 + t * dr * step + 0.5);
    set(column, row);
    if (row != 0 && row != height - 1) {
      set(column - 1, row);
      set(column + 1, row);
      set(column, row - 1);
      set(column, row + 1);
    }
  }
}

void TessaroManager::MergePlanPng(bool drawLinks) {
  if (nodes_.size() < 2 || !settings_.lidar_mode) return;
  std::vector<int> groups;
  const int count = FindGroups(groups);
  for (int g = 0; g < count; ++g) {
    const std::vector<PlacedPlan> plans = GroupPlans(*this, groups, g, true);
    double extent[4];
    if (!GroupExtent(plans, extent)) continue;
    MosaicCanvas canvas;
    if (!canvas.Build(extent[0], extent[1], extent[2], extent[3])) continue;
    // Named after the first member whose plan decoded, which need not be the group's first node.
    const std::string name = nodes_[static_cast<size_t>(plans[0].node)]->Name() + "-color.png";
    for (const PlacedPlan& plan : plans) {
      PanoNode& node = *nodes_[static_cast<size_t>(plan.node)];
      node.plan_center_x = static_cast<int>(-kMosaicPixelsPerUnit * node.position_y - canvas.c0 + 0.5);
      node.plan_center_y = static_cast<int>(-kMosaicPixelsPerUnit * node.position_x - canvas.r0 + 0.5);
      node.plan_src = name;
      canvas.Paint(plan);
    }
    // Lines wait until the group's plans are painted, so that they lie on top and use the centres
    // stored above.
    if (drawLinks)
      for (size_t i = 0; i < nodes_.size(); ++i) {
        if (groups[i] != g) continue;
        const PanoNode& node = *nodes_[i];
        for (const NodeLinkEntry& e : node.links)
          canvas.DrawLine(node.plan_center_x, node.plan_center_y, e.other->plan_center_x, e.other->plan_center_y);
      }
    WritePlanPng(settings_.work_folder + name, canvas.width, canvas.height, 4, canvas.rgba.data());
  }
}

void TessaroManager::DrawMatchPng(const char* nameA, const char* nameB) {
  if (nodes_.size() < 2 || !settings_.lidar_mode || !nameA || !nameB) return;
  PanoNode *a = nullptr, *b = nullptr;
  for (const auto& node : nodes_) {
    const std::string name = node->Name();
    // Equal names for both ends leave b null, and the call then ends without a picture.
    if (name == nameA) a = node.get();
    else if (name == nameB) b = node.get();
  }
  if (!a || !b || !Linked(*a, *b)) return;
  std::vector<int> groups;
  const int count = FindGroups(groups);
  for (int g = 0; g < count; ++g) {
    const std::vector<PlacedPlan> plans = GroupPlans(*this, groups, g, false);
    double extent[4];
    if (!GroupExtent(plans, extent)) continue;
    MosaicCanvas canvas;
    if (!canvas.Build(extent[0], extent[1], extent[2], extent[3])) return;
    // Only the two ends' plans are painted, wherever their group lies.
    for (const PanoNode* end : {a, b}) {
      PlacedPlan plan;
      const std::vector<uint8_t>& png = end->PlanImage();
      if (!DecodeRgbaPng(png.data(), png.size(), &plan.width, &plan.height, &plan.rgba)) continue;
      plan.Place(*end);
      canvas.Paint(plan);
    }
    canvas.DrawLine(a->plan_center_x, a->plan_center_y, b->plan_center_x, b->plan_center_y);
    WritePlanPng(settings_.work_folder + "link.png", canvas.width, canvas.height, 4, canvas.rgba.data());
    return;
  }
}

}  // namespace tessaro
