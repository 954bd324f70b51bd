/*
 * Builds the manual-link dialog and carries its point pairs from the two sphere views to the
 * linking library. SetPanoID starts a new link with an empty pair list; AddLinkPair then records
 * where both views are looking, SelCurrentLinkPair notes the chosen pair and DelLinkPair removes
 * it. Both views are given the same pair vector, so one entry stands for a point in each panorama.
 * AddLink hands the list over, has the link solved and the panoramas relocated, and then lets the
 * main window reload the result.
 */
#include "apps/quillane/PanoMatchEditor.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QMetaObject>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

#include <cstring>

#include "apps/quillane/HotSpotWidget.h"
#include "apps/quillane/QuillanePC.h"
#include "apps/shared/UserDialogs.h"
#include "libs/tessaro/Tessaro.h"

void Ui_PanoMatchEditor::setupUi(QDialog* dialog) {
  if (dialog->objectName().isEmpty()) dialog->setObjectName("PanoMatchEditor");
  dialog->resize(1920, 1000);
  dialog->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  verticalLayout_2 = new QVBoxLayout(dialog);
  verticalLayout_2->setObjectName("verticalLayout_2");
  verticalLayout_2->setSpacing(6);
  verticalLayout_2->setContentsMargins(11, 11, 11, 11);
  verticalLayout = new QVBoxLayout();
  verticalLayout->setObjectName("verticalLayout");
  verticalLayout->setSpacing(6);
  const auto row = [](const char* name) {
    auto* layout = new QHBoxLayout();
    layout->setObjectName(name);
    layout->setSpacing(6);
    return layout;
  };
  const auto button = [dialog](QHBoxLayout* layout, const char* name) {
    auto* b = new QPushButton(dialog);
    b->setObjectName(name);
    layout->addWidget(b);
    return b;
  };
  const auto spacer = [] { return new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum); };

  horizontalLayout_2 = row("horizontalLayout_2");
  buttonAddPair = button(horizontalLayout_2, "buttonAddPair");
  buttonDelPair = button(horizontalLayout_2, "buttonDelPair");
  horizontalLayout_2->addItem(spacer());
  verticalLayout->addLayout(horizontalLayout_2);

  horizontalLayout = row("horizontalLayout");
  const auto view = [&](const char* name) {
    auto* w = new HotSpotWidget(dialog);
    w->setObjectName(name);
    w->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    horizontalLayout->addWidget(w);
    return w;
  };
  widgetAddLink0 = view("widgetAddLink0");
  widgetAddLink1 = view("widgetAddLink1");
  verticalLayout->addLayout(horizontalLayout);

  horizontalLayout_3 = row("horizontalLayout_3");
  horizontalLayout_3->addItem(spacer());
  buttonAddLink = button(horizontalLayout_3, "buttonAddLink");
  buttonCancel = button(horizontalLayout_3, "buttonCancel");
  horizontalLayout_3->addItem(spacer());
  verticalLayout->addLayout(horizontalLayout_3);

  // The nested layouts were made without a parent; addLayout gives them an owner, so they go when
  // the dialog goes.
  verticalLayout_2->addLayout(verticalLayout);
  // The texts come last because retranslateUi dereferences the four buttons.
  retranslateUi(dialog);
  QMetaObject::connectSlotsByName(dialog);
}

void Ui_PanoMatchEditor::retranslateUi(QDialog* dialog) {
  dialog->setWindowTitle(QCoreApplication::translate("PanoMatchEditor", "QuillanePC 手动添加全景链接"));
  buttonAddPair->setText(QCoreApplication::translate("PanoMatchEditor", "添加一对特征点"));
  buttonDelPair->setText(QCoreApplication::translate("PanoMatchEditor", "删除选中特征点"));
  buttonAddLink->setText(QCoreApplication::translate("PanoMatchEditor", "添加全景链接"));
  buttonCancel->setText(QCoreApplication::translate("PanoMatchEditor", "取消"));
}

