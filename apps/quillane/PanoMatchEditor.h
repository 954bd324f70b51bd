// The manual-link dialog: two panoramas side by side in pair-mode sphere
// views, the point pairs the user places (one marker in each panorama per
// pair), and the command that hands three or more pairs to the linking
// library, which solves the link and places every panorama anew. Closing
// only hides the dialog; the main window reuses it for the next link.
#pragma once

#include <QDialog>
#include <QImage>

#include <vector>

#include "apps/quillane/HotSpotOwner.h"
#include "apps/quillane/TourRecords.h"

class HotSpotWidget;
class QHBoxLayout;
class QPushButton;
class QSpacerItem;
class QVBoxLayout;
class QuillanePC;
class UserDialogs;

class Ui_PanoMatchEditor {
public:
  QVBoxLayout* verticalLayout_2 = nullptr;
  QVBoxLayout* verticalLayout = nullptr;
  QHBoxLayout* horizontalLayout_2 = nullptr;
  QPushButton* buttonAddPair = nullptr;
  QPushButton* buttonDelPair = nullptr;
  QHBoxLayout* horizontalLayout = nullptr;
  HotSpotWidget* widgetAddLink0 = nullptr;
  HotSpotWidget* widgetAddLink1 = nullptr;
  QHBoxLayout* horizontalLayout_3 = nullptr;
  QPushButton* buttonAddLink = nullptr;
  QPushButton* buttonCancel = nullptr;

  void setupUi(QDialog* dialog);
  void retranslateUi(QDialog* dialog);
};

class PanoMatchEditor : public QDialog, public HotSpotOwner {
  Q_OBJECT

public:
  // dialogs shows the dialog's message boxes (the owner's in the editor).
  PanoMatchEditor(QuillanePC* parent, UserDialogs& dialogs);
  ~PanoMatchEditor() override;

  // The image the owner paints panorama 0 (the first) or any other into.
  QImage* GetPanoImage(int i);
  // The two panoramas' identifier texts (16 bytes each); the pairs start
  // empty and both views upload their panoramas again.
  void SetPanoID(const char* idA, const char* idB);
  void SelCurrentLinkPair(int index) override;
  int CurrentLinkPairIndex() const override { return currentPair; }

public slots:
  void AddLinkPair();
  void DelLinkPair();
  void Cancel();
  void AddLink();

private:
  friend struct PanoMatchEditorTestAccess;

  Ui_PanoMatchEditor ui;
  QuillanePC* owner;
  UserDialogs& dialogs_;
  char panoIdA[16] = {};
  char panoIdB[16] = {};
  QImage panoImageA, panoImageB;
  QImage crossImage, crossSelImage, digitImage, digitSelImage;
  std::vector<TagLinkPair> pairs;
  int32_t currentPair = -1;
};
