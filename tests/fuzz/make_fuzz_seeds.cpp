// make_fuzz_seeds FOLDER: writes the seed corpora of the fuzz targets into
// FOLDER/<target>/ with the project's own writers: captures and their broken
// forms (OriWriter), preview-size stitchable captures, template files, small
// tiled containers, JPEG streams with caller-size bytes, recorded camera
// replies and requests, HTTP request heads, local API paths, tour texts,
// tour files, LiDAR streams, spot files, camera settings and camera files.
#include <sodium.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>

#include "apps/quillane/RoaMemberWriter.h"
#include "apps/quillane/TourFileWriter.h"
#include "apps/quillane/TourXmlWriter.h"
#include "stitch/core/Base26.h"
#include "stitch/core/StitchTemplate.h"
#include "stitch/output/BrightSpots.h"
#include "stitch/output/JpegCodec.h"
#include "stitch/render/TileLensMap.h"
#include "tests/support/CalibrationStandIn.h"
#include "tests/support/CloudStandIn.h"
#include "tests/support/CloudFileWriter.h"
#include "tests/support/LidarStream.h"
#include "tests/support/OriWriter.h"
#include "tests/support/PanoTestPyramid.h"
#include "tests/support/PanoTestWriter.h"
#include "tests/support/SerialRemote.h"
#include "tests/support/TestJpeg.h"
#include "tests/tours/TourTestWriter.h"

