// Link model files of a rendered box-room pair: names and array order, grid
// sizes, distances against the room, corners and crossings, icon
// elevations; and the same files whatever the capture headers say.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "libs/tessaro/LinkRoomBuilder.h"
#include "libs/tessaro/PanoMatch.h"
#include "libs/tessaro/PanoNode.h"
#include "libs/tessaro/tests/LinkModelChecks.h"
#include "libs/tessaro/tests/RenderedLinkFixture.h"

using namespace tessaro;

using tessaro_test::ReadModelBytes;

namespace {
// Checks the link model files and the code that fills them. One test renders a box-room pair and
// hands its files, nodes, poses and unit to the shared room check; another renders one scene under
// several shutter counts and wants identical bytes. The last encodes distances directly, casts one
// hand-made wall into an in-memory grid, then probes how positions near cell boundaries are
// rounded.
constexpr double kPiValue = 3.141592653589793;
}  // namespace

TEST(LinkModelFiles, RenderedPairWritesBothModelsOfTheRoom) {
  const TagRawImageInfo header = testsupport::PanoTestOptions::DefaultHeader();
  tessaro_test::RenderedLink link(::testing::TempDir(), "link_models", 7, header, header);
  ASSERT_TRUE(link.written);
  ASSERT_TRUE(link.nodes[0]->Valid() && link.nodes[1]->Valid());
  tessaro_test::LinkModelTruth truth;
  truth.files[0] = link.File(0);
  truth.files[1] = link.File(1);
  for (int k = 0; k < 2; ++k) {
    truth.nodes[k] = link.nodes[k].get();
    truth.poses[k] = link.scene.poses[k];
  }
  truth.room = link.room;
  // The model frame puts the cameras at -1 and +1, so a baseline of 3 m would make one unit 1.5 m.
  truth.unit = link.scene.distance / 2;
  truth.iconY0 = link.match->params.icon_y0;
  truth.iconY1 = link.match->params.icon_y1;
  truth.firstSide = 1;  // the match's second node has the lower name
  tessaro_test::ExpectLinkModelsOfTheRoom(truth);
}

