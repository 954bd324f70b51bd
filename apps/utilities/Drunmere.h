// Drunmere: tiled containers (".pno") back into single equirectangular JPEGs
// carrying the panorama EXIF and XMP blocks, one table row each.
#pragma once

#include <QMainWindow>

#include "apps/utilities/PanoUnpacker.h"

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