namespace {

using testsupport::Bytes;
using testsupport::OriCapture;
using testsupport::OriWriteOptions;

std::string gRoot;

void Put(const std::string& target, const std::string& name, const void* data, size_t size) {
  const std::string folder = gRoot + "/" + target;
  std::filesystem::create_directories(folder);
  std::ofstream out(folder + "/" + name, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  std::printf("%s/%s %zu\n", target.c_str(), name.c_str(), size);
}
void Put(const std::string& target, const std::string& name, const Bytes& bytes) {
  Put(target, name, bytes.data(), bytes.size());
}
void Put(const std::string& target, const std::string& name, const std::string& text) {
  Put(target, name, text.data(), text.size());
}

// A capture with a frame for a few entries only, so that the seed stays small.
OriCapture FewFrames(OriCapture cap) {
  cap.frames.resize(static_cast<size_t>(cap.EntryCount()));
  for (int i = 0; i < cap.EntryCount(); ++i)
    if (i % 37 != 0) cap.frames[static_cast<size_t>(i)].clear();
  cap.thumbnail.resize(std::min<size_t>(cap.thumbnail.size(), 600));
  return cap;
}

void Captures() {
  Put("capture_reader", "lenses25", testsupport::WriteOri(FewFrames(OriCapture::Make())));
  Put("capture_reader", "lenses25_hdr6", testsupport::WriteOri(FewFrames(OriCapture::Make(2, 5))));
  OriCapture three = FewFrames(OriCapture::Make(11, 2, 1));
  three.range = OriCapture::DefaultRange();
  three.logo = testsupport::MakeTestJpeg(24, 16, 3);
  three.logo.resize(std::max<size_t>(three.logo.size(), 300));
  three.lidar = testsupport::OriLidar::Make(96);
  three.ShuffleData(5);
  Put("capture_reader", "lenses3_all_chunks", testsupport::WriteOri(three));
  for (const auto& c : testsupport::OriFaultCases()) {
    OriWriteOptions options;
    options.fault = c.fault;
    Put("capture_reader", std::string("broken_") + c.name, testsupport::WriteOri(three, options));
  }
  for (int64_t cut : {300, 2000}) {
    OriWriteOptions options;
    options.truncateAt = cut;
    Put("capture_reader", "cut_" + std::to_string(cut), testsupport::WriteOri(three, options));
  }

  // The stitch seeds: flat previews at preview size of the exposure a preview
  // stitch of a three-exposure capture decodes (1) for the first lens or the
  // first two only, and no other frame. The previews cannot be smaller, and a
  // job takes all 25 lenses of a capture; one whose next lens has no preview
  // ends there (-6), so that a run costs the decoding of one or two previews
  // and the fuzzer gets through many within a bounded time.
  const auto stitchable = [](int lenses) {
    OriCapture capture = OriCapture::Make();
    for (int lens = 0; lens < capture.Positions(); ++lens)
      for (int e = 0; e < capture.Exposures(); ++e) {
        capture.Frame(2, lens, e).clear();
        if (e != 1 || lens >= lenses) {
          capture.Frame(1, lens, e).clear();
          continue;
        }
        Bytes rgb(size_t{3} * kOriHalfWidth * kOriHalfHeight, static_cast<uint8_t>(60 + 4 * lens + 30 * e));
        capture.Frame(1, lens, e) = testsupport::EncodeJpegRgb(rgb.data(), kOriHalfWidth, kOriHalfHeight, 30);
      }
    capture.thumbnail.resize(std::min<size_t>(capture.thumbnail.size(), 600));
    return testsupport::WriteOri(capture);
  };
  const Bytes capture = stitchable(1);
  Put("capture_stitch", "preview_lens0", capture);
  Put("capture_stitch", "previews_lens01", stitchable(2));

  // The one-lens capture downloaded: the piece plan of the streaming target
  // (flags, piece count, 24-bit piece sizes) in front of it.
  const auto streamed = [&capture](uint8_t flags, const std::vector<int>& pieces, size_t bytes) {
    Bytes plan{flags, static_cast<uint8_t>(pieces.size())};
    for (int piece : pieces)
      for (int k = 0; k < 3; ++k) plan.push_back(static_cast<uint8_t>(piece >> (8 * k)));
    plan.insert(plan.end(), capture.begin(), capture.begin() + static_cast<std::ptrdiff_t>(std::min(bytes, capture.size())));
    return plan;
  };
  Put("capture_stream", "pieces", streamed(0, {100, 900, 3000, 20000, 1, 30000}, capture.size()));
  Put("capture_stream", "cut", streamed(1, {5000, 40000}, capture.size()));
  Put("capture_stream", "refused", streamed(2, {}, 40));
  Put("capture_stream", "announced_short", streamed(4, {1000}, 3000));
}

void Templates() {
  std::unique_ptr<StitchTemplate> block(new StitchTemplate());
  std::memset(static_cast<void*>(block.get()), 0, sizeof *block);
  block->colorCastPointCount = 2;
  block->colorCastPointsA[0] = 0.25;
  block->colorCastPointsB[1] = -0.5;
  block->levelAngles[0] = 12345678;
  block->levelAngles[1] = -2345678;
  for (int i = 0; i < StitchTemplate::kBandYawSteps; ++i) block->bandYawSteps[i] = 0.1 * (i + 1);
  NadirPose pose = block->GetNadirPose();
  pose.markerCount = 2;
  pose.scaleX = pose.scaleY = 1.0;
  block->SetNadirPose(pose);
  Bytes bytes(reinterpret_cast<const uint8_t*>(block.get()), reinterpret_cast<const uint8_t*>(block.get()) + sizeof *block);
  Put("stitch_template", "block", bytes);
  bytes.resize(bytes.size() + kTemplateTileMapBytes, 0);
  Put("stitch_template", "block_one_map", bytes);

  // A block a render can show (unit gains, rising tone curves) and the maps
  // of two tiles: lenses 0 and 1 share the first, blending across a band of
  // columns, lens 2 alone covers the second.
  for (int c = 0; c < 3; ++c) block->templateLensGains[c] = 16384;
  for (int i = 0; i < StitchTemplate::kColorTableEntries; ++i) block->colorTable[i] = 4096;
  for (auto& curve : block->colorModelCopy)
    for (int v = 0; v < kColorModelCurveValues; ++v) curve[v] = static_cast<uint16_t>(std::min(65535, 256 * v));
  bytes.assign(reinterpret_cast<const uint8_t*>(block.get()), reinterpret_cast<const uint8_t*>(block.get()) + sizeof *block);
  const auto addMap = [&bytes](int column, int lens, int from, int to) {
    std::unique_ptr<TileLensMap> map(new TileLensMap());
    std::memset(static_cast<void*>(map.get()), 0, sizeof *map);
    map->tileColumn = column;
    map->lens = lens;
    map->mapCount = 2;
    for (int m = 0; m < TileLensMap::kSide; ++m)
      for (int l = 0; l < TileLensMap::kSide; ++l) {
        TileLensMapEntry& e = map->At(m, l);
        e.sourceX = 32 * l;
        e.sourceY = 24 * m;
        e.radial = static_cast<uint16_t>(300 * (l + m));
        e.longitude = static_cast<uint16_t>((4096 * column + 16 * l) % 16384);
        e.colatitude = static_cast<uint16_t>(1000 + 16 * m);
        if (l < from || l > to) continue;
        const int band = lens == 0 ? to - l : l - from;  // columns inside the shared band
        e.weight = static_cast<uint16_t>(lens == 2 || band >= 16 ? 16384 : 1024 * (band + 1));
        e.overlap = static_cast<uint16_t>(lens == 2 || band >= 16 ? 0 : 2);
      }
    bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(map.get()),
                 reinterpret_cast<const uint8_t*>(map.get()) + sizeof *map);
  };
  addMap(0, 0, 0, 40);
  addMap(0, 1, 25, 64);
  addMap(1, 2, 0, 64);
  Put("stitch_template", "three_maps", bytes);
}

void Containers() {
  // The smallest level 0 a container may have (8,192 pixels across), every
  // tile a flat one so that the seed stays small.
  for (int subsampling : {TJSAMP_420}) {
    std::unique_ptr<panotest::TestPano> pano = panotest::MakeTestPano(26, 1000, 333, 0.45, subsampling);
    for (size_t i = 0; i < pano->jpegs.size(); ++i)
      pano->jpegs[i] = panotest::EncodeBgr(Bytes(size_t{3} * panotest::kTile * panotest::kTile,
                                                 static_cast<uint8_t>(40 + i % 150)),
                                           panotest::kTile, panotest::kTile, subsampling, 50);
    pano->Link();
    const std::string path = gRoot + "/tmp.pno";
    const Bytes bytes = panotest::WriteContainer(*pano, path);
    std::remove(path.c_str());
    Put("pano_container", "flat420", bytes);
  }
}

// The desktop reader's seeds: containers whose tiles are short markers, so
// that a seed is all index and chunk structure.
void ReaderContainers() {
  testsupport::PanoTestOptions plain;
  plain.markerTiles = true;
  Put("pano_file_reader", "top10", testsupport::BuildPanoTestFile(plain).bytes);

  testsupport::PanoTestOptions depth = plain;
  depth.topLevel = 12;
  depth.polarMax = 3.08;
  depth.pointCloud = depth.plan = depth.depthGrid = true;
  depth.depthGridBytes.assign(64, 7);
  Put("pano_file_reader", "top12_depth", testsupport::BuildPanoTestFile(depth).bytes);

  testsupport::PanoTestOptions partial = plain;
  partial.topLevel = 11;
  partial.polarMin = 0.2;
  partial.polarMax = 2.8;
  partial.defect = testsupport::PanoDefect::kTileDataShort;
  Put("pano_file_reader", "top11_short_data", testsupport::BuildPanoTestFile(partial).bytes);
}

// The utilities' seeds: a header file (0), a JPEG for it (1) and a
// container of marker tiles (2), each behind its selector byte.
void PackerInputs() {
  const auto with = [](uint8_t selector, std::vector<uint8_t> bytes) {
    bytes.insert(bytes.begin(), selector);
    return bytes;
  };
  testsupport::PanoTestOptions plain;
  Put("packer_inputs", "inf10", with(0, testsupport::BuildInfTestFile(plain)));
  testsupport::PanoTestOptions partial;
  partial.topLevel = 11;
  partial.polarMin = 0.2;
  partial.polarMax = 2.8;
  Put("packer_inputs", "inf11_partial", with(0, testsupport::BuildInfTestFile(partial)));
  std::vector<uint8_t> rgb(64 * 32 * 3, 100);
  Put("packer_inputs", "jpeg_small", with(1, testsupport::EncodeJpegRgb(rgb.data(), 64, 32, 80)));
  testsupport::PanoTestOptions markers;
  markers.markerTiles = true;
  Put("packer_inputs", "pno_markers", with(2, testsupport::BuildPanoTestFile(markers).bytes));
}

// The downloader's seeds: a list reply with good, long, short and hostile
// lines (0), and a level-0 tile as its thumbnail reply (1).
void DrevoltReplies() {
  const std::string list = std::string(1, '\0') + "bcdefghijklmno 2024-05-17_10.20.30.pno\r\n" +
                           "bcdefghijklmnp 2024-05-17_10.20.300.pno\r\n" + "bcdefghijklmnq ../../../etc/passwd.pno\r\n" +
                           "bcdefghijklmnr 2024-05-17_10.20.31.pno\r\n\r\n";
  Put("drevolt_list", "list", list);
  std::vector<uint8_t> rgb(256 * 256 * 3);
  for (size_t k = 0; k < rgb.size(); ++k) rgb[k] = static_cast<uint8_t>(k / 768);
  Bytes tile = testsupport::EncodeJpegRgb(rgb.data(), 256, 256, 80);
  tile.insert(tile.begin(), 1);
  Put("drevolt_list", "thumbnail", tile);
}

// The tour upload's seeds: the cloud stand-in's replies behind the byte
// that chooses the request kind (1 login, 2 list, 3 upload, 4 album, 5 a
// location; 0x81 a failed login; 10 a path).
void UploadReplies() {
  using testsupport::CloudStandIn;
  const auto put = [](const std::string& name, char selector, const std::string& body) {
    Put("upload_reply", name, std::string(1, selector) + body);
  };
  put("login_ok", 1, CloudStandIn::LoginOk(8));
  put("login_short", 1, CloudStandIn::LoginOk(7));
  put("login_er", 1, "ER 3");
  put("login_er_email", 1, "ER 11");
  put("login_404", static_cast<char>(0x81), "not found");
  put("list", 2, "OK\r\nbcdefghijklmno\r\ncdefghijklmnop");
  put("upload_ok", 3, "OK");
  put("upload_full", 3, "ER 1");
  put("album", 4, std::string("OK\r\n") + CloudStandIn::kAlbumId);
  put("album_short", 4, "OK\r\nabcdefghijklm");
  put("location", 5, "OK");
  put("path", 10, "/upload_linkphoto");
}

// The calibration tool's seeds: the stand-in service's replies, behind the
// byte that chooses the reader (0 login, 1 calibrate, 2 and 3 the result of
// the 25-lens and the 3-lens kind, 4 a configured address).
void CalibrationReplies() {
  using testsupport::CalibrationStandIn;
  const auto put = [](const std::string& name, char reader, const std::string& body) {
    Put("calibration_reply", name, std::string(1, reader) + body);
  };
  put("login_ok", 0, CalibrationStandIn::LoginOk(8));
  put("login_short", 0, CalibrationStandIn::LoginOk(7));
  put("login_er", 0, "ER 3");
  put("login_er_email", 0, "ER 11");
  put("calibrate_ok", 1, CalibrationStandIn::CalibrateOk());
  put("calibrate_one_line", 1, "OK");
  put("result", 2, CalibrationStandIn::ResultOf(CalibrationStandIn::Records(25)));
  put("result_short", 2, CalibrationStandIn::ResultOf(CalibrationStandIn::Records(24)));
  put("result_order", 2, CalibrationStandIn::ResultOf(CalibrationStandIn::Records(25, true)));
  put("result_three", 3, CalibrationStandIn::ResultOf(CalibrationStandIn::Records(3)));
  put("address", 4, "http://127.0.0.1:8080/path?query");
}

// One request path per route of the local API core ("/@/" stands for its
// folder name).
void ApiRequests() {
  const char* const paths[] = {"/@/root.xml", "/@/update.xml", "/@/bbbbbbbbbbbbbb_2_0_1.jpg", "/@/cccccccccccccc_3_4.pnt",
                               "/@/cccccccccccccc_plan.png", "/@/cccccccccccccc_m.x3d", "/@/local_me.html",
                               "/@/bundle.js", "/@/pano_list.txt", "/@/bbbbbbbbbbbbbb.exf",
                               "/@/bbbbbbbbbbbbbb;cccccccccccccc.del", "/@/bbbbbbbbbbbbbb.pno", "/@/me.pwd",
                               "/@/2024-05-17_10.20.30.jpg", "/@/session.con", "/abcdef/root.xml", "/@/x/y/root.xml",
                               "/@/0_1_2024-05-17_10.20.30;2024-05-18_09.30.00.sti", "/@/0_0_2024-05-17_10.20.30.sti",
                               "/@/1_1_2024-05-17_10.20.30;2024-05-18_09.30.00.sti",
                               "/@/2_1_2024-05-17_10.20.30;2024-05-18_09.30.00;2024-05-19_08.00.00.sti",
                               "/@/3_1_2024-05-17_10.20.30.sti", "/@/4_1_2024-05-17_10.20.30.sti", "/@/cancel.sti",
                               "/@/save_autostitch-0_stitchout-4_stitchwb-12_mutemode-1.ini", "/@/load.ini"};
  int n = 0;
  for (const char* path : paths) Put("api_request", "route" + std::to_string(n++), std::string(path));
}

// The tour readers' seeds: the tour text of a small tour with hot spots of
// every kind and a hand link, that tour as a tour file (its panorama files
// stand-ins of a few bytes: the walk does not open them), and the walk's
// broken and edge forms.
std::unique_ptr<TagPanoItem> TourPanorama(const char* id, const QString& path) {
  auto item = std::make_unique<TagPanoItem>();
  std::strncpy(item->fileInfo.pano_id, id, 15);
  item->id = DigiFromBase26(id);
  item->fileInfo.max_zoom_level = 10;
  item->fileInfo.mosaic_pixel_size = 256;
  item->path = path;
  item->base_name = "b";
  item->plan_src = "/w/plan00000000.png";
  return item;
}

QByteArray RoaHeader(uint16_t type, const char* name, uint32_t size) {
  QByteArray header(2, '\0');
  header[0] = static_cast<char>(type & 0xFF);
  header[1] = static_cast<char>(type >> 8);
  header += RoaNameField(name);
  for (int i = 0; i < 4; ++i) header.append(static_cast<char>(size >> (8 * i)));
  return header;
}

void Tours() {
  const QString folder = QString::fromStdString(gRoot) + "/tour_file_sources/";
  QDir().mkpath(folder);
  for (const char* name : {"a.pno", "p.jpg"}) {
    QFile file(folder + name);
    file.open(QIODevice::WriteOnly);
    file.write(name);
  }
  TourDocument tour;
  tour.AddPanorama(TourPanorama("bcdefghijklmno", folder + "a.pno"));
  auto second = TourPanorama("cdefghijklmnop", folder + "a.pno");
  TagLinkPhoto photo;
  photo.caption = "A & B";
  photo.src = folder + "p.jpg";
  second->photos.push_back(photo);
  TagLinkInfo info;
  info.caption = "<hall>";
  info.text = "two\nlines &amp;";
  second->infos.push_back(info);
  const TagPanoLink link = MakeHandLink(*tour.panoItems()[0], *second);
  tour.AddPanorama(std::move(second));
  tour.AddLink(std::make_unique<TagPanoLink>(link));
  const QByteArray xml = CreateXMLString(tour, 1).toUtf8();
  Put("tour_file", "small_tour.xml", xml.constData(), static_cast<size_t>(xml.size()));

  // The tour file with the panorama member once, a photo and no plan.
  tour.Panorama(0)->plan_src.clear();
  tour.Panorama(1)->plan_src.clear();
  const QString roa = folder + "tour.roa";
  if (SaveTourFile(roa, tour, 0).result == TourSaveResult::kOk) {
    QFile file(roa);
    file.open(QIODevice::ReadOnly);
    const QByteArray bytes = file.readAll();
    Put("tour_file", "small_tour.roa", bytes.constData(), static_cast<size_t>(bytes.size()));
  }
  QDir(folder).removeRecursively();

  const QByteArray magic("\xC1\x73", 2);
  const QByteArray member = RoaHeader(0xFFE3, "a.jpg", 3) + "abc";
  const QByteArray deep = "<pano_group><panorama_list>" + QByteArray("<g>").repeated(100000);
  const QByteArray forms[][2] = {
      {"one_byte", QByteArray(1, '\xC1')},
      {"magic_only", magic},
      {"capture_magic", QByteArray("\xC2\x73", 2) + member},
      {"header_cut_1", magic + member + QByteArray(1, '\xE3')},
      {"header_cut_257", magic + member + RoaHeader(0xFFE3, "b", 0).left(257)},
      {"header_cut_261", magic + member + RoaHeader(0xFFE3, "b", 0).left(261)},
      {"data_short", magic + member + RoaHeader(0xFFE3, "b", 4) + "abc"},
      {"size_2g", magic + RoaHeader(0xFFE3, "b", 0x80000000u)},
      {"names", magic + RoaHeader(0xFFE3, "../up.jpg", 0) + RoaHeader(0xFFE5, "C:\\x\\y", 0) + RoaHeader(0xFFE3, "..", 0)},
      {"xml_member", magic + RoaHeader(0xFFE0, "pano_group.xml", static_cast<uint32_t>(xml.size())) + xml},
      // A tour text nested 100,000 levels deep, refused before it is parsed.
      {"deep_nesting", magic + RoaHeader(0xFFE0, "pano_group.xml", static_cast<uint32_t>(deep.size())) + deep},
  };
  for (const auto& form : forms)
    Put("tour_file", form[0].toStdString(), form[1].constData(), static_cast<size_t>(form[1].size()));
}

// The tour opener's seeds: the tour file walk's seeds, and a tour the
// writer saves with a member of every kind: two panoramas marked as lidar
// ones (their files without the large depth chunks; level-0 tile a JPEG,
// the others markers), a link with both model files, a photo
// hot spot with its picture, a text hot spot, a compressed point cloud as
// the plan, and a member of a type without meaning.
void TourOpenSeeds() {
  for (const auto& entry : std::filesystem::directory_iterator(gRoot + "/tour_file")) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Put("tour_open", entry.path().filename().string(), bytes);
  }
  const QString folder = QString::fromStdString(gRoot) + "/tour_open_sources/";
  QDir().mkpath(folder);
  const char* ids[2] = {"bcdefghijklmno", "cdefghijklmnop"};
  const Bytes level0 = testsupport::MakeTestJpeg(256, 128, 3, 30);
  TourDocument tour;
  for (int i = 0; i < 2; ++i) {
    testsupport::PanoTestOptions o;
    o.identifier = ids[i];
    o.tileBytes = [&level0](int level, int, int) { return level == 0 ? level0 : Bytes(7, 0x11); };
    const QString path = folder + ids[i] + ".pno";
    testsupport::WritePanoTestFile(path.toStdString(), o);
    auto item = TourPanorama(ids[i], path);
    item->lidar = true;
    item->position_x = i;
    item->plan_src = folder + "grp-00000000.cld";
    tour.AddPanorama(std::move(item));
  }
  auto write = [&](const QString& name, const QByteArray& bytes) {
    QFile file(folder + name);
    file.open(QIODevice::WriteOnly);
    file.write(bytes);
    return folder + name;
  };
  TagPanoLink link = MakeHandLink(*tour.panoItems()[0], *tour.panoItems()[1]);
  link.mode = 2;
  link.modelPath0 = write(QString(ids[0]) + "_" + ids[1] + "_0.dat", "model 0");
  link.modelPath1 = write(QString(ids[0]) + "_" + ids[1] + "_1.dat", "model 1");
  tour.AddLink(std::make_unique<TagPanoLink>(link));
  const Bytes picture = testsupport::MakeTestJpeg(16, 8, 5, 30);
  TagLinkPhoto photo;
  photo.src = write(QString(ids[0]) + "-00000001.jpg",
                    QByteArray(reinterpret_cast<const char*>(picture.data()), static_cast<int>(picture.size())));
  photo.width = 16;
  photo.height = 8;
  tour.Panorama(0)->photos.push_back(photo);
  TagLinkInfo info;
  info.text = "a & b\n<c> &amp;\r\nend";
  tour.Panorama(1)->infos.push_back(info);
  testsupport::CloudFileContents cloud;
  cloud.points = {{100, 200, 3, 10, 20, 30}, {400, 50, 9, 200, 100, 0}};
  const Bytes plain = testsupport::CloudFileBytes(cloud);
  uLongf packedSize = compressBound(static_cast<uLong>(plain.size()));
  Bytes packed(packedSize);
  compress2(packed.data(), &packedSize, plain.data(), static_cast<uLong>(plain.size()), 7);
  write("grp-00000000.cld", QByteArray(reinterpret_cast<const char*>(packed.data()), static_cast<int>(packedSize)));
  const QString roa = folder + "tour.roa";
  if (SaveTourFile(roa, tour, 1).result == TourSaveResult::kOk) {
    QFile file(roa);
    file.open(QIODevice::ReadOnly);
    const QByteArray bytes = file.readAll() + RoaHeader(0xFFE5, "extra.bin", 3) + "xyz";
    Put("tour_open", "every_member_kind.roa", bytes.constData(), static_cast<size_t>(bytes.size()));
  }
  QDir(folder).removeRecursively();
}

