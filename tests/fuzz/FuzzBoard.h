// A simulated camera board for the fuzz targets of the camera program's
// files: made once per fuzzing process in its scratch folder, its log going
// nowhere. Put writes a file under the board's root.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "camera/TorvLog.h"
#include "camera/fpga_ctrl.h"
#include "platform/board/Board.h"
#include "tests/fuzz/FuzzScratch.h"
#include "tests/support/BoardMaker.h"

namespace fuzzsupport {

struct FuzzBoard {
  std::string root;
  explicit FuzzBoard(const std::string& name) {
    root = ScratchFolder() + name;
    testsupport::BoardOptions options;
    std::string error;
    if (!testsupport::MakeBoard(root, options, &error)) std::abort();
    TorvResetBoardLinks();
    if (!board::Board::Start(root, &error)) std::abort();
    g_torvDebug = std::fopen("/dev/null", "w");
  }
  // path relative to the root, e.g. "mnt/udisk/wb.ini".
  void Put(const std::string& path, const uint8_t* data, size_t size) const {
    std::ofstream out(root + "/" + path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  void Put(const std::string& path, const std::string& text) const {
    Put(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  }
  bool Exists(const std::string& path) const { return std::ifstream(root + "/" + path).good(); }
  std::string Read(const std::string& path) const {
    std::ifstream in(root + "/" + path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void Remove(const std::string& path) const { std::remove((root + "/" + path).c_str()); }
};

}  // namespace fuzzsupport
