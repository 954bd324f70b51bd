// The camera's HTTP/1.0 server: the command port (TorvServerMain0, 8080 on
// the camera) and the file port (TorvServerMain1, 8081). Each thread reads
// the heads of its connections side by side (each within 10 s of its
// connection and at most 64 KiB), serves up to 8 requests at a time, each on
// a thread of its own, one request per connection, and closes it, until
// needQuit is set. Every request but /get_session carries a session that
// /get_session issued.
#pragma once

#include <cstdint>
#include <string>

#include "camera/TorvControlSignals.h"

// Thread entries; arg is the control record.
void* TorvServerMain0(void* arg);
void* TorvServerMain1(void* arg);

// Reads the head (within 10 s) and serves one request on the connected
// socket fd as the command port (server 0) or the file port (server 1) does;
// the caller closes fd.
void TorvServeRequest(TagControlSignals* ctrlSigs, int fd, int server);

// Largest firmware image the file port takes.
constexpr int64_t kTorvFirmwareMaxBytes = 64 << 20;