// The viewer core's seeds: tour files with every member type and their
// broken forms, and one request path per route of modes 4 and 8 (the first
// byte picks the mode, "/@/" stands for the folder name).
void ViewerSeeds() {
  testsupport::PanoTestOptions o;
  o.markerTiles = true;
  const std::vector<uint8_t> pano = testsupport::BuildPanoTestFile(o).bytes;
  const std::vector<testsupport::TourTestMember> members = {
      testsupport::TourXmlMember("bcdefghijklmno", 10, "Hall"),
      {0xFFE1, "a.pno", pano},
      {0xFFE2, "bcdefghijklmno_cdefghijklmnop_0.dat", {1, 2}},
      {0xFFE3, "photo.jpg", {3}},
      {0xFFE4, "plan00000000.png", {4, 5, 6}},
      {0xFFE4, "map00000000.cld", {}}};
  const std::vector<uint8_t> good = testsupport::BuildTourTestFile(members);
  Put("roa_tour", "tour", good);
  const struct {
    const char* name;
    testsupport::TourTestOptions options;
  } broken[] = {{"capture_magic", {0x73C2, -1, 0}},
                {"cut_in_header", {0x73C1, static_cast<int64_t>(good.size()) - 3 - 262 + 100, 0}},
                {"cut_in_data", {0x73C1, static_cast<int64_t>(good.size()) - 1, 0}},
                {"claims_past_end", {0x73C1, -1, 16}}};
  for (const auto& b : broken) Put("roa_tour", b.name, testsupport::BuildTourTestFile(members, b.options));

  // The mode byte, then the path.
  const char* const paths[] = {"\x04/@/root.xml", "\x04/@/update.xml", "\x04/@/bcdefghijklmno_0_0_0.jpg",
                               "\x04/@/photo.jpg", "\x04/@/p.jpg", "\x04/@/cccccccccccccc_0_0.pnt",
                               "\x04/@/cccccccccccccc_.png", "\x04/@/plan.png", "\x04/@/cccccccccccccc_.x3d",
                               "\x04/@/local_.html", "\x04/@/bundle.js", "\x04/@/cccccccccccccc.exf",
                               "\x04/@/a_b.dat", "\x04/@/m.cld", "\x04/@/x.src", "\x04/abcdef/root.xml",
                               "\x08/", "\x08/index.html", "\x08/torvan_cmd/ping", "\x08/torvan_cmd/get_panoid_list",
                               "\x08/torvan_data/root.xml", "\x08/torvan_data/t.roa.xml",
                               "\x08/torvan_data/cccccccccccccc_0_0_0.jpg", "\x08/torvan_data/p.jpg",
                               "\x08/a/../secret.txt", "\x08/missing.css"};
  int n = 0;
  for (const char* path : paths) Put("viewer_request", "route" + std::to_string(n++), std::string(path));
}

