// The utilities as a user outside the zh_CN locale sees them: each window
// with its English translation file from the programs' folder installed.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QTableWidget>
#include <QTest>
#include <QTranslator>

#include <string>

#include "apps/utilities/Drevolt.h"
#include "apps/utilities/Drunmere.h"
#include "apps/utilities/Plessan.h"
#include "apps/utilities/tests/gui/UtilitiesFixtures.h"
#include "tests/gui/GuiTestSupport.h"
#include "tests/gui/ScriptedDialogs.h"
#include "tests/support/BuildTreePaths.h"

namespace {

QString EnglishTextsQ(const std::string& s) { return QString::fromStdString(s); }

// A program's English translation, installed for the scope.
class EnglishTranslation {
public:
  explicit EnglishTranslation(const char* stem)
      : loaded_(translator_.load(QString::fromUtf8(buildtree::kProgramDir) + "/" + stem + "_en.qm")) {
    if (loaded_) QCoreApplication::installTranslator(&translator_);
  }
  bool loaded() const { return loaded_; }

private:
  QTranslator translator_;
  bool loaded_;
};

// Every header label of the window's table, with the header's margins,
// fits the width its column has when the window opens.
template <class Window>
void ExpectHeaderLabelsFit(const char* stem) {
  SCOPED_TRACE(stem);
  EnglishTranslation english(stem);
  ASSERT_TRUE(english.loaded());
  testsupport::ScriptedDialogs dialogs;
  Window window(nullptr, &dialogs);
  window.show();
  QApplication::processEvents();
  const QHeaderView* header = window.ui.tableWidget->horizontalHeader();
  const int margins = 2 * header->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header);
  ASSERT_EQ(window.ui.tableWidget->columnCount(), 3);
  for (int column = 0; column < 3; ++column) {
    const QString label = window.ui.tableWidget->horizontalHeaderItem(column)->text();
    EXPECT_LE(header->fontMetrics().horizontalAdvance(label) + margins, header->sectionSize(column))
        << label.toStdString();
  }
}

TEST(EnglishTexts, TableHeaderLabelsFitTheirColumns) {
  ExpectHeaderLabelsFit<Plessan>("plessan");
  ExpectHeaderLabelsFit<Drunmere>("drunmere");
}

TEST(EnglishTexts, DrunmereSeparatesItsErrorFromTheFileName) {
  EnglishTranslation english("drunmere");
  ASSERT_TRUE(english.loaded());
  const std::string dir = utiltest::FreshFolder("drunmere-english");
  ASSERT_TRUE(utiltest::WriteBytes(dir + "/bad.pno", {0xC0, 0x73}));
  testsupport::ScriptedDialogs dialogs;
  Drunmere window(nullptr, &dialogs);
  window.show();
  dialogs.files.push_back({EnglishTextsQ(dir + "/bad.pno")});
  QTest::mouseClick(window.ui.selectButton, Qt::LeftButton);
  dialogs.shown.clear();
  QTest::mouseClick(window.ui.processButton, Qt::LeftButton);
  ASSERT_EQ(dialogs.shown.size(), 1);
  EXPECT_EQ(dialogs.shown[0].text.toStdString(),
            "File " + dir + "/bad.jpg Conversion Error: " + dir + "/bad.pno: File Format Error");
}

// The password field takes six letters a to z (the token Miravo shows), not
// digits.
TEST(EnglishTexts, DrevoltAsksForSixLetters) {
  EnglishTranslation english("drevolt");
  ASSERT_TRUE(english.loaded());
  testsupport::ScriptedDialogs dialogs;
  Drevolt window(nullptr, &dialogs);
  window.ui.password->setText("abc");
  QTest::mouseClick(window.ui.refreshButton, Qt::LeftButton);
  ASSERT_EQ(dialogs.shown.size(), 1);
  EXPECT_EQ(dialogs.shown[0].text.toStdString(), "Please enter the 6-letter password displayed on the remote device!");
}

}  // namespace
