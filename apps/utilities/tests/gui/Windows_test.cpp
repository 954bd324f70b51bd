// The packer's and the converter's windows as a person uses them: files
// picked in the dialog, rows of the table, the boxes of failing rows.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QTableWidget>
#include <QTest>
#include <QTimer>

#include <filesystem>

#include "apps/utilities/Drunmere.h"
#include "apps/utilities/Plessan.h"
#include "apps/utilities/tests/gui/UtilitiesFixtures.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/gui/ScriptedDialogs.h"

namespace {

namespace fs = std::filesystem;

QString WindowsQ(const std::string& s) { return QString::fromStdString(s); }

// Reads the column top to bottom, so comparing the result with a list checks the row count and
// order as well as the texts. The item pointer is used without a null check: every row must
// already have an item in that column.
QStringList Column(const QTableWidget& table, int column) {
  QStringList texts;
  for (int r = 0; r < table.rowCount(); ++r) texts << table.item(r, column)->text();
  return texts;
}

TEST(PlessanWindow, ListsJpegsWithHeaderFilesAndConvertsPastAFailingRow) {
  const utiltest::Packed& packed = utiltest::PackedPanorama(10);
  ASSERT_EQ(packed.result, "");
  const std::string dir = utiltest::FreshFolder("plessan");
  // broken: its header file is not a container; good: a real input; lone: no header file.
  for (const char* name : {"broken", "good", "lone"}) fs::copy_file(packed.base + ".jpg", dir + "/" + name + ".jpg");
  fs::copy_file(packed.base + ".inf", dir + "/good.inf");
  ASSERT_TRUE(utiltest::WriteBytes(dir + "/broken.inf", {1, 2, 3}));

  testsupport::ScriptedDialogs dialogs;
  // The window gets the scripted dialogs by address, so they are declared first and outlive it.
  // Each list pushed to `files` stands for one pick in the file dialog.
  Plessan window(nullptr, &dialogs);
  window.show();
  EXPECT_FALSE(window.ui.processButton->isEnabled());

  // A selection where no file qualifies leaves the process button off.
  dialogs.files.push_back({WindowsQ(dir + "/lone.jpg")});
  QTest::mouseClick(window.ui.selectButton, Qt::LeftButton);
  EXPECT_EQ(window.ui.tableWidget->rowCount(), 0);
  EXPECT_FALSE(window.ui.processButton->isEnabled());

  // Drops what the first selection showed, so the count of two below covers this click alone: the
  // file dialog, then the box for lone.jpg.
  dialogs.shown.clear();
  dialogs.files.push_back({WindowsQ(dir + "/broken.jpg"), WindowsQ(dir + "/lone.jpg"), WindowsQ(dir + "/good.jpg")});
  QTest::mouseClick(window.ui.selectButton, Qt::LeftButton);
  ASSERT_EQ(dialogs.shown.size(), 2);
  EXPECT_EQ(dialogs.shown[0].kind, "files");
  EXPECT_EQ(dialogs.shown[0].title, "Select jpg Files (Support Multiple Selection)");
  EXPECT_EQ(dialogs.shown[1].title, "inf file is missing");
  EXPECT_EQ(dialogs.shown[1].text, "File " + WindowsQ(dir) + "/lone.jpg The corresponding inf file is missing. Please ensure "
                                   "that the jpg file and inf file with the same name are placed in the same folder.");
  // lone.jpg was picked between the other two but gets no row. The rows keep the order of the
  // pick, which puts good.jpg in row 1, the row the progress watcher reads.
  EXPECT_EQ(Column(*window.ui.tableWidget, 0), QStringList({WindowsQ(dir + "/broken.jpg"), WindowsQ(dir + "/good.jpg")}));
  EXPECT_EQ(Column(*window.ui.tableWidget, 1), QStringList({WindowsQ(dir + "/broken.pno"), WindowsQ(dir + "/good.pno")}));
  // An untouched row reads "%0", with the sign in front, while a running one reads like "35%". The
  // checks after the run rely on this difference.
  EXPECT_EQ(Column(*window.ui.tableWidget, 2), QStringList({"%0", "%0"}));
  ASSERT_TRUE(window.ui.processButton->isEnabled());
  testsupport::SaveScreenshot(window, "plessan_rows");

  dialogs.shown.clear();
  // What the good row's progress cell shows while the tiles are encoded.
  QStringList progress;
  // A zero-interval timer fires whenever events are handled, so it samples the cell during the
  // click only if the conversion lets the event loop run. Repeats of the same text are dropped,
  // leaving one entry per change.
  QTimer watch;
  QObject::connect(&watch, &QTimer::timeout, [&] {
    const QString text = window.ui.tableWidget->item(1, 2)->text();
    if (progress.isEmpty() || progress.back() != text) progress << text;
  });
  watch.start(0);
  QTest::mouseClick(window.ui.processButton, Qt::LeftButton);
  watch.stop();
  // One box for two rows: broken.jpg fails first and the run still goes on to good.jpg.
  ASSERT_EQ(dialogs.shown.size(), 1);
  EXPECT_EQ(dialogs.shown[0].title, "File Conversion Error");
  EXPECT_EQ(dialogs.shown[0].text,
            "File " + WindowsQ(dir) + "/broken.jpg Conversion Error: " + WindowsQ(dir) + "/broken.inf File Format Error");
  // From 20 % rising to at most 95 % while the tiles are encoded, then "100%".
  ASSERT_GE(progress.size(), 2) << progress.join(" ").toStdString();
  EXPECT_EQ(progress.back(), "100%");
  int last = 0;
  // Stops before the last entry, because "100%" would break the limit of 95. "35%" loses its sign
  // and gives 35, which becomes the floor for the next value; equal values pass. A sampled "%0"
  // would fail, since it does not end in the sign and its remaining "%" converts to 0, below 20.
  for (int k = 0; k + 1 < progress.size(); ++k) {
    const int value = progress[k].chopped(1).toInt();
    EXPECT_TRUE(progress[k].endsWith('%')) << progress[k].toStdString();
    EXPECT_GE(value, std::max(20, last));
    EXPECT_LE(value, 95);
    last = value;
  }
  EXPECT_EQ(Column(*window.ui.tableWidget, 2), QStringList({"%0", "100%"}));
  // The window's output must match the fixture's container byte for byte, so neither the new
  // folder nor the new file name may leave a trace in it.
  EXPECT_EQ(utiltest::ReadBytes(dir + "/good.pno"), utiltest::ReadBytes(packed.pno));
  // A failed row must not leave an output file behind, not even a partial one.
  EXPECT_FALSE(fs::exists(dir + "/broken.pno"));
  EXPECT_FALSE(window.ui.processButton->isEnabled());
  EXPECT_TRUE(window.ui.selectButton->isEnabled());
  testsupport::SaveScreenshot(window, "plessan_done");
}

// Goes the opposite way to the packer's test, from .pno to .jpg, again with the failing file first
// so that the good row proves the run continued.
TEST(DrunmereWindow, ConvertsEveryRowAndNamesTheFailingOne) {
  const utiltest::Packed& packed = utiltest::PackedPanorama(10);
  ASSERT_EQ(packed.result, "");
  const std::string dir = utiltest::FreshFolder("drunmere");
  fs::copy_file(packed.pno, dir + "/good.pno");
  // Two bytes are the whole file, enough for it to exist and be listed but not to be read as a
  // container.
  ASSERT_TRUE(utiltest::WriteBytes(dir + "/bad.pno", {0xC0, 0x73}));

  testsupport::ScriptedDialogs dialogs;
  Drunmere window(nullptr, &dialogs);
  window.show();
  // The comparison includes the four leading spaces and the trailing one; the slider has not been
  // touched yet, so 85 is the starting quality.
  EXPECT_EQ(window.ui.qualityLabel->text(), "    JPG quality: 85 ");
  dialogs.files.push_back({WindowsQ(dir + "/bad.pno"), WindowsQ(dir + "/good.pno")});
  QTest::mouseClick(window.ui.selectButton, Qt::LeftButton);
  EXPECT_EQ(Column(*window.ui.tableWidget, 1), QStringList({WindowsQ(dir + "/bad.jpg"), WindowsQ(dir + "/good.jpg")}));
  EXPECT_EQ(Column(*window.ui.tableWidget, 2), QStringList({"%0", "%0"}));
  ASSERT_TRUE(window.ui.processButton->isEnabled());

  dialogs.shown.clear();
  QTest::mouseClick(window.ui.processButton, Qt::LeftButton);
  ASSERT_EQ(dialogs.shown.size(), 1);
  EXPECT_EQ(dialogs.shown[0].title, "File Conversion Error");
  // The box names the output .jpg first and the input .pno as the cause. Unlike the packer's
  // message, it has no space after "Conversion Error:".
  EXPECT_EQ(dialogs.shown[0].text,
            "File " + WindowsQ(dir) + "/bad.jpg Conversion Error:" + WindowsQ(dir) + "/bad.pno: File Format Error");
  EXPECT_EQ(Column(*window.ui.tableWidget, 2), QStringList({"%0", "100%"}));
  // Compares the width rather than bytes, as a JPEG encoded anew need not repeat the source's
  // data.
  EXPECT_EQ(utiltest::ReadJpeg(dir + "/good.jpg").width, packed.source.width);
  EXPECT_FALSE(window.ui.processButton->isEnabled());
  EXPECT_TRUE(window.ui.selectButton->isEnabled());
  EXPECT_TRUE(window.ui.qualitySlider->isEnabled());
  testsupport::SaveScreenshot(window, "drunmere_done");
}

}  // namespace
