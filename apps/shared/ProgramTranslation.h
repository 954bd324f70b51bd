// The translation file a desktop program loads at start: "<base>_zh.qm"
// when the system locale is named exactly "zh_CN", "<base>_en.qm" for every
// other locale (other Chinese locales included), from the program's folder.
#pragma once

#include <QString>

class QCoreApplication;
class QTranslator;

QString TranslationFileName(const QString& base, const QString& localeName);

// Loads folder + TranslationFileName(base, localeName) into translator and
// installs it in the application when it loaded; true when installed. A
// missing file leaves the source texts.
bool InstallProgramTranslator(QCoreApplication& app, QTranslator& translator, const QString& folder,
                              const QString& base, const QString& localeName);
