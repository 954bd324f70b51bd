#include "apps/shared/ProgramTranslation.h"

#include <QCoreApplication>
#include <QTranslator>

QString TranslationFileName(const QString& base, const QString& localeName) {
  return base + (localeName == QLatin1String("zh_CN") ? "_zh.qm" : "_en.qm");
}

bool InstallProgramTranslator(QCoreApplication& app, QTranslator& translator, const QString& folder,
                              const QString& base, const QString& localeName) {
  if (!translator.load(folder + TranslationFileName(base, localeName))) return false;
  app.installTranslator(&translator);
  return true;
}