TEST(LinkModelFiles, CaptureHeadersDoNotChangeTheFiles) {
  const TagRawImageInfo base = testsupport::PanoTestOptions::DefaultHeader();
  tessaro_test::RenderedLink reference(::testing::TempDir(), "link_models_ref", 8, base, base);
  const std::vector<uint8_t> coarse = ReadModelBytes(reference.File(0)), fine = ReadModelBytes(reference.File(1));
  // ReadModelBytes gives an empty vector for a file it can't open, so without these checks missing
  // files on both sides would compare equal below.
  ASSERT_FALSE(coarse.empty());
  ASSERT_FALSE(fine.empty());
  const struct {
    const char* what;
    int32_t a[3], b[3];
  } cases[] = {
      {"zero sums", {0, 0, 0}, {0, 0, 0}},
      {"equal sums", {1200, 2400, 4800}, {1200, 2400, 4800}},
      {"different sums", {100, 200, 300}, {9000, 1, 77}},
      {"one node large", {65535, 65535, 65535}, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    TagRawImageInfo ha = base, hb = base;
    ha.shutterLines0 = c.a[0], ha.shutterLines1 = c.a[1], ha.shutterLines2 = c.a[2];
    hb.shutterLines0 = c.b[0], hb.shutterLines1 = c.b[1], hb.shutterLines2 = c.b[2];
    tessaro_test::RenderedLink link(::testing::TempDir(), "link_models_shutter", 8, ha, hb);
    EXPECT_EQ(ReadModelBytes(link.File(0)), coarse) << c.what;
    EXPECT_EQ(ReadModelBytes(link.File(1)), fine) << c.what;
  }
}

TEST(LinkModelFiles, CellsWithoutAHitHoldTheUnitDistance) {
  // The stored value is 2000 times the root of the distance: 4 gives 2000 * 2 = 4000. Zero,
  // negative and non-finite values become 2000, which decodes to 1, half the baseline. Distance
  // 2000 would give about 89443, so it is held at the 16-bit limit, as is 1e300, which is huge but
  // finite.
  EXPECT_EQ(EncodeLinkDistance(-1), 2000);
  EXPECT_EQ(EncodeLinkDistance(0), 2000);
  EXPECT_EQ(EncodeLinkDistance(std::nan("")), 2000);
  EXPECT_EQ(EncodeLinkDistance(INFINITY), 2000);
  EXPECT_EQ(EncodeLinkDistance(4), 4000);
  EXPECT_EQ(EncodeLinkDistance(2000), 65535);
  EXPECT_EQ(EncodeLinkDistance(1e300), 65535);
  // A ring of one wall on the +y side of both cameras: cells looking the
  // other way meet nothing.
  std::unique_ptr<PanoNode> nodes[2];
  for (int k = 0; k < 2; ++k) {
    testsupport::RoomPanoramaOptions r;
    r.paintTiles = false;
    const std::string path = ::testing::TempDir() + "one_wall_" + std::to_string(k) + ".pno";
    ASSERT_TRUE(testsupport::WriteRoomPanorama(path, r));
    nodes[k] = std::make_unique<PanoNode>(path);
    ASSERT_TRUE(nodes[k]->Valid());
  }
  PanoMatch match(nodes[0].get(), nodes[1].get());
  LinkModelBuffers buffers;
  std::vector<WallSegment> walls(1);
  // Planes are n.p + d = 0: the wall is y = 3, cut off at x = -4 and x = 4.
  const PlaneEquation wall{{0, 1, 0}, -3}, start{{1, 0, 0}, 4}, end{{1, 0, 0}, -4};
  MakeLinkWall(&walls[0], wall, start, end, 1, {0, 0}, match);
  AddWallCaps(&walls[0], {{0, 0, 1}, -50}, {{0, 0, 1}, 1}, {0, 0}, match);
  // The lone wall is its own successor, which closes the ring.
  walls[0].next = 0;
  BuildLinkModelGrid(buffers, match, walls, {0}, 0, 0);
  const std::vector<uint16_t>& m = buffers.model[0];
  const TagPanoramaFileInfo& info = nodes[0]->Reader().fileInfo;
  const double step = 2 * kPiValue / 128;
  ASSERT_EQ(m[0], 128);
  // The nearest row may miss the horizon by part of a step, so its own polar angle goes into the
  // expected distance.
  const int row = static_cast<int>(std::lround((kPiValue / 2 - info.output_min_y) / step));
  const double polar = info.output_min_y + row * step;
  auto cell = [&](double lon) {
    const int column = static_cast<int>(std::lround((lon - info.output_min_x) / step));
    return m[4 + static_cast<size_t>(row) * m[0] + static_cast<size_t>(column)];
  };
  EXPECT_EQ(cell(-kPiValue / 2), 2000);
  EXPECT_EQ(cell(-kPiValue / 4), 2000);
  // The wall is 3 away horizontally; a ray tilted off the horizon travels 3 / sin(polar) to reach
  // it.
  EXPECT_EQ(cell(kPiValue / 2), EncodeLinkDistance(3 / std::sin(polar)));

  // Positions on a cell boundary move one unit towards the exact value.
  for (int level = 0; level < 2; ++level) {
    const LinkModelGrid g(match, level, 0);
    for (int k : {1, 3, 40, 100}) {
      const double exact[3] = {0, 1e-6, -1e-6};  // in cells off the boundary
      for (double off : exact) {
        // A cell is 512 units, so 1e-6 of a cell would round onto the boundary itself: for k = 3
        // that is 1536, and the result must be 1537 or 1535. With no offset either neighbour is
        // accepted.
        const int x = g.XOf(g.lonMin + (k + off) * g.step);
        const int y = g.YOf(g.polarMin + (k + off) * g.step);
        EXPECT_NE(x % 512, 0) << level << " " << k << " " << off;
        EXPECT_NE(y % 512, 0) << level << " " << k << " " << off;
        EXPECT_EQ(std::abs(x - 512 * k), 1);
        if (off != 0) {
          EXPECT_EQ(x - 512 * k, off > 0 ? 1 : -1);
        }
      }
    }
    // At the grid's first column: the unit before it, taken round the turn.
    EXPECT_EQ(g.XOf(g.lonMin), g.W - 1);
  }
}
