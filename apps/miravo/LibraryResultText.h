// The stitching library's failures in words: what its result means at the
// stage and with the error value that its status block shows, and what the
// failure is about (the capture, the panorama folder or the library itself).
#pragma once

#include <string>

enum class LibraryFailureSubject { kLibrary, kCapture, kPanoramaFolder };

// For the capture, text follows its name ("is damaged: ..."); else it stands
// alone.
struct LibraryResultMeaning {
  const char* text;  // empty for a result without words
  LibraryFailureSubject subject;
};

LibraryResultMeaning ExplainLibraryResult(int result, int stage, int error);

// What ConvertPNOtoJPG's result means; empty for a result without words.
const char* ConversionResultText(int result);

// Why folder cannot take new files, from the system's answer: "No such file
// or directory", "not a folder", "Permission denied", ...; empty when it can.
// An empty text is the current folder.
std::string FolderProblem(const std::string& folder);