PanoMatchEditor::PanoMatchEditor(QuillanePC* parent, UserDialogs& dialogs)
    : QDialog(parent),
      owner(parent),
      dialogs_(dialogs),
      panoImageA(8192, 4096, QImage::Format_RGB888),
      panoImageB(8192, 4096, QImage::Format_RGB888),
      crossImage(QuillanePC::MarkerPicture("Cross1")),
      crossSelImage(QuillanePC::MarkerPicture("Cross2")),
      digitImage(QuillanePC::MarkerPicture("Digital1")),
      digitSelImage(QuillanePC::MarkerPicture("Digital2")) {
  ui.setupUi(this);
  // The empty braces leave the marker slots not filled below at null.
  HotSpotWidget::MarkerImages markers{};
  markers[kSlotCross] = &crossImage;
  markers[kSlotCrossCurrent] = &crossSelImage;
  markers[kSlotDigits] = &digitImage;
  markers[kSlotDigitsCurrent] = &digitSelImage;
  ui.widgetAddLink0->SetImage(this, &panoImageA, markers, 2, 0);
  ui.widgetAddLink1->SetImage(this, &panoImageB, markers, 2, 1);
  ui.widgetAddLink0->SetLinkPairVector(&pairs);
  ui.widgetAddLink1->SetLinkPairVector(&pairs);
  connect(ui.buttonAddPair, &QPushButton::clicked, this, &PanoMatchEditor::AddLinkPair);
  connect(ui.buttonDelPair, &QPushButton::clicked, this, &PanoMatchEditor::DelLinkPair);
  connect(ui.buttonCancel, &QPushButton::clicked, this, &PanoMatchEditor::Cancel);
  connect(ui.buttonAddLink, &QPushButton::clicked, this, &PanoMatchEditor::AddLink);
}

PanoMatchEditor::~PanoMatchEditor() = default;

QImage* PanoMatchEditor::GetPanoImage(int i) { return i == 0 ? &panoImageA : &panoImageB; }

void PanoMatchEditor::SetPanoID(const char* idA, const char* idB) {
  // A full 16 bytes are read from each identifier whatever its text length, so both arguments must
  // point to buffers of at least that size. The forced final zero leaves at most 15 characters.
  std::memcpy(panoIdA, idA, sizeof panoIdA);
  std::memcpy(panoIdB, idB, sizeof panoIdB);
  panoIdA[15] = panoIdB[15] = 0;
  pairs.clear();
  currentPair = -1;
  ui.widgetAddLink0->UpdateImage();
  ui.widgetAddLink1->UpdateImage();
}

// An index outside the list means no selection. With three pairs, 0 to 2 are kept and 3 becomes
// -1, so DelLinkPair can use a non-negative value as an offset without checking it again.
void PanoMatchEditor::SelCurrentLinkPair(int index) {
  currentPair = index >= 0 && index < static_cast<int>(pairs.size()) ? index : -1;
}

// The pair is taken from the direction each view shows at this moment, so the user turns both
// views to the same feature before pressing the button. The selection stays as it was.
void PanoMatchEditor::AddLinkPair() {
  TagLinkPair pair;
  pair.lon0 = ui.widgetAddLink0->shownYaw();
  pair.polar0 = ui.widgetAddLink0->shownPolar();
  pair.lon1 = ui.widgetAddLink1->shownYaw();
  pair.polar1 = ui.widgetAddLink1->shownPolar();
  pairs.push_back(pair);
}

void PanoMatchEditor::DelLinkPair() {
  if (currentPair >= 0) pairs.erase(pairs.begin() + currentPair);
  // Erasing moves the later pairs down by one: with pair 1 of four removed, the old pair 2 becomes
  // 1. A kept index would silently select that neighbour.
  currentPair = -1;
}

void PanoMatchEditor::Cancel() { close(); }

void PanoMatchEditor::AddLink() {
  if (pairs.size() < 3) {
    dialogs_.Message(this, QMessageBox::Warning, tr("Add Panorama Link"),
                     tr("The number of feature points cannot be less than 3!"), QMessageBox::Ok, QMessageBox::Ok);
    return;
  }
  // The dialog is reused after closing, so the enabled state has to be restored below or the next
  // link would open a dead window.
  setEnabled(false);
  // The library's answers are not examined: the user sees its state as the
  // main window reloads it.
  TessaroAddPanoMatch(panoIdA, panoIdB);
  for (const TagLinkPair& pair : pairs)
    TessaroAddPanoLinkPair(panoIdA, panoIdB, pair.lon0, pair.polar0, pair.lon1, pair.polar1);
  // The solving step comes after the loop so that it has all the pairs, and the relocation after
  // it so that it can use the solved link.
  TessaroAnalyzePanoMatchParas(panoIdA, panoIdB);
  TessaroRelocateAll();
  // FinishAddLink reads nodes and matches back from the library, so it must follow the relocation.
  owner->FinishAddLink();
  setEnabled(true);
  close();
}
