// The upload dialog: the cloud account's e-mail and password, the name of
// the album to create, the progress bar and the two buttons. The main
// window reads and changes the form's widgets directly; the entries live
// only in the line edits.
#pragma once

#include <QDialog>

class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

class Ui_UploadManager {
public:
  QHBoxLayout* horizontalLayout_2 = nullptr;
  QVBoxLayout* verticalLayout = nullptr;
  QGridLayout* gridLayout = nullptr;
  QLabel* labelAccount = nullptr;
  QLineEdit* lineAccount = nullptr;
  QLabel* labelPw = nullptr;
  QLineEdit* linePw = nullptr;
  QLabel* labelAlbumName = nullptr;
  QLineEdit* lineAlbumName = nullptr;
  QProgressBar* progressUpload = nullptr;
  QHBoxLayout* horizontalLayout = nullptr;
  QPushButton* buttonUpload = nullptr;
  QPushButton* buttonCancel = nullptr;

  void setupUi(QDialog* dialog);
  void retranslateUi(QDialog* dialog);
};

class UploadManager : public QDialog {
  Q_OBJECT

public:
  explicit UploadManager(QWidget* parent);
  ~UploadManager() override;

  Ui_UploadManager ui;

public slots:
  // Hides the dialog; its entries stay for the next opening.
  void Cancel();
};
