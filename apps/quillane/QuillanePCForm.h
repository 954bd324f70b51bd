// The controls of the tour editor's main window, laid out as its form
// describes them: the panorama list on the left, the link page (links,
// automatic and manual linking, the navigation map settings, the two link
// views, the plan and the point cloud) and the hot-spot page (the panorama
// view with the photo and text hot-spot editors). The captions are the
// form's Chinese source texts, translated by retranslateUi.
#pragma once

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QMainWindow;
class QMenu;
class QMenuBar;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTableWidget;
class QTabWidget;
class QWidget;
class QAction;
class HotSpotWidget;
class PicWidget;
class PntCloudWidget;
class UserDialogs;

class Ui_QuillanePCClass {
public:
  // Builds every control into the window; the point-cloud view asks its
  // questions through dialogs. Ends with the texts applied and both tab
  // widgets on their first page.
  void setupUi(QMainWindow* window, UserDialogs* dialogs);
  void retranslateUi(QMainWindow* window);

  QAction* actionNew;
  QAction* actionOpen;
  QAction* actionSave;
  QAction* actionSaveAs;
  QAction* actionQuit;
  QAction* actionPreview;
  QAction* actionUpload;
  QWidget* centralWidget;
  QListWidget* listPano;
  QPushButton* buttonAddPano;
  QPushButton* buttonDelPano;
  QTabWidget* tabMain;
  QWidget* tabSubLink;
  QGroupBox* groupSetEntryPano;
  QLabel* labelSelEntryPano;
  QComboBox* comboSelEntryPano;
  QTableWidget* tableLink;
  QPushButton* buttonDelLink;
  QGroupBox* groupAutoLink;
  QProgressBar* progressAuto;
  QPushButton* buttonAutoGenLink;
  QGroupBox* groupAddLink;
  QLabel* labelSelPano0;
  QComboBox* comboSelPano0;
  QLabel* labelSelPano1;
  QComboBox* comboSelPano1;
  QPushButton* buttonAddLink;
  QGroupBox* groupGenMap;
  QGroupBox* groupCloudConf;
  QLabel* labelScene;
  QRadioButton* radioIndoor;
  QRadioButton* radioOutdoor;
  QLabel* labelDensity;
  QRadioButton* radioDensityLow;
  QRadioButton* radioDensityMid;
  QRadioButton* radioDensityHigh;
  QLabel* labelMapMode;
  QRadioButton* radioMap2D;
  QRadioButton* radioMap3D;
  QLabel* labelFullCloud;
  QCheckBox* checkFullCloud;
  QLabel* labelBinCloud;
  QCheckBox* checkBinCloud;
  QPushButton* buttonGenMap;
  HotSpotWidget* widgetLink0;
  HotSpotWidget* widgetLink1;
  PicWidget* widgetPlan;
  PntCloudWidget* widgetPntCloud;
  QWidget* tabSubHotspot;
  HotSpotWidget* widgetPhoto;
  QTabWidget* tabHotspot;
  QWidget* tabSubPhoto;
  QGroupBox* groupAddPhoto;
  QTableWidget* tablePhoto;
  QPushButton* buttonAddPhoto;
  QPushButton* buttonDelPhoto;
  QLabel* labelPhotoCaption;
  QLineEdit* linePhotoCaption;
  QPushButton* buttonSelPhoto;
  PicWidget* widgetPic;
  QWidget* tabSubInfo;
  QGroupBox* groupAddInfo;
  QTableWidget* tableInfo;
  QPushButton* buttonAddInfo;
  QPushButton* buttonDelInfo;
  QLabel* labelInfoCaption;
  QLineEdit* lineInfoCaption;
  QLabel* labelInfoContent;
  QPlainTextEdit* plainInfo;
  QMenuBar* menuBar;
  QMenu* menuFile;
  QMenu* menuPreview;
  QMenu* menu;
  QButtonGroup* buttonGroup;
  QButtonGroup* buttonGroup_2;
  QButtonGroup* buttonGroup_3;
};
