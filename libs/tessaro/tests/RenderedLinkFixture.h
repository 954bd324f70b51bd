// Two rendered box-room panoramas (marker tiles) at a generated pair
// scene's poses, linked at the true pose, with the scene's pairs as link
// points and the room outline built and written into a folder of the test
// directory.
#pragma once

#include <sys/stat.h>

#include <memory>
#include <string>

#include "libs/tessaro/LinkRoomBuilder.h"
#include "libs/tessaro/PanoMatch.h"
#include "libs/tessaro/PanoNode.h"
#include "libs/tessaro/TessaroSettings.h"
#include "tests/support/PairGenerator.h"
#include "tests/support/RoomPanorama.h"

namespace tessaro_test {

using namespace tessaro;

// A rendered pair at a generated scene's poses, linked at the true pose,
// with the scene's pairs as link points; the room outline written.
struct RenderedLink {
  RenderedLink(const std::string& root, const std::string& folderName, uint32_t seed, const TagRawImageInfo& headerA,
               const TagRawImageInfo& headerB, int pairs = 400)
      : saved(TessaroSettings::Instance().work_folder) {
    folder = root + folderName + "/";
    ::mkdir(folder.c_str(), 0755);
    TessaroSettings::Instance().work_folder = folder;
    testsupport::PairSceneOptions o;
    o.seed = seed;
    o.pairs = pairs;
    o.room = testsupport::RoomPanoramaOptions::EdgedRoom();
    room = o.room;
    scene = testsupport::MakePairScene(o);
    const char* ids[2] = {"pqrstuvwxyzabc", "defghijklmnopq"};  // the second sorts first
    const TagRawImageInfo* headers[2] = {&headerA, &headerB};
    for (int k = 0; k < 2; ++k) {
      testsupport::RoomPanoramaOptions r;
      r.room = room;
      r.pose = scene.poses[k];
      r.paintTiles = false;
      r.identifier = ids[k];
      r.header = *headers[k];
      const std::string path = folder + ids[k] + ".pno";
      written = written && testsupport::WriteRoomPanorama(path, r);
      nodes[k] = std::make_unique<PanoNode>(path);
      PanoNode& n = *nodes[k];
      const testsupport::RoomPose& p = scene.poses[k];
      n.position_x = p.position[0], n.position_y = p.position[1], n.position_z = p.position[2];
      n.vertex_x = p.tiltAzimuth, n.vertex_y = p.tilt, n.direction = p.yaw;
      n.UpdatePose();
      const double* v = scene.axes[k][0];
      n.line_directions[0][0] = {{v[0], v[1], v[2]}, VectorToSphere({v[0], v[1], v[2]})};
      n.direction_weights[0] = 1;
    }
    match = std::make_unique<PanoMatch>(nodes[0].get(), nodes[1].get());
    match->SetFromNodePoses();
    for (const auto& p : scene.pairs) match->AddLinkPoint({p.dirA[0], p.dirA[1]}, {p.dirB[0], p.dirB[1]});
    BuildLinkRoom(builder, *match);
  }
  ~RenderedLink() { TessaroSettings::Instance().work_folder = saved; }

  std::string File(int level) const {
    return folder + "defghijklmnopq_pqrstuvwxyzabc" + (level == 0 ? "_0.dat" : "_1.dat");
  }

  std::string saved, folder;
  bool written = true;
  testsupport::SyntheticRoom room;
  testsupport::PairScene scene;
  std::unique_ptr<PanoNode> nodes[2];
  std::unique_ptr<PanoMatch> match;
  LinkModelBuffers buffers;
  LinkRoomBuilder builder{&buffers};
};

}  // namespace tessaro_test
