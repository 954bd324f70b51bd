// make_board: lays out a simulated camera board folder.
//
//   make_board DIR [--lens-type N] [--conf whole|missing|short]
//                  [--vignet whole|missing|short] [--no-id] [--no-usb-disk]
//                  [--set KEY=VALUE]... [--capture NAME]... [--lens-pictures]
//
// --set lines go into DIR/board.ini (see platform/board/BoardSettings.h);
// --capture places a generator capture NAME.ori in the USB disk's DCIM folder;
// --lens-pictures adds the lens renderings the simulated SoC encodes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/support/BoardMaker.h"

namespace {

bool ParseForm(const char* text, testsupport::CalibrationFile* form) {
  if (std::strcmp(text, "whole") == 0) *form = testsupport::CalibrationFile::Whole;
  else if (std::strcmp(text, "missing") == 0) *form = testsupport::CalibrationFile::Missing;
  else if (std::strcmp(text, "short") == 0) *form = testsupport::CalibrationFile::Short;
  else return false;
  return true;
}

int Usage() {
  std::fprintf(stderr,
               "usage: make_board DIR [--lens-type N] [--conf whole|missing|short] [--vignet whole|missing|short]\n"
               "                  [--no-id] [--no-usb-disk] [--set KEY=VALUE]... [--capture NAME]... [--lens-pictures]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') return Usage();
  testsupport::BoardOptions options;
  for (int i = 2; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--lens-type" && hasValue) {
      options.lensType = std::atoi(argv[++i]);
    } else if (a == "--conf" && hasValue) {
      if (!ParseForm(argv[++i], &options.conf)) return Usage();
    } else if (a == "--vignet" && hasValue) {
      if (!ParseForm(argv[++i], &options.vignet)) return Usage();
    } else if (a == "--no-id") {
      options.id = false;
    } else if (a == "--lens-pictures") {
      options.lensPictures = true;
    } else if (a == "--no-usb-disk") {
      options.usbDisk = false;
    } else if (a == "--capture" && hasValue) {
      options.dcimCaptures.push_back(argv[++i]);
    } else if (a == "--set" && hasValue) {
      const std::string kv = argv[++i];
      const size_t eq = kv.find('=');
      if (eq == std::string::npos) return Usage();
      options.settings.emplace_back(kv.substr(0, eq), kv.substr(eq + 1));
    } else {
      return Usage();
    }
  }
  std::string error;
  if (!testsupport::MakeBoard(argv[1], options, &error)) {
    std::fprintf(stderr, "make_board: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
