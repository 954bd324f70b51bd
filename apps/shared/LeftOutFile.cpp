/*
 * Composes the one-line notices a program prints on standard error about files it skips or finds
 * damaged, and words reader return codes as reasons. The reporting functions put the process's
 * short name and a newline around what the line builders return, so the builders stay usable
 * without any output.
 */
#include "apps/shared/LeftOutFile.h"

#include <cerrno>
#include <cstdio>

std::string LeftOutLine(const std::string& program, const std::string& path, const std::string& why) {
  return program + ": leaving out " + path + ": " + why;
}

void ReportLeftOut(const std::string& path, const std::string& why) {
  // The name the process was started with (the program file's name).
  const std::string line = LeftOutLine(program_invocation_short_name, path, why) + "\n";
  // The newline is already in the string, so the line goes out in one call and another thread's
  // output cannot fall between text and line end.
  std::fputs(line.c_str(), stderr);
}

std::string DamagedLine(const std::string& program, const std::string& kind, const std::string& path,
                        const std::string& why) {
  return program + ": " + kind + " " + path + " is damaged: " + why;
}

void ReportDamaged(const std::string& kind, const std::string& path, const std::string& why) {
  const std::string line = DamagedLine(program_invocation_short_name, kind, path, why) + "\n";
  std::fputs(line.c_str(), stderr);
}

// The two readers number their failures differently: a missing chunk is -7 here but -5 in
// CaptureRefusal, and -5 here gives the default text with "(code -5)". Zero would get that text
// too, so ask only after a refusal.
std::string PanoRefusal(int openCode) {
  switch (openCode) {
    case -1: return "the file cannot be opened for reading";
    case -2: return "not a whole panorama file (cut short, or its length is out of range)";
    case -3: return "not a panorama file (bad header)";
    case -4: return "a damaged panorama file (a chunk or record fails its check)";
    case -7: return "a damaged panorama file (a required chunk is missing)";
    default: return "not a readable panorama file (code " + std::to_string(openCode) + ")";
  }
}

std::string CaptureRefusal(int readCode) {
  switch (readCode) {
    case -1: return "the file cannot be opened for reading";
    case -2: return "not a whole capture file (its size is out of range)";
    case -3: return "not a capture file (bad header)";
    case -4: return "a damaged capture file (a chunk fails its check)";
    case -5: return "a damaged capture file (a required chunk is missing)";
    default: return "not a readable capture file (code " + std::to_string(readCode) + ")";
  }
}