// Containers for the linking library's node: marker tiles, a small depth
// grid and one point-cloud tile keep them to tens of kilobytes.
void NodeContainers() {
  testsupport::PanoTestOptions plain;
  plain.markerTiles = true;
  plain.polarMax = 3.08;
  Put("pano_node", "top10", testsupport::BuildPanoTestFile(plain).bytes);

  testsupport::PanoTestOptions depth = plain;
  depth.pointCloud = depth.plan = depth.depthGrid = true;
  depth.cloudTiles.assign(1, std::vector<uint8_t>{10, 20, 0x41, 0x02});
  depth.depthGridBytes = {4, 0, 3, 0, 0, 0, 0, 0};
  for (int i = 0; i < 12; ++i) depth.depthGridBytes.insert(depth.depthGridBytes.end(), {static_cast<uint8_t>(200 + i), 3});
  Put("pano_node", "top10_depth", testsupport::BuildPanoTestFile(depth).bytes);
}

// The linking library's point-cloud files: a small unpacked file (header and
// two points), its packed form, and point-cloud tiles of both record kinds.
void CloudFiles() {
  Bytes plain(56 + 18, 0);
  const int32_t header[14] = {25000, 28000, 14500, 10, 0, 56, 51, 29, 2, 1, 4, 120, 2, 18};
  std::memcpy(plain.data(), header, sizeof header);
  for (int i = 0; i < 18; ++i) plain[56 + static_cast<size_t>(i)] = static_cast<uint8_t>(i * 13);
  Put("point_cloud_files", "plain_tmp", plain);
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  Bytes packed(size);
  if (compress2(packed.data(), &size, plain.data(), static_cast<uLong>(plain.size()), 7) == Z_OK) {
    packed.resize(size);
    Put("point_cloud_files", "packed_cld", packed);
  }
  Put("point_cloud_files", "compact_tile", Bytes{10, 20, 0x41, 0x02, 200, 100, 3, 5});
  Put("point_cloud_files", "wide_tile", Bytes{0xFC, 0xFC, 0xFC, 0xFC, 200, 130, 0x34, 0x12});
}

