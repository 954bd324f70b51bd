// The depth step of a depth capture: the capture's LiDAR data, decoded into
// one DepthPoint per sample and classified, and the depth or per-view
// outputs made from them. One module per job, made and deleted by the job
// driver.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "stitch/output/CalibrationRecords.h"
#include "stitch/output/DepthMesh.h"
#include "stitch/output/DepthPoint.h"
#include "stitch/output/LidarDecoder.h"

class RawFileReader;
class TrigTables;

// Results of the depth and per-view outputs.
enum DepthOutputResult {
  kDepthOutputsDone = 0,
  kDepthOutputFailed = -40,   // a requested depth file could not be written
  kCalibrationFailed = -41    // targets not found, empty measurements or files not written
};

// The panorama picture the depth outputs colour their files from: blue,
// green, red pixels, rows of 3 x width bytes; height rows (width rows for a
// square texture, whose lower half repeats the panorama turned round).
struct PanoramaColours {
  struct Free {
    void operator()(unsigned char* p) const;
  };
  std::unique_ptr<unsigned char, Free> pixels;
  int width = 0, height = 0;
  int rows = 0;
  // Polar angles of the picture's top and bottom edges (0 and pi for the
  // whole sphere); columns run against longitude, -pi at the right edge.
  double polarTop = 0, polarBottom = 3.141592653589793;
  const unsigned char* Pixel(int row, int column) const {
    return pixels.get() + (static_cast<size_t>(row) * width + column) * 3;
  }
  // The pixel a direction falls on.
  const unsigned char* At(double longitude, double polar) const;
};

// Reads the container's top level into a picture of its own size (width x
// width with square set, also written as the JPEG outPath when that is not
// empty). *result gets the PanoJpegResult. Null when it did not read.
std::unique_ptr<PanoramaColours> ReadContainerColours(const char* path, const char* outPath, bool square,
                                                      int chromaFlag, int quality, int* result);

// Whether a point takes part in a selection: none of the flags invalid,
// isolated, occluded or leg sector; for selection 0 the front half, for 1
// the back half, for 2 either.
bool IsSelectedPoint(const DepthPoint& point, int selection);

// The panorama size of the job context's resolution level: width
// round(sqrt(2)^level), height half of it.
void ContextPanoramaSize(int* width, int* height);

class DepthModule {
public:
  DepthModule();
  ~DepthModule();
  DepthModule(const DepthModule&) = delete;
  DepthModule& operator=(const DepthModule&) = delete;

  // Reads the capture's LiDAR data. extrinsicsSource 0 takes the sensor pose
  // stored in the chunk, 1 and 2 the built-in sets of the per-view outputs.
  // False when there is no LiDAR chunk, the stream was cancelled, the read
  // failed, the stored pose is not usable or the data cannot be held.
  bool LoadLidarData(RawFileReader* reader, int extrinsicsSource);
  // Whether the last LoadLidarData found a LiDAR chunk (usable or not).
  bool LidarFound() const { return lidarFound_; }
  // Decodes the loaded data into the point list, frees the data and runs the
  // isolation and occlusion passes. False only when memory ran out (the list
  // is then empty).
  bool BuildPoints();

  // The classification passes (see DepthClassification.h).
  void FilterPoints();
  void MarkOccluded(int half);
  void MarkLegSectors();
  // Turns the directions into the levelled panorama frame of the job context
  // (rotation, then heading).
  void AlignToPanorama();

