// File replies of the camera's HTTP server: a capture's thumbnail, its shot
// header and the whole capture with its index rewritten into index order.
#pragma once

#include <cstdint>
#include <string>

struct TagControlSignals;

// Where one reply goes: sends bytes, false once the peer is gone.
class TorvHttpSink {
public:
  virtual ~TorvHttpSink() = default;
  virtual bool Send(const void* data, size_t size) = 0;
};

// Text reply: status line, server, content type, length, body.
bool TorvSendText(TorvHttpSink* sink, int status, const char* reason, const std::string& body);
// Header of a file reply of `length` bytes.
bool TorvSendFileHeader(TorvHttpSink* sink, const char* contentType, int64_t length);

// The path of capture `name` ("/mnt/udisk/DCIM/NAME.ori"); false when the
// name names no capture ("/", "\", "..", control characters, too long).
bool TorvCapturePath(const TagControlSignals* ctrlSigs, const std::string& name, std::string* path);

// Each sends a complete reply (the file or the error text). Return 200 or
// 404 as sent.
int TorvServeThumb(TorvHttpSink* sink, const std::string& path);
int TorvServeParameters(TorvHttpSink* sink, const std::string& path);
int TorvServeFile(TorvHttpSink* sink, const std::string& path, bool onlyPreview);
