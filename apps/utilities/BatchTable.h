// What the packer's and the converter's windows share: the batch table of
// input, output and progress, and the program's translation file.
#pragma once

#include <QString>

class QApplication;
class QTableWidget;
class QTranslator;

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