void Jpegs() {
  struct Shape {
    const char* name;
    int width, height, fullChroma;
    uint8_t control[4];
  };
  const Shape shapes[] = {{"exact420", 32, 24, 0, {0x00, 0x00, 0, 1}},
                          {"exact444", 17, 9, 1, {0x00, 0x01, 1, 0}},
                          {"covering420", 33, 17, 0, {0x00, 0x02, 0, 1}},
                          {"short444", 16, 16, 1, {0x00, 0x0D, 0, 1}},
                          {"wider420", 20, 20, 0, {0x10, 0x00, 0, 0}}};
  for (const Shape& s : shapes) {
    std::vector<unsigned char> pixels(static_cast<size_t>(3 * s.width * s.height));
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>(i * 7 + i / 31);
    JpgStream stream;
    if (!EncodeJpgPixels(stream, pixels.data(), s.width, s.height, s.fullChroma, 80)) continue;
    Bytes bytes(s.control, s.control + 4);
    bytes.insert(bytes.end(), stream.data.get(), stream.data.get() + stream.size);
    Put("jpeg_decode", s.name, bytes);
  }
  Bytes test = testsupport::MakeTestJpeg(32, 24, 1, 85, "frame kind 1 lens 0 exposure 1");
  test.insert(test.begin(), {0, 0, 0, 1});
  Put("jpeg_decode", "frame_with_comment", test);
}

