/*
 * Builds the upload dialog in code and wires its Cancel button. The constructor runs setupUi,
 * which creates the layouts and widgets, stores them in the ui fields, and then calls
 * retranslateUi for the visible texts. Layout nesting runs from the outer horizontal layout to one
 * column that holds the entry grid, the progress bar and the button row. The field pointers are
 * null until setupUi has run, so other code must not use them earlier.
 */
#include "apps/quillane/UploadManager.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>

void Ui_UploadManager::setupUi(QDialog* dialog) {
  // A name the caller has already given the dialog is kept.
  if (dialog->objectName().isEmpty()) dialog->setObjectName("UploadManager");
  dialog->resize(420, 250);
  dialog->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  // Constructed with the dialog, this becomes its top-level layout; the inner layouts start
  // without a parent and get one when addLayout nests them.
  horizontalLayout_2 = new QHBoxLayout(dialog);
  horizontalLayout_2->setObjectName("horizontalLayout_2");
  horizontalLayout_2->setSpacing(6);
  horizontalLayout_2->setContentsMargins(11, 11, 11, 11);
  verticalLayout = new QVBoxLayout();
  verticalLayout->setObjectName("verticalLayout");
  verticalLayout->setSpacing(6);
  gridLayout = new QGridLayout();
  gridLayout->setObjectName("gridLayout");
  gridLayout->setSpacing(6);
  // Label and line are references to the pointer fields, so each call fills the fields themselves.
  // The grid must exist before the first call.
  const auto row = [&](int r, QLabel*& label, const char* labelName, QLineEdit*& line, const char* lineName) {
    label = new QLabel(dialog);
    label->setObjectName(labelName);
    label->setFixedWidth(160);
    label->setAlignment(Qt::AlignRight | Qt::AlignTrailing | Qt::AlignVCenter);
    gridLayout->addWidget(label, r, 0);
    line = new QLineEdit(dialog);
    line->setObjectName(lineName);
    line->setFixedWidth(240);
    gridLayout->addWidget(line, r, 1);
  };
  row(0, labelAccount, "labelAccount", lineAccount, "lineAccount");
  row(1, labelPw, "labelPw", linePw, "linePw");
  linePw->setEchoMode(QLineEdit::Password);
  row(2, labelAlbumName, "labelAlbumName", lineAlbumName, "lineAlbumName");
  verticalLayout->addLayout(gridLayout);
  // This spacer and its twin below the bar both expand, so spare height is shared above and below
  // the progress bar.
  verticalLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
  progressUpload = new QProgressBar(dialog);
  progressUpload->setObjectName("progressUpload");
  progressUpload->setRange(0, 100);
  progressUpload->setValue(0);
  verticalLayout->addWidget(progressUpload);
  verticalLayout->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
  horizontalLayout = new QHBoxLayout();
  horizontalLayout->setObjectName("horizontalLayout");
  horizontalLayout->setSpacing(6);
  // Expanding spacers at both ends of the row keep the two buttons centred.
  horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  const auto button = [&](QPushButton*& b, const char* name) {
    b = new QPushButton(dialog);
    b->setObjectName(name);
    b->setMinimumWidth(100);
    horizontalLayout->addWidget(b);
  };
  button(buttonUpload, "buttonUpload");
  button(buttonCancel, "buttonCancel");
  horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  verticalLayout->addLayout(horizontalLayout);
  horizontalLayout_2->addLayout(verticalLayout);
  // Runs after the last widget is created, because it dereferences the label and button pointers.
  retranslateUi(dialog);
  // Qt matches slots named on_<object>_<signal> against the children's object names, so the names
  // have to be set by now.
  QMetaObject::connectSlotsByName(dialog);
}

void Ui_UploadManager::retranslateUi(QDialog*) {
  labelAccount->setText(QCoreApplication::translate("UploadManager", "云空间账号(Email):"));
  labelPw->setText(QCoreApplication::translate("UploadManager", "密码:"));
  labelAlbumName->setText(QCoreApplication::translate("UploadManager", "相册名:"));
  buttonUpload->setText(QCoreApplication::translate("UploadManager", "上传"));
  buttonCancel->setText(QCoreApplication::translate("UploadManager", "取消"));
}

UploadManager::UploadManager(QWidget* parent) : QDialog(parent) {
  ui.setupUi(this);
  connect(ui.buttonCancel, &QPushButton::clicked, this, &UploadManager::Cancel);
}

// The widgets are children of the dialog and are deleted with it; the pointers in ui own nothing.
UploadManager::~UploadManager() = default;

void UploadManager::Cancel() { close(); }
