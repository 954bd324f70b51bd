#include "apps/utilities/BatchTable.h"

#include <QApplication>
#include <QHeaderView>
#include <QLocale>
#include <QTableWidget>
#include <QTranslator>

namespace batchtable {

void SetUp(QTableWidget& table, const QString& input, const QString& output, const QString& progress) {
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
  const int row = table.rowCount();
  table.insertRow(row);
  table.setItem(row, 0, new QTableWidgetItem(input));
  table.setItem(row, 1, new QTableWidgetItem(output));
  table.setItem(row, 2, new QTableWidgetItem(progress));
}

void InstallTranslator(QApplication& app, QTranslator& translator, const QString& base) {
  QString folder = QApplication::applicationDirPath();
  if (!folder.endsWith('/')) folder += '/';
  const QString name = QLocale::system().name() == QLatin1String("zh_CN") ? base + "_zh.qm" : base + "_en.qm";
  if (translator.load(folder + name)) app.installTranslator(&translator);
}

}  // namespace batchtable