  // The depth outputs, beside the panorama under its name: the 16-bit depth
  // image "_depth.png", the coloured point list ".pts", and for mesh mode 1
  // or 2 the square texture "_u1_v1.jpg" with the mesh ".obj" and ".mtl"
  // (mode 2 leaves out points on the triangles' planes); the standard
  // edition also appends the point cloud, plan and depth grid to the
  // container and gives it its ".pno" name. Stages 24 to 28. A
  // DepthOutputResult: kDepthOutputFailed when a requested file was not
  // written.
  int WriteDepthOutputs(bool depthImage, bool pointList, int meshMode);
  // Reads the panorama picture (the container in the standard edition, the
  // panorama JPEG in the Pro edition), writes the square texture when asked
  // and the point list of the selection when asked. *written tells whether
  // every asked-for file was written. Null when the picture was not read.
  std::unique_ptr<PanoramaColours> WriteColourOutputs(int selection, bool pointList, bool squareTexture,
                                                      bool* written);
  // The mesh of the selected points, in list order.
  bool BuildMesh(int selection, bool meshOption);
  // The mesh's depth raster as "_depth.png"; true when the file was written.
  bool WriteDepthPngs();
  // The mesh as ".obj" and ".mtl"; true when both were written.
  bool WriteMeshFiles(int textureWidth);
  // The ".pts" point list coloured from the picture; true when written.
  bool WritePointCloudPts(int selection, const PanoramaColours& colours);

  // The per-view outputs of output types 500..699: the LiDAR calibration run.
  // The calibration files go to outputFolder; extrinsicsSource names the
  // built-in set the fit starts from. A DepthOutputResult.
  int WriteViewOutputs(const char* outputFolder, int extrinsicsSource);
  // Finds the boards of one sweep half (0 front, 1 back) around the camera's
  // targets from the half's mesh and points, makes its five depth views and
  // replaces the targets by the boards' directions. False when a target has
  // no board samples. The views are written with the calibration files
  // (WriteViewJpgs), so that a failed run leaves no file.
  bool WriteViewDepthJpgs(int half, TargetMeasure measures[kCalibTargets], CalibTarget targets[kCalibTargets],
                          const TargetSize sizes[kCalibTargets]);
  // The depth views made so far, then the camera crops with the front and
  // back targets marked.
  void WriteViewJpgs(const CalibTarget camera[kCalibTargets], const CalibTarget front[kCalibTargets],
                     const CalibTarget back[kCalibTargets], CalibrationCrops& crops);
  // Fits the sensor pose to the targets and writes "LidarConf_800" and
  // "LidarConfResult" into folder. front and back are recomputed with the
  // fitted pose. True when both files were written.
  bool WriteLidarConfFiles(const CalibTarget camera[kCalibTargets], const TargetMeasure frontMeasures[kCalibTargets],
                           CalibTarget front[kCalibTargets], const TargetMeasure backMeasures[kCalibTargets],
                           CalibTarget back[kCalibTargets], const char* folder, int extrinsicsSource);
  // One grid pass of the fit about the current pose with the given step;
  // leaves the best pose set and returns its error.
  double RefineExtrinsics(double step, const CalibTarget camera[kCalibTargets],
                          const TargetMeasure frontMeasures[kCalibTargets], CalibTarget front[kCalibTargets],
                          const TargetMeasure backMeasures[kCalibTargets], CalibTarget back[kCalibTargets]);
  // Error of the current pose; recomputes front and back.
  double CalibrationError(const CalibTarget camera[kCalibTargets], const TargetMeasure frontMeasures[kCalibTargets],
                          CalibTarget front[kCalibTargets], const TargetMeasure backMeasures[kCalibTargets],
                          CalibTarget back[kCalibTargets]) const;

  std::vector<DepthPoint>& Points() { return points_; }
  const std::vector<DepthPoint>& Points() const { return points_; }
  LidarDecoder& Decoder() { return decoder_; }
  DepthMesh& Mesh() { return mesh_; }
  const std::vector<unsigned char>& LidarData() const { return lidarData_; }

  // The base name of the outputs: the context's output path less its
  // extension.
  static std::string OutputBase();

private:
  TrigTables* tables_;
  LidarDecoder decoder_;
  std::vector<unsigned char> lidarData_;
  bool lidarFound_ = false;
  std::vector<DepthPoint> points_;
  DepthMesh mesh_;
  // Depth views of the calibration run waiting to be written: name, pixels.
  std::vector<std::pair<std::string, std::vector<unsigned char>>> pendingViews_;
};