std::string Reply(int status, const char* reason, const char* type, const std::string& body) {
  return "HTTP/1.0 " + std::to_string(status) + " " + reason + "\r\nServer: vexhttpd/0.1.0\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The camera routes of the local API core, as "api_request" seeds.
void CameraApiRequests() {
  const char* const paths[] = {"/@/get_list_0_0.txt", "/@/2024-05-17_10.20.30.exf",
                               "/@/preview_2024-05-17_10.20.30_5.jpg", "/@/1_0_0_0_128_10000_100_0_0_0_0_0_+1.5_-2_3.cap",
                               "/@/2024-05-17_10.20.30;2024-05-17_10.20.31.del", "/@/1.src", "/@/0.src", "/@/x.sht",
                               "/@/x.stp", "/@/x.fmt", "/@/x.inf"};
  int n = 0;
  for (const char* path : paths) Put("api_request", "camera_route" + std::to_string(n++), std::string(path));
}

std::string Text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The capture list's inputs: camera bodies behind a selector byte (0 list,
// 1 shot header, 2 information) and local captures behind 3.
void CaptureListInputs() {
  const auto put = [](const std::string& name, char selector, const std::string& bytes) {
    Put("camera_list", name, std::string(1, selector) + bytes);
  };
  put("list_two", 0, "0,0\r\n2024-05-17_10.20.31\r\n2024-05-17_10.20.30\r\n");
  put("list_three", 0, "0,1,57\r\nHall_2024-05-17_10.20.30\r\n");
  put("list_four", 0, "0,0,1057,1\r\n2024-05-17_10.20.30\r\ntail");
  const TagRawImageInfo header = OriCapture::DefaultHeader(11, 6);
  put("parameters", 1, std::string(reinterpret_cast<const char*>(&header), sizeof header));
  put("information", 2, "disk_total=1000\r\ndisk_free=10\r\nfirmware_version=20251113\r\ndevice_id=2\r\nserial_no=7\r\n");
  OriCapture plain = FewFrames(OriCapture::Make());
  put("ori_plain", 3, Text(testsupport::WriteOri(plain)));
  OriCapture marked = FewFrames(OriCapture::Make(2, 6));
  marked.logo = OriCapture::DefaultFrame(2, 0, 0);
  marked.range = OriCapture::DefaultRange();
  put("ori_logo_range", 3, Text(testsupport::WriteOri(marked)));
  put("ori_three_lens", 3, Text(testsupport::WriteOri(FewFrames(OriCapture::Make(11, 2)))));
}

void Replies() {
  Put("camera_reply", "session", Reply(200, "OK", "text/html", "1804289383"));
  Put("camera_reply", "list", Reply(200, "OK", "text/html", "0,0,85\r\n2024-05-17_10.20.30\r\n2024-05-17_10.20.31\r\n"));
  Put("camera_reply", "not_found", Reply(404, "NOT FOUND", "text/html", "File not found"));
  Put("camera_reply", "parameters", Reply(200, "OK", "image/jpeg", std::string(256, '\x01')));
  Put("camera_reply", "cut_body", Reply(200, "OK", "application/octet-stream", "0123456789").substr(0, 100));
  Put("camera_reply", "lf_only", std::string("HTTP/1.1 200 OK\nContent-Length:  5 \n\nhello"));
}

std::string Get(const std::string& pathAndQuery) { return "GET /" + pathAndQuery + " HTTP/1.1\r\n\r\n"; }

void Requests() {
  const std::string s = "session=1234";
  const std::string name = "2024-05-17_10.20.30";
  Put("camera_http", "get_session", Get("get_session"));
  Put("camera_http", "get_list", Get("get_list?" + s));
  Put("camera_http", "get_file", Get("get_file?" + s + "&filename=" + name + "&onlypreview=0"));
  Put("camera_http", "get_file_preview", Get("get_file?" + s + "&filename=" + name + "&onlypreview=1"));
  Put("camera_http", "get_thumb", Get("get_thumb?" + s + "&filename=" + name));
  Put("camera_http", "get_parameters", Get("get_parameters?" + s + "&filename=" + name));
  Put("camera_http", "set_time", Get("set_time?" + s + "&time=2024-05-17_10.20.30"));
  Put("camera_http", "do_capture", Get("do_capture?" + s + "&strobemode=1&timelapse=0&delay=2&capmode=1&evmode=3&isomode=1&exposure=10000&iso=200&saveraw=1&gyrocorrect=1&longitude=123&latitude=-45"));
  Put("camera_http", "config", Get("config?" + s + "&btnsetting=1&shutdownmode=2&mutemode=1"));
  Put("camera_http", "set_prefix", Get("set_prefix?" + s + "&prefix=ROOM"));
  Put("camera_http", "del_file", Get("del_file?" + s + "&filename=missing"));
  Put("camera_http", "get_single", Get("get_single?" + s + "&camidx=3"));
  Put("camera_http", "last_temperature", Get("get_last_temperature?" + s + "&index=4"));
  Put("camera_http", "information", Get("get_information?" + s));
  const std::string body = "firmware";  // CRC-32 0xD5ECD7C4
  Put("camera_http", "update_firmware",
      "POST /update_firmware?" + s + "&crcvalue=" + std::to_string(0xD5ECD7C4L) + " HTTP/1.1\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body);
}

// Request heads of the desktop servers' listener: what a browser and curl
// send, kept-alive and pipelined ones, and the forms it refuses.
void HttpHeads() {
  const std::string browser =
      "GET /abcdef/local_.html HTTP/1.1\r\nHost: 127.0.0.1:8080\r\nConnection: keep-alive\r\n"
      "User-Agent: Mozilla/5.0\r\nAccept: text/html,*/*;q=0.8\r\nAccept-Encoding: gzip, deflate\r\n\r\n";
  Put("http_request_head", "browser", browser);
  Put("http_request_head", "curl", std::string("GET /abcdef/0/1_2.jpg?t=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n"));
  Put("http_request_head", "pipelined", browser + "HEAD /abcdef/root.xml HTTP/1.1\r\nHost: h\r\n\r\n");
  Put("http_request_head", "http10_keep_alive", std::string("GET /a%20b/c%C3%A9.pno HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n"));
  Put("http_request_head", "absolute_form", std::string("GET http://127.0.0.1:8080/torvan_data/x.xml#f HTTP/1.1\n\n"));
  Put("http_request_head", "body", std::string("GET / HTTP/1.1\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\nhello"));
  Put("http_request_head", "chunked", std::string("POST /x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"));
  Put("http_request_head", "folded", std::string("\r\nOPTIONS * HTTP/1.1\r\nX-A: 1\r\n 2\r\n\r\n"));
  Put("http_request_head", "bad_escape", std::string("GET /a%zz%00 HTTP/2.0\r\nConnection: close\r\n\r\n"));
}

// Serial remote input: the stored settings (camera identifier, pending
// state, capture mode, countdown, compensation, anti-flicker), then pieces
// as they came off the line (Piece: at most 63 bytes; NoisePiece: one byte
// repeated 32 to 2,048 times), each with or without frames cut after it.
std::string SerialSettings(int id, int pending, int mode, int delay, int ev, int strobe) {
  std::string out;
  for (int v : {id, pending, mode, delay, ev, strobe}) out += static_cast<char>(v);
  return out;
}
std::string Piece(const std::string& bytes, bool cut = true) {
  return static_cast<char>(bytes.size() | (cut ? 0 : 0x80)) + bytes;
}
std::string NoisePiece(char byte, int times32, bool cut = true) {
  return std::string(1, static_cast<char>(0x40 | (times32 - 1) | (cut ? 0 : 0x80))) + byte;
}

void SerialFrames() {
  using testsupport::SerialFrame;
  const std::string date = "260708091011";
  const std::string plain = SerialSettings(3, 0, 0, 0, 0, 0);
  const std::string good = SerialFrame(3, 'I', date);
  Put("serial_frames", "status", SerialSettings(0, 0, 0, 0, 0, 0) + Piece(SerialFrame(0, 'I', date)));
  Put("serial_frames", "hand_then_tripod",
      SerialSettings(3, 0, 4, 3, 2, 1) + Piece(SerialFrame(3, 'H', date) + SerialFrame(3, 'T', date)));
  Put("serial_frames", "other_cameras",
      plain + Piece(SerialFrame(0, 'I', date) + SerialFrame(4, 'T', date) + SerialFrame(3, 'Q', date)));
  Put("serial_frames", "stray_and_broken", plain + Piece("ab" + good) + Piece("X" + good.substr(0, 15) + good));
  Put("serial_frames", "split", plain + Piece(good.substr(0, 5)) + Piece(good.substr(5, 5)) + Piece(good.substr(10)));
  Put("serial_frames", "invalid_dates",
      SerialSettings(0, 0, 0, 0, 0, 0) + Piece(SerialFrame(0, 'I', "261332091011") + SerialFrame(0, 'I', "250229120000") +
                                               SerialFrame(0, 'H', "2607080910a1")));
  Put("serial_frames", "request_pending", SerialSettings(3, 2, 0, 0, 0, 0) + Piece(SerialFrame(3, 'H', date)));
  Put("serial_frames", "time_lapse", SerialSettings(3, 1, 0, 0, 0, 0) + Piece(SerialFrame(3, 'T', date)));
  Put("serial_frames", "saving", SerialSettings(3, 4 | 3 << 3, 0, 0, 0, 0) + Piece(SerialFrame(3, 'I', date)));
  Put("serial_frames", "clamped_settings", SerialSettings(9, 0, 255, 200, 0x9C, 255) + Piece(SerialFrame(9, 'T', date)));
  // Noise between frames, and noise that piles up before frames are cut:
  // the ring takes what fits (one byte of the last piece), and later pieces
  // wrap round its end.
  Put("serial_frames", "noise", plain + NoisePiece('a', 40) + Piece(good) + NoisePiece('X', 2) + Piece(good));
  Put("serial_frames", "flood",
      SerialSettings(3, 0, 0, 8, 0, 0) + Piece(good.substr(0, 15), false) + NoisePiece('a', 31, false) +
          Piece(std::string(16, 'a'), false) + Piece(good.substr(15) + good) + Piece(good));
  std::string wrap = plain;
  for (int i = 0; i < 20; ++i) wrap += Piece(std::string(40, 'b') + good);
  Put("serial_frames", "wrap", wrap);
}

// Point-cloud files of the cloud view: empty, a few points (six on one
// sample), each broken size field and scale, and a plan far larger than its
// points.
void CloudViewFiles() {
  using testsupport::CloudFileContents;
  CloudFileContents cloud;
  cloud.originX = -12000;
  cloud.originY = 3500;
  cloud.originZ = 800;
  for (uint16_t k = 0; k < 6; ++k) cloud.points.push_back({7, 9, static_cast<uint16_t>(k * 3), 10, 200, 90});
  for (uint16_t k = 0; k < 20; ++k)
    cloud.points.push_back({static_cast<uint16_t>(k * 5), static_cast<uint16_t>(49 - k), k, static_cast<uint8_t>(k * 12),
                           40, static_cast<uint8_t>(255 - k)});
  cloud.points.push_back({60, 3, 0, 1, 2, 3});  // outside the plan
  auto put = [](const char* name, const CloudFileContents& s) { Put("cloud_view", name, testsupport::CloudFileBytes(s)); };
  CloudFileContents empty;
  put("empty", empty);
  put("points", cloud);
  CloudFileContents broken = cloud;
  broken.trailing = 3;
  put("size_mismatch", broken);
  broken = cloud;
  broken.setDataSize = true;
  broken.dataSize = 9 * 27 + 1;
  broken.trailing = 1;
  put("data_size_field", broken);
  broken = cloud;
  broken.divisor = 0;
  put("divisor_zero", broken);
  broken = cloud;
  broken.divisor = 100;
  broken.heightResolution = 0;
  put("height_resolution_zero", broken);
  broken = cloud;
  broken.planWidth = broken.planHeight = 0x40000000u;
  put("huge_plan", broken);
}

// LiDAR streams: a short sweep of the room with its stand, the same with one
// check byte broken and bytes between the packets, and packets whose start
// angle falls packet by packet.
void LidarStreams() {
  testsupport::LidarSceneOptions options;
  options.revolutions = 2;
  options.packetsPerRevolution = 40;
  options.outlierFraction = 0.05;
  const Bytes room = testsupport::MakeLidarStream(options).bytes;
  Put("lidar_stream", "room", room);
  Bytes damaged(room.begin(), room.begin() + 49 * 20);
  damaged[49 * 3 + 46] ^= 0x5A;
  damaged.insert(damaged.begin() + 49 * 7, {0x54, 0x2C, 0x00});
  Put("lidar_stream", "damaged", damaged);
  Bytes falling;
  for (int p = 0; p < 60; ++p) {
    uint16_t distance[12];
    for (int k = 0; k < 12; ++k) distance[k] = static_cast<uint16_t>(k == 5 ? 0 : 1500 + 40 * k);
    const uint16_t start = static_cast<uint16_t>(20000 - p);
    const Bytes record = testsupport::MakeLidarRecord(start, static_cast<uint16_t>(start + 1), distance,
                                                      static_cast<uint16_t>(400 * p));
    falling.insert(falling.end(), record.begin(), record.end());
  }
  Put("lidar_stream", "falling", falling);
}

// The camera's setting.ini as its settings writer lays it out, one with CR LF
// line ends and values out of range, and number files.
void CameraSettings() {
  Put("camera_settings", "saved",
      std::string("capturemode=2\nstrobemode=1\nisomode=0\nevcompval=-3\nmanualexpsus=10000\nmanualiso=100\n"
                  "delaymode=8\nsaveraw=0\nbtnsetting=1\nshutdownmode=5\nmutemode=1\nthumbcamidx=12\n"
                  "wirelessid=3\nprefix=Room_1\n"));
  Put("camera_settings", "out_of_range",
      std::string("capturemode=99\r\nevcompval=-100\r\nmanualexpsus=-5\r\nprefix=../x\r\nwirelessid=12\r\n"
                  "prefix=ABCDEFGHIJKL\r\n=\r\nnoequals\r\n"));
  Put("camera_settings", "number", std::string("7\n"));
  Put("camera_settings", "device_files", std::string("plusvertexx=-1234567\nplusvertexy=89\ndeviceid=4\n"
                                                     "lanaddress=127.0.0.1\n"));
  Put("camera_settings", "device_files_bad", std::string("deviceid=12\r\nlanaddress=127.0.0.300\r\nplusvertexx=x\r\n"));
  // The largest info.ini the camera adopts, and one byte more.
  for (size_t bytes : {1023, 1024}) {
    std::string text = "deviceid=3\nlanaddress=127.0.0.1\n";
    text += std::string(bytes - text.size() - 1, '#') + "\n";
    Put("camera_settings", "info_" + std::to_string(bytes), text);
  }
}

// Spot files as the bright-spot search writes them: single bright pixels of
// a small frame (one to a region, so that they stand out) near its corners
// and edges, of two lenses and exposures.
void SpotFiles() {
  constexpr int kWidth = 96, kHeight = 64;
  std::vector<uint8_t> luma(static_cast<size_t>(kWidth) * kHeight, 40);
  const int dots[][2] = {{1, 1}, {10, 50}, {62, 94}, {30, 47}, {0, 70}};
  for (const auto& d : dots) luma[static_cast<size_t>(d[0]) * kWidth + d[1]] = 250;
  const std::string path = gRoot + "/spots.tmp";
  std::remove(path.c_str());
  AppendBrightSpots(0, 2, kWidth, kHeight, luma.data(), path.c_str());
  AppendBrightSpots(3, 0, kWidth, kHeight, luma.data(), path.c_str());
  std::ifstream in(path, std::ios::binary);
  const std::string spots((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path.c_str());
  Put("spot_list", "bright_spots", spots);
  Put("spot_list", "bright_spots_cut", spots.substr(0, spots.size() - 3));
}

// The camera's binary files behind the byte that chooses them (0
// CameraConf_800, 1 CameraVignet_800, 2 fixfile.bin, 3 a firmware image).
void CameraFiles() {
  const auto put = [](const std::string& name, char selector, const std::string& bytes) {
    Put("camera_files", name, std::string(1, selector) + bytes);
  };
  const OriCapture capture = OriCapture::Make();
  std::string conf(reinterpret_cast<const char*>(capture.lenses.data()), capture.lenses.size() * sizeof(TagCameraConfInfo));
  put("conf", 0, conf);
  TagCameraConfInfo wide = capture.lenses[0];
  wide.lensType = 12;
  std::memcpy(&conf[0], &wide, sizeof wide);
  put("conf_lens_type_12", 0, conf);
  put("vignet_one", 1, std::string(reinterpret_cast<const char*>(capture.vignets.data()), sizeof(TagCameraVignetInfo)));
  put("vignet_short", 1, std::string(reinterpret_cast<const char*>(capture.vignets.data()), 600));
  put("fixfile", 2, std::string("PQBIN\x01\x00\x00\x00", 9) + std::string(64, '\x5A'));
  // Signed with the key pair the target derives from the same seed.
  unsigned char seed[crypto_sign_SEEDBYTES], pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
  for (size_t i = 0; i < sizeof seed; ++i) seed[i] = static_cast<unsigned char>(i * 37 + 11);
  if (sodium_init() < 0 || crypto_sign_seed_keypair(pk, sk, seed) != 0) return;
  std::string program(300, '\0');
  for (size_t i = 0; i < program.size(); ++i) program[i] = static_cast<char>(i * 7919 >> 3);
  unsigned char signature[crypto_sign_BYTES];
  crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(program.data()), program.size(), sk);
  const std::string trailer = std::string(reinterpret_cast<const char*>(signature), sizeof signature) + "TORVSIG1";
  put("firmware_signed", 3, program + trailer);
  put("firmware_unsigned", 3, program);
  put("firmware_trailer_only", 3, trailer);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_fuzz_seeds FOLDER\n");
    return 2;
  }
  gRoot = argv[1];
  Captures();
  Templates();
  Containers();
  ReaderContainers();
  PackerInputs();
  DrevoltReplies();
  CalibrationReplies();
  UploadReplies();
  ApiRequests();
  Tours();
  TourOpenSeeds();
  ViewerSeeds();
  NodeContainers();
  CloudFiles();
  Jpegs();
  Replies();
  CaptureListInputs();
  CameraApiRequests();
  Requests();
  SerialFrames();
  HttpHeads();
  CloudViewFiles();
  LidarStreams();
  CameraSettings();
  SpotFiles();
  CameraFiles();
  return 0;
}
