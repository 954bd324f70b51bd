/*
 * Builds the editor window's widget tree in code: a panorama list beside two tabs of tools, with a
 * menu bar above. setupUi creates each control with an object name, places it through small layout
 * helpers and stores its pointer in a public member, then calls retranslateUi to write the visible
 * texts. No signals are connected here; behaviour has to be attached through the members. Qt's
 * parent links own what is created, and the form class deletes nothing. setupUi has to run before
 * a member is read, because the class gives the pointers no initial values.
 */
#include "apps/quillane/QuillanePCForm.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpacerItem>
#include <QTabWidget>
#include <QTableWidget>
#include <QVBoxLayout>

#include "apps/quillane/HotSpotWidget.h"
#include "apps/quillane/PicWidget.h"
#include "apps/quillane/PntCloudWidget.h"

namespace {

constexpr int kSpacing = 6;
constexpr int kMargin = 11;

// The arguments after the name go straight to T's constructor, so a parent passed there becomes
// the owner. The object name is what findChild and style sheet selectors match.
template <typename T, typename... Args>
T* Named(const char* name, Args&&... args) {
  T* widget = new T(std::forward<Args>(args)...);
  widget->setObjectName(name);
  return widget;
}

// A layout set on a widget: spacing 6, margins 11.
template <typename L>
L* WidgetLayout(QWidget* owner, const char* name) {
  // Constructing the layout with its owner installs it at once. A widget holds only one top-level
  // layout, so call this once per widget.
  auto* layout = new L(owner);
  layout->setObjectName(name);
  layout->setSpacing(kSpacing);
  layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  return layout;
}

// A layout nested in another: spacing 6, no margins of its own.
template <typename L>
L* InnerLayout(const char* name) {
  // The layout has no parent until the caller passes it to addLayout, which also takes ownership.
  auto* layout = new L();
  layout->setObjectName(name);
  layout->setSpacing(kSpacing);
  layout->setContentsMargins(0, 0, 0, 0);
  return layout;
}

// The settings of the two hot-spot tables and of the link table.
void SetUpTable(QTableWidget* table, int columns) {
  table->setColumnCount(columns);
  // This stops editing by the user only; code can still set items. With the two selection settings
  // below, at most one whole row is selected at a time.
  table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  table->setSelectionMode(QAbstractItemView::SingleSelection);
  table->setSelectionBehavior(QAbstractItemView::SelectRows);
  table->verticalHeader()->setVisible(false);
  table->horizontalHeader()->setStretchLastSection(true);
}

// The context has to match the one in the translation files; without a match the source text
// itself is returned. Qt reads the bytes as UTF-8, so this source has to stay in that encoding.
QString Tr(const char* text) { return QCoreApplication::translate("QuillanePCClass", text); }

}  // namespace

