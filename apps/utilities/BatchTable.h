// What the packer's and the converter's windows share: the batch table of
// input, output and progress, and the program's translation file.
#pragma once

#include <QString>

class QApplication;
class QHBoxLayout;
class QMainWindow;
class QPushButton;
class QTableWidget;
class QTranslator;
class QWidget;

// The batch windows' form: a central widget with a vertical box (spacing 6,
// margins 11) holding a second one (spacing 6) with the table and a row
// (spacing 6) of an expanding spacer, the select button, the process button
// (disabled at start) and another expanding spacer; widgets a window adds to
// the row go before that last spacer (InsertIntoRow).
struct BatchForm {
  QWidget* centralWidget = nullptr;
  QTableWidget* tableWidget = nullptr;
  QPushButton* selectButton = nullptr;
  QPushButton* processButton = nullptr;
  QHBoxLayout* buttonRow = nullptr;

  // The window's object name when it has none, its size and its icon.
  void Build(QMainWindow* window, const char* objectName, int width, int height, const char* icon);
  void InsertIntoRow(QWidget* widget);
};

namespace batchtable {

// The table's settings: 3 columns, no editing, no selection, default section
// 600, minimum 25, last section stretched, no vertical header, the three
// header labels and the widths 600, 600 and 70.
void SetUp(QTableWidget& table, const QString& input, const QString& output, const QString& progress);

// Appends a row (input, output, progress).
void AddRow(QTableWidget& table, const QString& input, const QString& output, const QString& progress);

// Loads "<base>_zh.qm" when the system locale is named "zh_CN", else
// "<base>_en.qm", from the program's folder, and installs it when it loaded.
void InstallTranslator(QApplication& app, QTranslator& translator, const QString& base);

}  // namespace batchtable
