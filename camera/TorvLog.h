// The camera program's log: every line is "%s:%d: " (function name, source
// line) followed by the text, written to the debug file on the USB disk when
// one was opened at start (g_torvDebug), else to standard error.
//
//   TORV_LOG("TorvSpiIsReady error, rlt = %d\n", rlt);
#pragma once

#include <cstdio>

extern FILE* g_torvDebug;  // null: standard error

// Writes one line in one piece; a text without a final line feed gets one.
void TorvLogLine(const char* function, int line, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Writes `text` as it is, without the function and line.
void TorvLogText(const char* text);

#define TORV_LOG(...) TorvLogLine(__func__, __LINE__, __VA_ARGS__)

// Chooses the log stream: the file "/mnt/udisk/debug" when it exists, opened
// for reading and writing and emptied. 0 on success or when there is no such
// file; -2 when it exists but cannot be opened (the log stays on standard error).
int TorvOpenDebugFile();
// Flushes the log when it is a file.
void TorvFlushLog();
