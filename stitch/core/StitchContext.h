// The job context: one record with a job's settings, each clamped on the way
// in, and the stage results that later stages and the writers read. One per
// job (process-wide), created by the job's set-up or by the first code that
// needs it, freed at the job's end. Written only by the job driver's thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stitch/core/NadirPose.h"
#include "stitch/core/OriRecords.h"
#include "stitch/core/StitchTemplate.h"

class RawFileReader;

class StitchContext {
public:
  StitchContext();
  ~StitchContext();
  StitchContext(const StitchContext&) = delete;
  StitchContext& operator=(const StitchContext&) = delete;

  // The job's context; created when missing.
  static StitchContext* Instance();
  // The job's context or null; never creates it.
  static StitchContext* Existing();
  static void Free();

  void SetDefaults();
  void SetTileSizeLog2(int a);
  void SetLevelExponent(int a);
  void SetLensType(int type);
  void SetOutputFormat(int format);
  void SetPanoRangeInfo(const TagPanoRangeInfo& range);
  void SetOutputVariant(int variant);
  void SetColorMode(int m);
  void SetExtendMode(int mode);
  void SetJpgTypeFlag(int type);
  void SetQuality(int q);
  void SetLogoAngle(double angle);
  void SetLogoImage(int size, const unsigned char* data);
  void SetLevelAngles(int a, int b, int compass);
  void SetLevelAngles2(int a, int b);
  void RestoreLevelAngles();
  void Set3DMode(uint8_t on);
  void SetPanoInfoFlag(uint8_t flag);
  void SetWbMode(int mode);
  void SetOutputPath(const char* path);
  void SetOutputDir(const char* dir);
  void SetCaptureName(const char* name);
  void SetWhiteBalance(double b, double g, double r);
  void SetReservedValue(double value);
  void SetContrast(double value);
  void SetColorGains(int b, int g, int r);
  void SetReservedBlock(int kind, int length);
  void SetLensOrder(int n, const int* order);
  void SetReader(RawFileReader* r);
  void SetTemplate(int mode, const char* path);
  void LoadTemplate(const StitchTemplate& block);
  void SetColorTableEntry(int index, int value);
  void SetBalancePair(int lens, int b, int g, int r);
  void SetBalanceValue(int lens, uint8_t flag);
  void SetColorModelArrays(const double* cbPerY, const double* crPerY, int n);
  void SetBandYawStep(int index, double step);
  void SetNadirPose(const NadirPose& pose);
  void SetTemplateNadirPose(const NadirPose& pose);
  void SetColorModelBlock(const uint16_t* block);

  // Number of lens-order entries the array holds.
  int LensOrderCapacity() const { return static_cast<int>(lensOrder.size()); }

  int tileSizeLog2;
  int levelExponent;
  int outputFormat;
  TagPanoRangeInfo panoRange;
  int outputVariant;
  int colorParity;
  int colorLayout;
  int extendMode;
  int jpgTypeFlag;
  int quality;
  double logoAngle;
  int logoSize;
  const unsigned char* logoData;  // inside the reader, not owned
  double levelSinA, levelCosA;
  double levelSinB, levelCosB;
  double compassAngle;
  uint8_t levelAnglesSet;
  uint8_t depthMode;
  uint8_t panoInfoFlag;
  int wbMode;
  std::string outputPath;
  std::string outputDir;
  std::string captureName;  // the capture's name, as the job was called with it
  double wbGains[3];  // B, G, R
  double reservedValue;
  double contrast;
  uint16_t colorModel[kColorModelTiles][kColorModelCurveValues];  // local tone curves
  int colorGains[3];  // Q14 B, G, R
  int panoInfoKind;
  int reservedBlockLength;
  std::vector<uint16_t> lensOrder;
  int templateMode;
  std::string templatePath;
  StitchTemplate stitchTemplate;
  int lensType;
  int colorMatrix[3][3];  // Q8, rows sum to 256
  NadirPose nadirPose;    // live pose of the nadir image
  RawFileReader* reader;  // the job's reader, for cancel checks; not owned
};
