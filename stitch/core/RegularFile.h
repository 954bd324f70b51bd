// Opening a file for reading that a server or a reader must never wait on:
// the name is opened without blocking (a FIFO with no writer, a device),
// and only a regular file is kept open. Whatever else stands under the
// name fails to open, as a missing file does.
#pragma once

#include <cstdio>

// A descriptor open for reading (close-on-exec, blocking reads) when path
// names a regular file; -1 otherwise.
int OpenRegularFile(const char* path);

// The same file as a stream opened "rb"; null otherwise.
std::FILE* OpenRegularStream(const char* path);