void Ui_QuillanePCClass::setupUi(QMainWindow* window, UserDialogs* dialogs) {
  // A name the caller has already given the window is kept.
  if (window->objectName().isEmpty()) window->setObjectName("QuillanePCClass");
  window->resize(1920, 1000);
  window->setWindowIcon(QIcon(":/QuillanePC/Resources/Cam25_24.png"));

  // The window owns the actions. The menus that show them are made near the end and only refer to
  // them.
  actionNew = Named<QAction>("actionNew", window);
  actionOpen = Named<QAction>("actionOpen", window);
  actionSave = Named<QAction>("actionSave", window);
  actionSaveAs = Named<QAction>("actionSaveAs", window);
  actionQuit = Named<QAction>("actionQuit", window);
  actionPreview = Named<QAction>("actionPreview", window);
  actionUpload = Named<QAction>("actionUpload", window);

  centralWidget = Named<QWidget>("centralWidget", window);
  auto* mainRow = WidgetLayout<QHBoxLayout>(centralWidget, "horizontalLayout");

  // The panorama list with its two buttons.
  auto* panoColumn = InnerLayout<QVBoxLayout>("verticalLayoutPano");
  listPano = Named<QListWidget>("listPano", centralWidget);
  // The fixed width leaves 284 - 256 = 28 pixels beside a full-width icon, so the icons stand in
  // one column.
  listPano->setFixedWidth(284);
  listPano->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  // Icon mode also changes the view's default movement to free, so the user can drag items about.
  listPano->setViewMode(QListView::IconMode);
  listPano->setIconSize(QSize(256, 96));
  listPano->setEditTriggers(QAbstractItemView::NoEditTriggers);
  listPano->setSelectionBehavior(QAbstractItemView::SelectRows);
  // panoColumn is not attached to a widget yet, so adding a control here gives it no parent. That
  // is why the controls are created with centralWidget, the widget whose layout takes the column
  // in below.
  panoColumn->addWidget(listPano);
  auto* panoButtons = InnerLayout<QHBoxLayout>("horizontalLayoutPanoButtons");
  buttonAddPano = Named<QPushButton>("buttonAddPano", centralWidget);
  buttonDelPano = Named<QPushButton>("buttonDelPano", centralWidget);
  panoButtons->addWidget(buttonAddPano);
  panoButtons->addWidget(buttonDelPano);
  panoColumn->addLayout(panoButtons);
  mainRow->addLayout(panoColumn);

  tabMain = Named<QTabWidget>("tabMain", centralWidget);
  mainRow->addWidget(tabMain);

  // The link page: its left column and the grid of views.
  tabSubLink = Named<QWidget>("tabSubLink");
  // The page is created without a parent; tabMain takes it over when addTab is called at the end
  // of this section.
  auto* linkRow = WidgetLayout<QHBoxLayout>(tabSubLink, "horizontalLayoutLink");
  auto* linkColumn = InnerLayout<QVBoxLayout>("verticalLayoutLink");

  groupSetEntryPano = Named<QGroupBox>("groupSetEntryPano", tabSubLink);
  auto* entryRow = WidgetLayout<QHBoxLayout>(groupSetEntryPano, "horizontalLayoutEntry");
  labelSelEntryPano = Named<QLabel>("labelSelEntryPano", groupSetEntryPano);
  comboSelEntryPano = Named<QComboBox>("comboSelEntryPano", groupSetEntryPano);
  entryRow->addWidget(labelSelEntryPano);
  entryRow->addWidget(comboSelEntryPano);
  linkColumn->addWidget(groupSetEntryPano);

  tableLink = Named<QTableWidget>("tableLink", tabSubLink);
  SetUpTable(tableLink, 3);
  tableLink->setFixedWidth(500);
  tableLink->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
  // The first two columns start at 80 pixels and the stretched last one takes the rest: about 500
  // - 160 = 340, less the frame.
  tableLink->horizontalHeader()->setDefaultSectionSize(80);
  linkColumn->addWidget(tableLink);

  buttonDelLink = Named<QPushButton>("buttonDelLink", tabSubLink);
  linkColumn->addWidget(buttonDelLink);

  groupAutoLink = Named<QGroupBox>("groupAutoLink", tabSubLink);
  auto* autoColumn = WidgetLayout<QVBoxLayout>(groupAutoLink, "verticalLayoutAuto");
  progressAuto = Named<QProgressBar>("progressAuto", groupAutoLink);
  // A new progress bar has a value below its minimum and shows no percentage; 0 makes it start at
  // a real value.
  progressAuto->setValue(0);
  progressAuto->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  buttonAutoGenLink = Named<QPushButton>("buttonAutoGenLink", groupAutoLink);
  autoColumn->addWidget(progressAuto);
  autoColumn->addWidget(buttonAutoGenLink);
  linkColumn->addWidget(groupAutoLink);

  // Nothing is put into this layout here; it only marks a named place between the automatic and
  // the manual group.
  linkColumn->addLayout(InnerLayout<QHBoxLayout>("horizontalLayoutEmpty"));

  groupAddLink = Named<QGroupBox>("groupAddLink", tabSubLink);
  // Disabling the group disables the combo boxes and the button created in it below. Nothing in
  // this form enables it again; enabling the group brings them all back together.
  groupAddLink->setEnabled(false);
  auto* addColumn = WidgetLayout<QVBoxLayout>(groupAddLink, "verticalLayoutAdd");
  auto* addGrid = InnerLayout<QGridLayout>("gridLayoutAdd");
  labelSelPano0 = Named<QLabel>("labelSelPano0", groupAddLink);
  comboSelPano0 = Named<QComboBox>("comboSelPano0", groupAddLink);
  labelSelPano1 = Named<QLabel>("labelSelPano1", groupAddLink);
  comboSelPano1 = Named<QComboBox>("comboSelPano1", groupAddLink);
  addGrid->addWidget(labelSelPano0, 0, 0);
  addGrid->addWidget(comboSelPano0, 0, 1);
  addGrid->addWidget(labelSelPano1, 1, 0);
  addGrid->addWidget(comboSelPano1, 1, 1);
  addColumn->addLayout(addGrid);
  buttonAddLink = Named<QPushButton>("buttonAddLink", groupAddLink);
  addColumn->addWidget(buttonAddLink);
  linkColumn->addWidget(groupAddLink);

  groupGenMap = Named<QGroupBox>("groupGenMap", tabSubLink);
  groupGenMap->setMinimumHeight(200);
  auto* mapColumn = WidgetLayout<QVBoxLayout>(groupGenMap, "verticalLayoutMap");
  groupCloudConf = Named<QGroupBox>("groupCloudConf", groupGenMap);
  // Built by hand because this box is tighter than WidgetLayout makes it: spacing 4 instead of 6,
  // margins 6 instead of 11.
  auto* confColumn = new QVBoxLayout(groupCloudConf);
  confColumn->setObjectName("verticalLayoutConf");
  confColumn->setSpacing(4);
  confColumn->setContentsMargins(6, 6, 6, 6);
  auto* confGrid = InnerLayout<QGridLayout>("gridLayoutConf");
  labelScene = Named<QLabel>("labelScene", groupCloudConf);
  radioIndoor = Named<QRadioButton>("radioIndoor", groupCloudConf);
  radioOutdoor = Named<QRadioButton>("radioOutdoor", groupCloudConf);
  labelDensity = Named<QLabel>("labelDensity", groupCloudConf);
  radioDensityLow = Named<QRadioButton>("radioDensityLow", groupCloudConf);
  radioDensityMid = Named<QRadioButton>("radioDensityMid", groupCloudConf);
  radioDensityHigh = Named<QRadioButton>("radioDensityHigh", groupCloudConf);
  labelMapMode = Named<QLabel>("labelMapMode", groupCloudConf);
  radioMap2D = Named<QRadioButton>("radioMap2D", groupCloudConf);
  radioMap3D = Named<QRadioButton>("radioMap3D", groupCloudConf);
  labelFullCloud = Named<QLabel>("labelFullCloud", groupCloudConf);
  checkFullCloud = Named<QCheckBox>("checkFullCloud", groupCloudConf);
  labelBinCloud = Named<QLabel>("labelBinCloud", groupCloudConf);
  checkBinCloud = Named<QCheckBox>("checkBinCloud", groupCloudConf);
  // Column 0 holds the captions and the choices start in column 1, one setting per row.
  confGrid->addWidget(labelScene, 0, 0);
  confGrid->addWidget(radioIndoor, 0, 1);
  confGrid->addWidget(radioOutdoor, 0, 2);
  confGrid->addWidget(labelDensity, 1, 0);
  confGrid->addWidget(radioDensityLow, 1, 1);
  confGrid->addWidget(radioDensityMid, 1, 2);
  confGrid->addWidget(radioDensityHigh, 1, 3);
  confGrid->addWidget(labelMapMode, 2, 0);
  confGrid->addWidget(radioMap2D, 2, 1);
  confGrid->addWidget(radioMap3D, 2, 2);
  confGrid->addWidget(labelFullCloud, 3, 0);
  confGrid->addWidget(checkFullCloud, 3, 1);
  confGrid->addWidget(labelBinCloud, 4, 0);
  confGrid->addWidget(checkBinCloud, 4, 1);
  confColumn->addLayout(confGrid);
  // All seven radio buttons have the same parent, so without groups Qt would treat them as one
  // exclusive set and a density choice would clear the scene choice. The window owns the groups,
  // which are not widgets and take no place in a layout.
  buttonGroup = Named<QButtonGroup>("buttonGroup", window);
  buttonGroup->addButton(radioIndoor);
  buttonGroup->addButton(radioOutdoor);
  buttonGroup_2 = Named<QButtonGroup>("buttonGroup_2", window);
  // No ids are given, so Qt numbers the buttons downwards from -2: low is -2, middle -3, high -4.
  // Adding them in another order changes these ids.
  buttonGroup_2->addButton(radioDensityLow);
  buttonGroup_2->addButton(radioDensityMid);
  buttonGroup_2->addButton(radioDensityHigh);
  buttonGroup_3 = Named<QButtonGroup>("buttonGroup_3", window);
  buttonGroup_3->addButton(radioMap2D);
  buttonGroup_3->addButton(radioMap3D);
  // Checked once in their groups: siblings outside a group exclude each other.
  radioIndoor->setChecked(true);
  // Each group needs a starting choice, or its checkedButton would be null until the user clicks.
  // The two cloud output boxes start unticked.
  radioDensityHigh->setChecked(true);
  radioMap3D->setChecked(true);
  mapColumn->addWidget(groupCloudConf);
  buttonGenMap = Named<QPushButton>("buttonGenMap", groupGenMap);
  mapColumn->addWidget(buttonGenMap);
  linkColumn->addWidget(groupGenMap);
  linkRow->addLayout(linkColumn);

  auto* viewGrid = InnerLayout<QGridLayout>("gridLayoutViews");
  widgetLink0 = Named<HotSpotWidget>("widgetLink0", tabSubLink);
  widgetLink1 = Named<HotSpotWidget>("widgetLink1", tabSubLink);
  widgetPlan = Named<PicWidget>("widgetPlan", tabSubLink);
  // The form passes dialogs on without keeping it, so it has to stay valid for as long as the view
  // may ask questions.
  widgetPntCloud = Named<PntCloudWidget>("widgetPntCloud", tabSubLink, dialogs);
  // The casts make QWidget pointers the element type of the braced list. Both link views get the
  // same policy, so neither claims more of the top row.
  for (QWidget* view : {static_cast<QWidget*>(widgetLink0), static_cast<QWidget*>(widgetLink1)})
    view->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  viewGrid->addWidget(widgetLink0, 0, 0);
  viewGrid->addWidget(widgetLink1, 0, 1);
  viewGrid->addWidget(widgetPlan, 1, 0);
  viewGrid->addWidget(widgetPntCloud, 1, 1);
  linkRow->addLayout(viewGrid);
  // The title stays empty until retranslateUi looks the page up and names it.
  tabMain->addTab(tabSubLink, QString());

  // The hot-spot page.
  tabSubHotspot = Named<QWidget>("tabSubHotspot");
  auto* hotspotRow = WidgetLayout<QHBoxLayout>(tabSubHotspot, "horizontalLayoutHotspot");
  widgetPhoto = Named<HotSpotWidget>("widgetPhoto", tabSubHotspot);
  // The panorama view takes the width that is left, since the editor tabs beside it are fixed.
  widgetPhoto->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  hotspotRow->addWidget(widgetPhoto);
  tabHotspot = Named<QTabWidget>("tabHotspot", tabSubHotspot);
  tabHotspot->setFixedWidth(552);
  hotspotRow->addWidget(tabHotspot);

  tabSubPhoto = Named<QWidget>("tabSubPhoto");
  auto* photoPage = WidgetLayout<QVBoxLayout>(tabSubPhoto, "verticalLayoutPhotoPage");
  groupAddPhoto = Named<QGroupBox>("groupAddPhoto", tabSubPhoto);
  auto* photoColumn = WidgetLayout<QVBoxLayout>(groupAddPhoto, "verticalLayoutPhoto");
  tablePhoto = Named<QTableWidget>("tablePhoto", groupAddPhoto);
  SetUpTable(tablePhoto, 2);
  photoColumn->addWidget(tablePhoto);
  auto* photoButtons = InnerLayout<QHBoxLayout>("horizontalLayoutPhotoButtons");
  buttonAddPhoto = Named<QPushButton>("buttonAddPhoto", groupAddPhoto);
  buttonDelPhoto = Named<QPushButton>("buttonDelPhoto", groupAddPhoto);
  photoButtons->addWidget(buttonAddPhoto);
  photoButtons->addWidget(buttonDelPhoto);
  photoColumn->addLayout(photoButtons);
  auto* pictureColumn = InnerLayout<QVBoxLayout>("verticalLayoutPicture");
  // Replaces the zero margins from InnerLayout, in the order left, top, right, bottom: 11, 11, 0,
  // 11. The right edge stays in line with the table and buttons above.
  pictureColumn->setContentsMargins(kMargin, kMargin, 0, kMargin);
  auto* captionRow = InnerLayout<QHBoxLayout>("horizontalLayoutPhotoCaption");
  labelPhotoCaption = Named<QLabel>("labelPhotoCaption", groupAddPhoto);
  linePhotoCaption = Named<QLineEdit>("linePhotoCaption", groupAddPhoto);
  captionRow->addWidget(labelPhotoCaption);
  captionRow->addWidget(linePhotoCaption);
  pictureColumn->addLayout(captionRow);
  buttonSelPhoto = Named<QPushButton>("buttonSelPhoto", groupAddPhoto);
  pictureColumn->addWidget(buttonSelPhoto);
  widgetPic = Named<PicWidget>("widgetPic", groupAddPhoto);
  // The picture view stays square and does not follow the window's size; the table above takes up
  // changes in height.
  widgetPic->setFixedSize(500, 500);
  pictureColumn->addWidget(widgetPic);
  photoColumn->addLayout(pictureColumn);
  photoPage->addWidget(groupAddPhoto);
  tabHotspot->addTab(tabSubPhoto, QString());

  tabSubInfo = Named<QWidget>("tabSubInfo");
  auto* infoPage = WidgetLayout<QVBoxLayout>(tabSubInfo, "verticalLayoutInfoPage");
  groupAddInfo = Named<QGroupBox>("groupAddInfo", tabSubInfo);
  auto* infoColumn = WidgetLayout<QVBoxLayout>(groupAddInfo, "verticalLayoutInfo");
  tableInfo = Named<QTableWidget>("tableInfo", groupAddInfo);
  SetUpTable(tableInfo, 2);
  infoColumn->addWidget(tableInfo);
  auto* infoButtons = InnerLayout<QHBoxLayout>("horizontalLayoutInfoButtons");
  buttonAddInfo = Named<QPushButton>("buttonAddInfo", groupAddInfo);
  buttonDelInfo = Named<QPushButton>("buttonDelInfo", groupAddInfo);
  infoButtons->addWidget(buttonAddInfo);
  infoButtons->addWidget(buttonDelInfo);
  infoColumn->addLayout(infoButtons);
  auto* infoGrid = InnerLayout<QGridLayout>("gridLayoutInfo");
  labelInfoCaption = Named<QLabel>("labelInfoCaption", groupAddInfo);
  lineInfoCaption = Named<QLineEdit>("lineInfoCaption", groupAddInfo);
  labelInfoContent = Named<QLabel>("labelInfoContent", groupAddInfo);
  plainInfo = Named<QPlainTextEdit>("plainInfo", groupAddInfo);
  infoGrid->addWidget(labelInfoCaption, 0, 0);
  infoGrid->addWidget(lineInfoCaption, 0, 1);
  infoGrid->addWidget(labelInfoContent, 1, 0);
  infoGrid->addWidget(plainInfo, 1, 1);
  infoColumn->addLayout(infoGrid);
  infoPage->addWidget(groupAddInfo);
  tabHotspot->addTab(tabSubInfo, QString());
  // Added second, so the link page is index 0 and this one index 1.
  tabMain->addTab(tabSubHotspot, QString());

  // The window takes ownership of the central widget and sizes it from here on.
  window->setCentralWidget(centralWidget);

  menuBar = Named<QMenuBar>("menuBar", window);
  menuFile = Named<QMenu>("menuFile", menuBar);
  menuPreview = Named<QMenu>("menuPreview", menuBar);
  menu = Named<QMenu>("menu", menuBar);
  window->setMenuBar(menuBar);
  // The order of these calls is the order of the titles in the bar. Each menu is a child of
  // menuBar and appears through its own menu action.
  menuBar->addAction(menuFile->menuAction());
  menuBar->addAction(menuPreview->menuAction());
  menuBar->addAction(menu->menuAction());
  menuFile->addAction(actionNew);
  menuFile->addAction(actionOpen);
  menuFile->addSeparator();
  menuFile->addAction(actionSave);
  menuFile->addAction(actionSaveAs);
  menuFile->addSeparator();
  menuFile->addAction(actionQuit);
  menuPreview->addAction(actionPreview);
  menu->addAction(actionUpload);

  // Has to come after every control exists and both tab widgets have their pages, because it uses
  // nearly all the members and finds the pages with indexOf.
  retranslateUi(window);
  tabMain->setCurrentIndex(0);
  tabHotspot->setCurrentIndex(0);
}

