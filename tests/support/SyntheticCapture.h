// Synthetic captures: a known scene rendered through the lens model into a
// complete .ori container, with a ground truth to score later stages against.
//
//   testsupport::SyntheticOptions options;          // sphere at infinity, 3 exposures
//   testsupport::SyntheticCapture capture;
//   std::string error;
//   if (!testsupport::MakeSyntheticCapture(options, &capture, &error)) ...
//   testsupport::WriteSyntheticCapture(capture, "/tmp/shot.ori", &error);
//   // writes /tmp/shot.ori, /tmp/shot.truth.txt and /tmp/shot.truth.png
//
// The camera: 25 lenses on the nominal body (two caps of two, three rings of
// seven), each lens looking out along its position direction, caps rolled a
// quarter turn one way and ring lenses the other way (portrait sensors,
// mounted the other way up), focal 1.0404 in units of the preview's half
// diagonal. Known perturbations of aim, roll, centre and focal give the true
// geometry; the lens records hold the nominal calibration (or the truth).
//
// The images: every lens at half size (1632 x 1224, quality 85) and full size
// (3264 x 2448, quality 95), 4:2:0, for 3 or 6 exposures. A pixel holds
// sRGB(radiance * exposure * shading): the exposure is the header's shutter
// lines times gain relative to the middle exposure, and the shading is the
// inverse of the lens's vignetting curve (linear in light, over the distance
// from the image centre with 1 at the corner), so that the stitching
// library's vignetting gain undoes it. Rows of the JPEG are top-down; the lens
// model's y axis points up the picture (the library's previews are stored
// bottom-up).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/LidarStream.h"
#include "tests/support/OriWriter.h"
#include "tests/support/SyntheticScene.h"

