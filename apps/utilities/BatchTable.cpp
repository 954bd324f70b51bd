/*
 * Builds the form and the table that the batch windows share. BatchForm::Build creates the widgets
 * and hands them to the window, after which SetUp gives the table its columns and AddRow appends
 * to it. InstallTranslator stands apart and needs only the application and a translator.
 */
#include "apps/utilities/BatchTable.h"

#include "apps/shared/ProgramTranslation.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMainWindow>
#include <QPushButton>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <QLocale>
#include <QTableWidget>
#include <QTranslator>

// Widgets get the window or the central widget as parent, so Qt deletes them with the window; the
// struct's pointers are not owners. The button captions are left to the caller.
void BatchForm::Build(QMainWindow* window, const char* objectName, int width, int height, const char* icon) {
  // A name given earlier is kept, so objectName is only a default.
  if (window->objectName().isEmpty()) window->setObjectName(objectName);
  window->resize(width, height);
  window->setWindowIcon(QIcon(icon));
  centralWidget = new QWidget(window);
  centralWidget->setObjectName("centralWidget");
  auto* outer = new QVBoxLayout(centralWidget);
  outer->setSpacing(6);
  outer->setContentsMargins(11, 11, 11, 11);
  auto* inner = new QVBoxLayout();
  inner->setSpacing(6);
  tableWidget = new QTableWidget(centralWidget);
  tableWidget->setObjectName("tableWidget");
  inner->addWidget(tableWidget);
  buttonRow = new QHBoxLayout();
  buttonRow->setSpacing(6);
  buttonRow->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  selectButton = new QPushButton(centralWidget);
  selectButton->setObjectName("selectButton");
  buttonRow->addWidget(selectButton);
  processButton = new QPushButton(centralWidget);
  processButton->setObjectName("processButton");
  processButton->setEnabled(false);
  buttonRow->addWidget(processButton);
  buttonRow->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  inner->addLayout(buttonRow);
  outer->addLayout(inner);
  window->setCentralWidget(centralWidget);
}

// After Build the row holds spacer, select, process, spacer: count is 4 and the first added widget
// goes to index 3, behind the process button. The next goes to index 4, so widgets keep the order
// in which they were added.
void BatchForm::InsertIntoRow(QWidget* widget) { buttonRow->insertWidget(buttonRow->count() - 1, widget); }

namespace batchtable {

void SetUp(QTableWidget& table, const QString& input, const QString& output, const QString& progress) {
  // Comes first because the header labels apply only to columns that exist.
  table.setColumnCount(3);
  table.setEditTriggers(QAbstractItemView::NoEditTriggers);
  table.setSelectionMode(QAbstractItemView::NoSelection);
  table.setSelectionBehavior(QAbstractItemView::SelectRows);
  table.horizontalHeader()->setDefaultSectionSize(600);
  table.horizontalHeader()->setMinimumSectionSize(25);
  table.horizontalHeader()->setStretchLastSection(true);
  table.verticalHeader()->setVisible(false);
  table.setHorizontalHeaderLabels({input, output, progress});
  table.setColumnWidth(0, 600);
  table.setColumnWidth(1, 600);
  table.setColumnWidth(2, 70);
}

void AddRow(QTableWidget& table, const QString& input, const QString& output, const QString& progress) {
  // The old row count is the index of the new last row, so with 2 rows present the new one is row
  // 2. The table takes ownership of the items.
  const int row = table.rowCount();
  table.insertRow(row);
  table.setItem(row, 0, new QTableWidgetItem(input));
  table.setItem(row, 1, new QTableWidgetItem(output));
  table.setItem(row, 2, new QTableWidgetItem(progress));
}

void InstallTranslator(QApplication& app, QTranslator& translator, const QString& base) {
  QString folder = QApplication::applicationDirPath();
  // The folder is passed on with a closing slash, and a path that already ends in one, such as the
  // root, does not get a second.
  if (!folder.endsWith('/')) folder += '/';
  InstallProgramTranslator(app, translator, folder, base, QLocale::system().name());
}

}  // namespace batchtable
