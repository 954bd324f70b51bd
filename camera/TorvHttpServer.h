// The camera's HTTP/1.0 server: the command port (TorvServerMain0, 8080 on
// the camera) and the file port (TorvServerMain1, 8081). Each thread accepts
// one connection at a time, serves one request on it and closes it, until
// needQuit is set. Every request but /get_session carries a session that
// /get_session issued.
#pragma once

#include <cstdint>
#include <string>

#include "camera/TorvControlSignals.h"

// Thread entries; arg is the control record.
void* TorvServerMain0(void* arg);
void* TorvServerMain1(void* arg);

// Serves one request on the connected socket fd as the command port
// (server 0) or the file port (server 1) does; the caller closes fd.
void TorvServeRequest(TagControlSignals* ctrlSigs, int fd, int server);

// Largest firmware image the file port takes.
constexpr int64_t kTorvFirmwareMaxBytes = 64 << 20;