namespace testsupport {

// Geometry of one lens. Angles in radians; centre and focal in normalized
// image units (one unit = the half diagonal of the 1600 x 1200 preview,
// 999.25 preview pixels).
struct SyntheticLensGeometry {
  double positionYaw = 0, positionPolar = 0, positionRadius = 0;  // lens centre on the body
  double yaw = 0, polar = 0, tilt = 0;                            // optical axis and roll
  double centreX = 0, centreY = 0;                                // principal-point offset
  double focal = 0;
  void Position(double xyz[3]) const;
};

// Uniform random deviations from the nominal geometry, at most these amounts.
struct SyntheticPerturbation {
  double aim = 0;     // angle between the nominal and the true optical axis
  double tilt = 0;    // roll, radians
  double centre = 0;  // each principal-point coordinate, normalized units
  double focal = 0;   // relative: true focal = nominal * (1 + d)
  uint32_t seed = 1;
};

// A rectangle of every rendered lens image (preview pixels, picture rows
// from the top, x0 <= x < x1, y0 <= y < y1) whose light is multiplied by
// `gain`: a window or a patch of sky brighter than the middle exposure can
// hold, textured like the rest of the scene. gain 0: none.
struct SyntheticBrightRegion {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  double gain = 0;
};

// A disc of constant radiance (red, green, blue) in every rendered lens
// image that moves between the brackets: in exposure e its centre is
// (x + e stepX, y + e stepY), preview pixels from the top left. radius 0:
// none.
struct SyntheticMover {
  double x = 0, y = 0, stepX = 0, stepY = 0, radius = 0;
  double radiance[3] = {0.05, 0.05, 0.05};
};

// A textured area of the scene brighter than white: the texture's radiance
// inside the longitude/polar rectangle (radians, as SyntheticLight) is
// multiplied by `gain`, the same in every lens that sees it and in the
// ground truth. gain 0: none.
struct SyntheticBrightArea {
  double lonMin = 0, lonMax = 0, polarMin = 0, polarMax = 0;
  double gain = 0;
};

// A disc of constant radiance (red, green, blue) on the scene sphere that
// moves between the brackets, seen alike by every lens: in exposure e its
// centre is at (lon + e stepLon, polar + e stepPolar), its angular radius
// `radius` (radians). Not part of the ground truth. radius 0: none.
struct SyntheticSceneMover {
  double lon = 0, polar = 0, stepLon = 0, stepPolar = 0, radius = 0;
  double radiance[3] = {0.05, 0.05, 0.05};
  // Whether direction (lon, polar) lies inside the disc of exposure e.
  bool Covers(int e, double lon, double polar) const;
};

// A coded marker lying on the ground below the column camera (metres, in
// the camera's frame; unit: the marker unit of NadirMarkerArt).
struct SyntheticGroundMarker {
  double x = 0, y = 0, unit = 0.01, rotation = 0;
  uint16_t code = 0;
};

// Ground plane of the column camera's captures: a textured grey floor `height` metres
// below the camera centre out to `radius`, with coded markers. Image 30 (the
// nadir image of 31-image captures) shows the ground as the library's
// placement reads it through the reference lens 2, carried by the plane
// transform nadirPose (rotation, scaleX, scaleY, perspective, shear, shiftX,
// shiftY, the NadirPose record's first seven values): the pose the library
// should find.
struct SyntheticGround {
  double height = 0;  // 0: no ground
  double radius = 6;
  std::vector<SyntheticGroundMarker> markers;
  double nadirPose[7] = {};
};

// Ground with twenty markers in the ring that the bottom row's nadir view
// covers, one pair per column sector, `height` metres down; nadirPose 0.
SyntheticGround NadirMarkerGround(double height = 1.5);

// The plane transform of a nadir pose on a ground point g (units of the
// nadir view: horizontal distance over height times 2.3136533880423835), and
// its inverse.
void ApplyNadirTransform(const double pose[7], double gx, double gy, double* x, double* y);
void InvertNadirTransform(const double pose[7], double x, double y, double* gx, double* gy);

struct SyntheticOptions {
  SyntheticSceneKind scene = SyntheticSceneKind::kSphere;
  SyntheticRoom room;
  uint32_t seed = 1;        // procedural texture
  std::string texturePath;  // equirectangular JPEG or PNG instead of the procedural texture
  int textureWidth = 8192;  // procedural texture width
  int exposures = 3;        // 3 or 6
  int baseExposure = 6000;  // metered exposure value of the middle bracket
  double brightness = 0.8;  // linear level of radiance 1 at the middle exposure
  bool vignetting = true;   // shade the images and record the curves
  SyntheticPerturbation perturbation;
  bool recordsFromTruth = false;  // write the true geometry into the lens records
  std::vector<int> lenses;        // lenses to render (empty: all 25); others get empty frames
  bool halfSize = true, fullSize = true;
  int threads = 0;        // 0: one per core, at most 8
  int truthWidth = 4096;  // ground-truth equirectangular image width
  int lensType = 10;
  // The colour-area scene (SyntheticScene::ColourAreas) instead of the
  // procedural pattern.
  bool colourAreas = false;
  // Saturation of the colour areas' hues (1 as listed, 0 grey).
  double colourAreaSaturation = 1.0;
  // Per-channel radial colour shading of strength s along the lens type's
  // shading curves g (the library's lensTypeShading): every channel's light
  // is divided by 1 + s g(rho) / 65536, rho the distance from the image
  // centre in units of the half diagonal, so that a colour table of strength
  // s takes it out again. 0: none.
  double colourShading = 0;
  // Frames coded through the camera response that the library's preview
  // path inverts (its colour matrix and camera curve, CameraResponse in the
  // source) instead of plain sRGB, so that the library's linear light is the
  // rendered light channel by channel.
  bool cameraResponse = false;
  // Per lens, blue, green and red factors multiplying the lens's light in
  // linear light (a known gain error of the lens); empty or missing lenses:
  // 1.0.
  std::vector<std::array<double, 3>> lensGains;
  // The camera stands tilted: the scene's up direction seen from it is that
  // of level angles cameraTilt[0] (about y) and cameraTilt[1] (about x),
  // radians (SyntheticScene::SetTilt).
  double cameraTilt[2] = {0, 0};
  // The header's gyro angles (vertexX, vertexY, 1e-8 rad): with gyroAngles
  // set, the tilt plus gyroError; otherwise left 0.
  bool gyroAngles = false;
  double gyroError[2] = {0, 0};
  // A global colour cast: every channel's light multiplied by its factor
  // (blue, green, red), as a camera with an off white balance records it.
  double colourCast[3] = {1.0, 1.0, 1.0};
  // The scene's texture and lights in neutral greys of the same luminance
  // (the procedural pattern or an image file; not the colour areas).
  bool neutralGrey = false;
  SyntheticBrightRegion brightRegion;
  SyntheticMover mover;
  SyntheticBrightArea brightArea;
  SyntheticSceneMover sceneMover;
  // The header's hdrMode instead of the default (2 for three exposures, 4
  // for six); 6 makes a six-bracket merge use merge mode 5.
  int hdrMode = 0;
  // Bracket values of the exposures (each as baseExposure is), instead of
  // the default ladders (3: e/4, e, 4e; 6: e/8, e/4, e/2, e, 2e, 4e).
  std::vector<int> brackets;
  // Keep each rendered lens's linear radiance at preview size
  // (SyntheticCapture::lensRadiance).
  bool keepLensRadiance = false;
  // The rotating three-lens camera instead of the 25-lens body: 30 images
  // (ten columns of a top, middle and bottom lens, 36 degrees apart; the
  // lens and vignetting records hold column 0; 36 positions) or 31 (plus the
  // nadir image at position 30, multiShootMode bit 0). 0: the 25-lens
  // camera. The aims are the nominal column aims (NominalColumnLens); the
  // perturbation does not apply.
  int columnImages = 0;
  // The column camera's ground (no ground when its height is 0).
  SyntheticGround ground;
  // A depth capture of the room: the column camera as device 11 with
  // multiShootMode 2 (plus the nadir bit for 31 images), carrying the LiDAR
  // chunk of `lidar` with its room replaced by `room`, so that the stream
  // sweeps the same walls the images show, from the camera centre in the
  // scene's frame. Needs the room scene, the column camera, no pillar and no
  // camera tilt (the stream knows neither). The stand's legs appear only in
  // the stream; turn lidar.stand off for a stream of the room alone.
  bool depthCapture = false;
  LidarSceneOptions lidar;
};

// Everything a scorer needs to know about the capture.
struct SyntheticTruth {
  SyntheticSceneKind scene = SyntheticSceneKind::kSphere;
  SyntheticRoom room;
  double cameraTilt[2] = {0, 0};  // the scene's up direction seen from the camera, as level angles
  uint32_t seed = 0;
  std::string texture;                          // "procedural" or the texture path
  bool neutralGrey = false;                     // texture and lights made neutral grey
  SyntheticBrightArea brightArea;
  std::vector<SyntheticLensGeometry> lenses;    // true geometry the images were rendered with
  std::vector<SyntheticLensGeometry> recorded;  // what the lens records decode to
  int exposures = 3;
  double exposureScale[6] = {};  // linear level of radiance 1 per exposure (before shading)
  int middleExposure = 1;        // exposure the thumbnail and the truth image use
  std::string truthImage;        // file name of the equirectangular image, beside the truth file
  int truthWidth = 0, truthHeight = 0;
};

struct SyntheticCapture {
  OriCapture capture;
  SyntheticTruth truth;
  // The depth capture's LiDAR stream with the true surface point of every
  // sample (empty otherwise); capture.lidar holds its chunk.
  LidarStream lidar;
  SyntheticScene scene;
  double renderSeconds = 0;  // rendering and encoding, wall clock
  // The ground truth in linear radiance beside the 8-bit frames, when the
  // options keep it: per rendered lens, 1632 x 1224 pixels of three floats
  // (red, green, blue), picture rows from the top; the scene's radiance with
  // the bright region, without vignetting or colour shading and without the
  // mover. A pixel of exposure e holds the light radiance x exposureScale[e].
  std::vector<std::vector<float>> lensRadiance;
};

// The nominal 25-lens body: position and aim of lens k, with the roll, centre
// and focal of the synthetic camera.
SyntheticLensGeometry NominalLens(int k);
// Image k (0 .. 30) of the column camera: position of the library's column
// layout, aims of column 0 turned by -36 degrees per column (top 45, middle
// 95 and bottom 140 degrees from the zenith, portrait sensors with the
// image's +x towards the nadir), focal 1.0404.
// Image 30 is rendered through lens 2's geometry (see SyntheticGround).
SyntheticLensGeometry NominalColumnLens(int k);
// Order in which the lens records chain their aims (each relative to the one before).
const int* AimChainOrder();

// Encodes true absolute aims into chained lens records and decodes records
// back into absolute geometry (positions are the nominal ones), both through
// the library's table sphere rotation so that the decoded aims match what the
// stitching library reconstructs. False when a value leaves the records' range.
bool EncodeLensRecords(const std::vector<SyntheticLensGeometry>& lenses, int lensType,
                       std::vector<TagCameraConfInfo>* records, std::string* error);
std::vector<SyntheticLensGeometry> DecodeLensRecords(const std::vector<TagCameraConfInfo>& records);

// The vignetting curve of a lens record at radius rho (0 centre, 1 corner),
// interpolated as the stitching library does.
double VignetCurve(const TagCameraVignetInfo& record, int channel, double rho);

// Shutter lines, frame lines, line length and gain of one bracket value, by
// the camera's hand-held rule.
OriExposure BracketExposure(int bracketValue);

// The lens and vignetting records a capture made with these options carries
// (the camera's CameraConf_800 and CameraVignet_800).
bool MakeCalibrationRecords(const SyntheticOptions& options, std::vector<TagCameraConfInfo>* lenses,
                            std::vector<TagCameraVignetInfo>* vignets, std::string* error);

bool MakeSyntheticCapture(const SyntheticOptions& options, SyntheticCapture* out, std::string* error);

// Renders the lens previews of the options' scene and true geometry (all
// lenses, middle exposure, colour shading, no vignetting) straight into the
// library's preview form: three planes of 1632 x 1224 bytes (blue, green,
// red, rows from the bottom of the picture), each byte the job's tone code
// of the light, (toneEncode[linear] + 128) >> 8 with linear light on the
// tables' 2^20 scale. planesOf(lens) gives the destination of a lens; a lens
// without one is not rendered. The column camera renders its 30 or 31 images.
bool RenderLibraryPreviews(const SyntheticOptions& options, const uint16_t* toneEncode,
                           const std::function<uint8_t*(int lens)>& planesOf, std::string* error);

// Renders the light that each lens of options.lenses (empty: all) receives,
// at w x h pixels, as the capture's frames see it (true geometry,
// vignetting and colour shading) before exposure and coding: three uint16
// per pixel (red, green, blue), light = 16 (v / 65535)^2, rows top-down.
// `take` gets each lens in turn. *reference is the exposure (shutter lines x
// line length x gain) of the middle bracket, at which light 1.0 has the level
// options.brightness.
bool RenderLensLight(const SyntheticOptions& options, int w, int h,
                     const std::function<bool(int lens, const std::vector<uint16_t>& light)>& take, double* reference,
                     std::string* error);

// Writes the capture and its ground truth beside it: for OUT.ori the files
// OUT.truth.txt and OUT.truth.png.
bool WriteSyntheticCapture(const SyntheticCapture& capture, const std::string& oriPath, std::string* error);
std::string TruthPathFor(const std::string& oriPath);
bool WriteSyntheticTruth(const SyntheticTruth& truth, const std::string& path, std::string* error);
bool ReadSyntheticTruth(const std::string& path, SyntheticTruth* truth, std::string* error);

}  // namespace testsupport
