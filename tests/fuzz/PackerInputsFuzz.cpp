// The utilities' inputs on any bytes. The first byte chooses: 0, the bytes
// are a panorama's ".inf" header file beside a small JPEG; 1, they are the
// JPEG beside a valid header file of top level 10; 2, they are a container
// the converter turns into a JPEG. The packer and the converter either
// succeed or fail with one of their messages or results, and a failed row
// leaves no file behind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "apps/utilities/PanoPacker.h"
#include "apps/utilities/PanoUnpacker.h"
#include "tests/fuzz/FuzzScratch.h"
#include "tests/support/PanoTestWriter.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

bool IsPackerMessage(const std::string& m, const std::string& jpg, const std::string& inf, const std::string& pno) {
  return m == inf + " File Format Error" || m == "Can Not Write File: " + pno || m == "inf File Error" ||
         m == "Can Not Open File: " + jpg || m == "Read Jpg Header Error: " + jpg || m == "Jpg Size Error: " + jpg ||
         m == "Read Jpg Data Error: " + jpg || m == "Save Jpg Error: " + pno;
}

void Pack(PanoPacker& packer, const std::string& jpg, const std::string& inf, const std::string& pno) {
  if (packer.StartPack(jpg, inf, pno)) {
    while (packer.DoneCount() < packer.TaskCount()) {
    }
    if (packer.FinishPack()) return;
  }
  Require(IsPackerMessage(packer.Message(), jpg, inf, pno));
  Require(!fuzzsupport::FileExists(pno));
  Require(!fuzzsupport::FileExists(pno + ".tmp"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static PanoPacker packer;
  static PanoUnpacker unpacker;
  const std::string& folder = fuzzsupport::ScratchFolder();
  const std::string pno = folder + "out.pno", jpg = folder + "out.jpg";
  std::remove(pno.c_str());
  std::remove(jpg.c_str());
  switch (data[0] % 3) {
    case 0: {
      // A JPEG that no header file's top level fits.
      static const uint8_t kSmallJpeg[] = {0xFF, 0xD8, 0xFF, 0xD9};
      const std::string inf = fuzzsupport::WriteScratchFile("in.inf", data + 1, size - 1);
      const std::string in = fuzzsupport::WriteScratchFile("in.jpg", kSmallJpeg, sizeof kSmallJpeg);
      Pack(packer, in, inf, pno);
      break;
    }
    case 1: {
      const std::string in = fuzzsupport::WriteScratchFile("in.jpg", data + 1, size - 1);
      static const std::string inf = [] {
        const std::vector<uint8_t> bytes = testsupport::BuildInfTestFile(testsupport::PanoTestOptions());
        return fuzzsupport::WriteScratchFile("valid.inf", bytes.data(), bytes.size());
      }();
      Pack(packer, in, inf, pno);
      break;
    }
    case 2: {
      const std::string in = fuzzsupport::WriteScratchFile("in.pno", data + 1, size - 1);
      const PanoUnpacker::Result r = unpacker.Unpack(in, jpg, data[0]);
      Require(r == PanoUnpacker::kDone || r == PanoUnpacker::kFormatError || r == PanoUnpacker::kSaveError ||
              r == PanoUnpacker::kWriteError);
      Require((r == PanoUnpacker::kDone) == fuzzsupport::FileExists(jpg));
      Require(!fuzzsupport::FileExists(jpg + ".tmp"));
      break;
    }
  }
  return 0;
}
