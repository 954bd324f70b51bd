/*
 * Converts a batch of panorama containers to JPEG from a table window, each row holding input
 * path, output path and progress. SelectFiles fills the rows; StartProcess walks them in order on
 * the calling thread, and Unpack hands each pair to the unpacker with the slider's quality. A
 * failed row leaves its reason in message, which StartProcess shows before it goes on to the next
 * row.
 */
#include "apps/utilities/Drunmere.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTableWidget>

#include "apps/shared/UserDialogs.h"
#include "apps/utilities/BatchTable.h"


void Ui_DrunmereClass::setupUi(QMainWindow* window) {
  Build(window, "DrunmereClass", 1366, 720, ":/utilities/drunmere.png");
  qualityLabel = new QLabel(centralWidget);
  qualityLabel->setObjectName("qualityLabel");
  InsertIntoRow(qualityLabel);
  qualitySlider = new QSlider(Qt::Horizontal, centralWidget);
  qualitySlider->setObjectName("qualitySlider");
  qualitySlider->setMaximumWidth(200);
  // The steps of 5 apply to keys and page clicks; dragging can still give a value between them,
  // such as 87.
  qualitySlider->setRange(30, 100);
  qualitySlider->setSingleStep(5);
  qualitySlider->setPageStep(5);
  qualitySlider->setValue(85);
  InsertIntoRow(qualitySlider);
  retranslateUi(window);
}

void Ui_DrunmereClass::retranslateUi(QMainWindow* window) {
  window->setWindowTitle(QCoreApplication::translate("DrunmereClass", "Drunmere"));
  selectButton->setText(QCoreApplication::translate("DrunmereClass", "选择文件"));
  processButton->setText(QCoreApplication::translate("DrunmereClass", "开始处理"));
  qualityLabel->setText(QCoreApplication::translate("DrunmereClass", "    JPG压缩质量：85 "));
}

Drunmere::Drunmere(QWidget* parent, UserDialogs* d) : QMainWindow(parent), dialogs(d ? *d : UserDialogs::System()) {
  ui.setupUi(this);
  connect(ui.selectButton, &QPushButton::clicked, this, &Drunmere::SelectFiles);
  connect(ui.processButton, &QPushButton::clicked, this, &Drunmere::StartProcess);
  connect(ui.qualitySlider, &QSlider::valueChanged, this, &Drunmere::QualityChanged);
  // setupUi set the slider's value before the signal was connected, so the label is brought in
  // line by hand here.
  QualityChanged(ui.qualitySlider->value());
  batchtable::SetUp(*ui.tableWidget, tr("Input Files"), tr("Output Files"), tr("Conversion progress"));
}

Drunmere::~Drunmere() = default;

void Drunmere::QualityChanged(int quality) {
  ui.qualityLabel->setText(tr("    JPG quality: ") + QString::number(quality) + " ");
}

void Drunmere::SelectFiles() {
  const QStringList chosen = dialogs.OpenFiles(this, tr("Select pno Files (Support Multiple Selection)"), ".",
                                               tr("pno File(*.pno)"));
  if (chosen.isEmpty()) return;
  ui.tableWidget->setRowCount(0);
  // The last four characters, the ".pno" of the dialog's filter, give way to ".jpg": "a/b.pno" is
  // written to "a/b.jpg" beside its source.
  for (const QString& path : chosen) batchtable::AddRow(*ui.tableWidget, path, path.left(path.size() - 4) + ".jpg", "%0");
  ui.processButton->setEnabled(ui.tableWidget->rowCount() > 0);
}

// The controls stay disabled during the run because processEvents lets clicks through between
// rows: a new selection would replace the rows being walked, and a moved slider would change the
// quality midway. Afterwards the process button stays disabled until SelectFiles fills the table
// again.
void Drunmere::StartProcess() {
  ui.processButton->setEnabled(false);
  ui.selectButton->setEnabled(false);
  ui.qualitySlider->setEnabled(false);
  for (int r = 0; r < ui.tableWidget->rowCount(); ++r) {
    const QString pno = ui.tableWidget->item(r, 0)->text();
    const QString jpg = ui.tableWidget->item(r, 1)->text();
    if (Unpack(pno, jpg)) {
      ui.tableWidget->item(r, 2)->setText("100%");
      QApplication::processEvents();
    } else {
      dialogs.Information(this, tr("File Conversion Error"), tr("File ") + jpg + tr(" Conversion Error:") + message);
    }
  }
  ui.qualitySlider->setEnabled(true);
  ui.selectButton->setEnabled(true);
}

// message is written only on failure, so after a success it still holds the text of an earlier
// failed row; read it only when this returns false.
bool Drunmere::Unpack(const QString& pnoPath, const QString& jpgPath) {
  switch (unpacker.Unpack(QFile::encodeName(pnoPath).toStdString(), QFile::encodeName(jpgPath).toStdString(),
                          ui.qualitySlider->value())) {
    case PanoUnpacker::kDone: return true;
    case PanoUnpacker::kFormatError: message = pnoPath + tr(": File Format Error"); break;
    case PanoUnpacker::kSaveError: message = pnoPath + tr(": Save Jpg Error"); break;
    case PanoUnpacker::kWriteError: message = tr("Write Jpg File Error: ") + jpgPath; break;
  }
  return false;
}