// Sets texts only, so it can run again after a language change without disturbing selections,
// ticks or typed input. It also resets the window title, replacing one set in the meantime.
void Ui_QuillanePCClass::retranslateUi(QMainWindow* window) {
  window->setWindowTitle(Tr("QuillanePC 全景漫游编辑器"));
  actionNew->setText(Tr("新建"));
  actionOpen->setText(Tr("打开"));
  actionSave->setText(Tr("保存"));
  actionSaveAs->setText(Tr("另存为"));
  actionQuit->setText(Tr("退出"));
  actionPreview->setText(Tr("预览"));
  actionUpload->setText(Tr("上传"));
  buttonAddPano->setText(Tr("添加全景点"));
  buttonDelPano->setText(Tr("删除全景点"));
  groupSetEntryPano->setTitle(Tr("设置起始全景点"));
  labelSelEntryPano->setText(Tr("选择起始全景点"));
  buttonDelLink->setText(Tr("删除全景链接"));
  groupAutoLink->setTitle(Tr("自动生成全景链接"));
  // The same text as the group title above. Both use one context, so a single translation entry
  // serves the two; the manual link and map buttons below repeat their group titles in the same
  // way.
  buttonAutoGenLink->setText(Tr("自动生成全景链接"));
  groupAddLink->setTitle(Tr("手动添加全景链接"));
  labelSelPano0->setText(Tr("选择一个全景点"));
  labelSelPano1->setText(Tr("选择另一个全景点"));
  buttonAddLink->setText(Tr("手动添加全景链接"));
  groupGenMap->setTitle(Tr("自动完善全景链接并生成导航图"));
  groupCloudConf->setTitle(Tr("导航图输出设置"));
  labelScene->setText(Tr("拍摄场景"));
  radioIndoor->setText(Tr("室内"));
  // The scene tooltips promise the user specific processing: indoor removes the ceiling and
  // interpolates points, outdoor does neither. Keep them in step with the code that acts on the
  // choice.
  radioIndoor->setToolTip(Tr("自动去除天花板且进行点云插值"));
  radioOutdoor->setText(Tr("室外"));
  radioOutdoor->setToolTip(Tr("不去除天花板且不进行点云插值"));
  labelDensity->setText(Tr("点云密度"));
  radioDensityLow->setText(Tr("低"));
  // The three density hints divide scenes by area: low from 10,000 square metres up, middle from
  // 1,000 to 10,000, high below 1,000.
  radioDensityLow->setToolTip(Tr("适合1万平方米以上的场景"));
  radioDensityMid->setText(Tr("中"));
  radioDensityMid->setToolTip(Tr("适合1千到1万平方米的场景"));
  radioDensityHigh->setText(Tr("高"));
  radioDensityHigh->setToolTip(Tr("适合1千平方米以下的场景"));
  labelMapMode->setText(Tr("导航图模式"));
  radioMap2D->setText(Tr("2D平面图"));
  radioMap2D->setToolTip(Tr("使用黑白2D平面图作为导航图"));
  radioMap3D->setText(Tr("3D点云"));
  radioMap3D->setToolTip(Tr("使用彩色3D点云作为导航图"));
  labelFullCloud->setText(Tr("输出拼合后的PTS点云"));
  // Left empty because the caption is the separate label in column 0; the same goes for
  // checkBinCloud.
  checkFullCloud->setText(QString());
  checkFullCloud->setToolTip(Tr("原始点云可能占用1GB以上存储空间且需要更长时间"));
  labelBinCloud->setText(Tr("输出拼合后的二进制点云"));
  checkBinCloud->setText(QString());
  buttonGenMap->setText(Tr("自动完善全景链接并生成导航图"));
  // Looking the page up by pointer keeps the title right if the tabs are reordered.
  tabMain->setTabText(tabMain->indexOf(tabSubLink), Tr("设置全景链接"));
  groupAddPhoto->setTitle(Tr("设置图片热点"));
  buttonAddPhoto->setText(Tr("添加图片热点"));
  buttonDelPhoto->setText(Tr("删除图片热点"));
  labelPhotoCaption->setText(Tr("标题"));
  buttonSelPhoto->setText(Tr("选择图片"));
  tabHotspot->setTabText(tabHotspot->indexOf(tabSubPhoto), Tr("图片"));
  groupAddInfo->setTitle(Tr("设置文字热点"));
  buttonAddInfo->setText(Tr("添加文字热点"));
  buttonDelInfo->setText(Tr("删除文字热点"));
  labelInfoCaption->setText(Tr("标题"));
  labelInfoContent->setText(Tr("内容"));
  tabHotspot->setTabText(tabHotspot->indexOf(tabSubInfo), Tr("文字"));
  tabMain->setTabText(tabMain->indexOf(tabSubHotspot), Tr("设置热点"));
  menuFile->setTitle(Tr("文件"));
  menuPreview->setTitle(Tr("预览"));
  menu->setTitle(Tr("上传"));
}
