// The line a program prints on standard error when it leaves a file out of
// what it lists, serves or loads, so that a user can find the file and see
// why: "PROGRAM: leaving out PATH: WHY".
#pragma once

#include <string>

// The line without its newline.
std::string LeftOutLine(const std::string& program, const std::string& path, const std::string& why);

// Prints the line for this process (named as it was started) on standard error.
void ReportLeftOut(const std::string& path, const std::string& why);

// The sibling line for a file a program lists although it cannot use it:
// "PROGRAM: KIND PATH is damaged: WHY" (without its newline).
std::string DamagedLine(const std::string& program, const std::string& kind, const std::string& path,
                        const std::string& why);

// Prints that line for this process on standard error.
void ReportDamaged(const std::string& kind, const std::string& path, const std::string& why);

// Why a panorama reader's open refused a file, from its return code.
std::string PanoRefusal(int openCode);

// Why a capture (".ori") could not be read, from the capture reader's code.
std::string CaptureRefusal(int readCode);
