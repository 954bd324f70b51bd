// Drunmere: tiled containers (".pno") back into single equirectangular JPEGs
// carrying the panorama EXIF and XMP blocks, one table row each.
#pragma once

#include <QMainWindow>

#include "apps/utilities/PanoUnpacker.h"

#include "apps/utilities/BatchTable.h"

class QLabel;
class QSlider;
class UserDialogs;

class Ui_DrunmereClass : public BatchForm {
public:
  QLabel* qualityLabel = nullptr;
  QSlider* qualitySlider = nullptr;

  void setupUi(QMainWindow* window);
  void retranslateUi(QMainWindow* window);
};

class Drunmere : public QMainWindow {
  Q_OBJECT

public:
  explicit Drunmere(QWidget* parent = nullptr, UserDialogs* dialogs = nullptr);
  ~Drunmere() override;

  // Converts one row; false with Message() set when it failed.
  bool Unpack(const QString& pnoPath, const QString& jpgPath);
  const QString& Message() const { return message; }

  Ui_DrunmereClass ui;

public slots:
  void SelectFiles();
  void StartProcess();
  void QualityChanged(int quality);

private:
  UserDialogs& dialogs;
  QString message;
  PanoUnpacker unpacker;
};
