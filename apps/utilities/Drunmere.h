// Drunmere: tiled containers (".pno") back into single equirectangular JPEGs
// carrying the panorama EXIF and XMP blocks, one table row each.
#pragma once

#include <QMainWindow>

#include <cstdint>
#include <memory>

#include "stitch/core/OriRecords.h"

class QLabel;
class QPushButton;
class QSlider;
class QTableWidget;
class UserDialogs;

class Ui_DrunmereClass {
public:
  QWidget* centralWidget = nullptr;
  QTableWidget* tableWidget = nullptr;
  QPushButton* selectButton = nullptr;
  QPushButton* processButton = nullptr;
  QLabel* qualityLabel = nullptr;
  QSlider* qualitySlider = nullptr;

  void setupUi(QMainWindow* window);
  void retranslateUi(QMainWindow* window);
};

class Drunmere : public QMainWindow {
  Q_OBJECT

public:
  static constexpr int kTileBytes = 196608;

  explicit Drunmere(QWidget* parent = nullptr, UserDialogs* dialogs = nullptr);
  ~Drunmere() override;

  bool Unpack(const QString& pnoPath, const QString& jpgPath);
  const QString& Message() const { return message; }

  // One tile (exactly width x height) to B,G,R.
  static bool LoadJPGBuf(uint8_t* output, int* width, int* height, const uint8_t* data, int size, bool bottomUp);
  // B,G,R pixels to a 4:4:4 JPEG in output (room for the encoder's worst
  // case): the size, or -1.
  static long SaveJPGBuf(uint8_t* output, unsigned long capacity, const uint8_t* pixels, uint8_t* yuv, int width,
                         int height, int quality, bool bottomUp);
  // The 749-byte EXIF block of the header's bracket (0, 1, else 2); -1 when
  // capacity is below 749.
  static int CreateExifData(uint8_t* output, int capacity, const TagRawImageInfo& header, int bracket, int width,
                            int height);
  // The 3,689-byte XMP block; -1 when capacity is below that.
  static int CreateXmpData(uint8_t* output, int capacity, const TagRawImageInfo& header);

  Ui_DrunmereClass ui;

public slots:
  void SelectFiles();
  void StartProcess();
  void QualityChanged(int quality);

private:
  bool Fail(const QString& text);

  UserDialogs& dialogs;
  QString message;
  std::unique_ptr<uint8_t[]> tileBuf;
  std::unique_ptr<uint8_t[]> imageBuf;
  std::unique_ptr<uint8_t[]> yuvBuf;
  size_t bufSize = 0;
  size_t outCapacity = 0;
};
