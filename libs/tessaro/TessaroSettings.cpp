/*
 * Keeps one settings record behind a function-local static pointer: Instance fills it on demand,
 * and Release empties it, so references taken earlier must no longer be used.
 */
#include "libs/tessaro/TessaroSettings.h"

#include <memory>

namespace tessaro {

namespace {
std::unique_ptr<TessaroSettings>& Slot() {
  static std::unique_ptr<TessaroSettings> settings;
  return settings;
}
}  // namespace

void TessaroSettings::SetWorkDir(const char* folder) {
  work_folder = folder ? folder : "";
  // The empty test guards back(); null or empty becomes "/".
  if (work_folder.empty() || (work_folder.back() != '/' && work_folder.back() != '\\')) work_folder += '/';
}

TessaroSettings& TessaroSettings::Instance() {
  if (!Slot()) Slot() = std::make_unique<TessaroSettings>();
  return *Slot();
}

bool TessaroSettings::Exists() { return Slot() != nullptr; }

void TessaroSettings::Release() { Slot().reset(); }

}  // namespace tessaro
