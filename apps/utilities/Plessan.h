// Plessan: panorama JPEGs with their ".inf" header files become tiled
// containers, one table row each, converted one after the other.
#pragma once

#include <QMainWindow>

#include "apps/utilities/BatchTable.h"

class UserDialogs;

class Ui_PlessanClass : public BatchForm {
public:
  void setupUi(QMainWindow* window);
  void retranslateUi(QMainWindow* window);
};

class Plessan : public QMainWindow {
  Q_OBJECT

public:
  explicit Plessan(QWidget* parent = nullptr, UserDialogs* dialogs = nullptr);
  ~Plessan() override;

  Ui_PlessanClass ui;

public slots:
  void SelectFiles();
  void StartProcess();

private:
  UserDialogs& dialogs;
};
