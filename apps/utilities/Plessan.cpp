/*
 * Lets the user pick panorama JPEGs, lists them in a table and packs them one after another.
 * SelectFiles fills the rows with input, output and progress, and StartProcess reads the paths
 * back from those rows, so the table is the job list. Packing runs on the GUI thread, which polls
 * the packer's counts and handles window events while the workers encode.
 */
#include "apps/utilities/Plessan.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QTableWidget>
#include <QThread>

#include <memory>

#include "apps/shared/UserDialogs.h"
#include "apps/utilities/BatchTable.h"
#include "apps/utilities/PanoPacker.h"

void Ui_PlessanClass::setupUi(QMainWindow* window) {
  Build(window, "PlessanClass", 1300, 691, ":/utilities/plessan.png");
  retranslateUi(window);
}

void Ui_PlessanClass::retranslateUi(QMainWindow* window) {
  window->setWindowTitle(QCoreApplication::translate("PlessanClass", "Plessan"));
  selectButton->setText(QCoreApplication::translate("PlessanClass", "选择文件"));
  processButton->setText(QCoreApplication::translate("PlessanClass", "开始处理"));
}

Plessan::Plessan(QWidget* parent, UserDialogs* d) : QMainWindow(parent), dialogs(d ? *d : UserDialogs::System()) {
  ui.setupUi(this);
  connect(ui.selectButton, &QPushButton::clicked, this, &Plessan::SelectFiles);
  connect(ui.processButton, &QPushButton::clicked, this, &Plessan::StartProcess);
  batchtable::SetUp(*ui.tableWidget, tr("Input Files"), tr("Output Files"), tr("Conversion progress"));
}

Plessan::~Plessan() = default;

void Plessan::SelectFiles() {
  const QStringList chosen = dialogs.OpenFiles(this, tr("Select jpg Files (Support Multiple Selection)"), ".",
                                               tr("jpg File(*.jpg)"));
  // A cancelled dialog leaves the present list as it is; any other choice replaces it.
  if (chosen.isEmpty()) return;
  ui.tableWidget->setRowCount(0);
  QStringList missing;
  for (const QString& path : chosen) {
    // Cuts off four characters, the length of ".jpg": a.jpg leads to a.inf and a.pno. StartProcess
    // derives the inf path in the same way.
    const QString base = path.left(path.size() - 4);
    const QString inf = base + ".inf";
    if (QFileInfo(inf).isFile())
      batchtable::AddRow(*ui.tableWidget, path, base + ".pno", "%0");
    else
      missing << path;
  }
  if (!missing.isEmpty())
    dialogs.Information(this, tr("inf file is missing"),
                        tr("File ") + missing.join("  ") +
                            tr(" The corresponding inf file is missing. Please ensure that the jpg file and inf file "
                               "with the same name are placed in the same folder."));
  ui.processButton->setEnabled(ui.tableWidget->rowCount() > 0);
}

void Plessan::StartProcess() {
  // processEvents below lets clicks through while the loop runs, so both buttons are disabled to
  // keep the rows from changing and a second run from starting.
  ui.processButton->setEnabled(false);
  ui.selectButton->setEnabled(false);
  {
    // One packer serves all the rows; the block ends its life before files can be selected again.
    PanoPacker packer;
    const auto local = [](const QString& path) { return QFile::encodeName(path).toStdString(); };
    for (int r = 0; r < ui.tableWidget->rowCount(); ++r) {
      const QString jpg = ui.tableWidget->item(r, 0)->text();
      const QString inf = jpg.left(jpg.size() - 4) + ".inf";
      const QString pno = ui.tableWidget->item(r, 1)->text();
      const auto showError = [&] {
        dialogs.Information(this, tr("File Conversion Error"),
                            tr("File ") + jpg + tr(" Conversion Error: ") + QString::fromLocal8Bit(packer.Message().c_str()));
      };
      if (!packer.StartPack(local(jpg), local(inf), local(pno))) {
        showError();
        // A failed file is reported and the next row goes on.
        continue;
      }
      for (;;) {
        const int done = packer.DoneCount(), total = packer.TaskCount();
        // Also leaves the loop when total is 0, which keeps the division below valid.
        if (done >= total) {
          if (packer.FinishPack()) {
            ui.tableWidget->item(r, 2)->setText("100%");
            QApplication::processEvents();
          } else {
            showError();
          }
          break;
        }
        // Shows 20 to 94 percent while tiles are encoded: 30 of 60 give 30 * 75 / 60 + 20 = 57.
        // 100% waits until FinishPack has succeeded.
        ui.tableWidget->item(r, 2)->setText(QString::number(done * 75 / total + 20) + "%");
        QApplication::processEvents();
        // The encoders need the cores more than this loop does.
        QThread::msleep(1);
      }
    }
  }
  // The process button stays disabled until a new selection fills the table.
  ui.selectButton->setEnabled(true);
}
