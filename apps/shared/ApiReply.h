// The reply convention of the local HTTP API core: every route answers a
// body made with new[] (freed with ReleaseResponse), its length, a status
// (the caller presets 200; every failure sets 404, but 503 for a file that
// could not be opened for lack of descriptors) and a zero-terminated
// content type written into the caller's 256-byte buffer. Texts get one
// byte more for a terminating zero that the length does not count.
#pragma once

#include <string>

namespace api {

constexpr int kContentTypeBytes = 256;

void SetContentType(char* contentType, const char* type);
// A copy of text with a terminating zero; length = its size.
unsigned char* TextBody(const std::string& text, int* length);
// "OK", 200, "text/html".
unsigned char* GetOKStr(int* length, int* status, char* contentType);
// The text, 404, "text/html": the form of every failure.
unsigned char* GetErrorStr(int* length, int* status, char* contentType, const char* text);
// The same text with 503 instead when the file could not be opened for lack
// of descriptors: the file is there, the process is only short of room.
unsigned char* GetErrorStr(int* length, int* status, char* contentType, const char* text, bool outOfDescriptors);
// True for the errno of an open that failed for lack of descriptors.
bool OutOfDescriptors(int error);
// A text answer with status 200 and the given type.
unsigned char* TextReply(const std::string& text, const char* type, int* length, int* status, char* contentType);
// A body the caller made with new[] (size bytes), status 200 and the type.
unsigned char* BytesReply(unsigned char* body, int size, const char* type, int* length, int* status, char* contentType);
void ReleaseResponse(unsigned char* body);
// The text with &, <, >, " and ' written as entities, for an attribute
// value of XML or HTML.
std::string EscapeMarkup(const std::string& text);

}  // namespace api
