/*
 * Formats each log line in a local buffer and writes it under one mutex, so lines from different
 * threads do not mix. The same mutex guards the choice of stream, which falls back to standard
 * error while no debug file is open.
 */
#include "camera/TorvLog.h"

#include <unistd.h>

#include <cstdarg>
#include <mutex>
#include <string>

#include "platform/TorvSys.h"

FILE* g_torvDebug = nullptr;

namespace {
std::mutex g_logMutex;
}

void TorvLogLine(const char* function, int line, const char* format, ...) {
  char text[1024];
  int n = std::snprintf(text, sizeof text, "%s:%d: ", function, line);
  if (n < 0) return;
  if (n > static_cast<int>(sizeof text) - 2) n = static_cast<int>(sizeof text) - 2;
  va_list args;
  va_start(args, format);
  // The size given leaves one byte for an added line feed. The result is the untruncated length,
  // so it can exceed the buffer and is capped below.
  const int m = std::vsnprintf(text + n, sizeof text - 1 - static_cast<size_t>(n), format, args);
  va_end(args);
  size_t length = static_cast<size_t>(n) + (m > 0 ? static_cast<size_t>(m) : 0);
  if (length > sizeof text - 2) length = sizeof text - 2;  // cut texts still end with a line feed
  if (length == 0 || text[length - 1] != '\n') text[length++] = '\n';
  text[length] = '\0';
  std::lock_guard<std::mutex> lock(g_logMutex);
  FILE* out = g_torvDebug ? g_torvDebug : stderr;
  std::fwrite(text, 1, length, out);
  if (out != stderr) std::fflush(out);
}

void TorvLogText(const char* text) {
  std::lock_guard<std::mutex> lock(g_logMutex);
  FILE* out = g_torvDebug ? g_torvDebug : stderr;
  std::fputs(text, out);
  if (out != stderr) std::fflush(out);
}

int TorvOpenDebugFile() {
  const std::string path = torvsys::MapPath("/mnt/udisk/debug");
  // Checked first because mode "w+" would create a missing file.
  if (access(path.c_str(), F_OK) != 0) return 0;
  FILE* f = std::fopen(path.c_str(), "w+");
  if (!f) return -2;
  std::lock_guard<std::mutex> lock(g_logMutex);
  // Closed under the lock, so no writer still holds the old stream.
  if (g_torvDebug) std::fclose(g_torvDebug);
  g_torvDebug = f;
  return 0;
}

void TorvFlushLog() {
  std::lock_guard<std::mutex> lock(g_logMutex);
  if (g_torvDebug) std::fflush(g_torvDebug);
}
