// pack_pno: packs a panorama JPEG and its ".inf" header into a ".pno" with
// the packer's engine, as the packer window does, then opens the result
// with both builds of the desktop reader. For tests whose panorama comes
// from another program (the Pro edition's stitch, which cannot share a
// process with the desktop reader's edition of the library).
//
//   pack_pno PANORAMA.jpg PANORAMA.inf OUT.pno
//
// Prints the packer's message (empty when it packed) and the two readers'
// results; exits 0 when it packed and both readers opened the file with 0.
#include <cstdio>
#include <string>

#include "apps/shared/PanoFileReader.h"
#include "apps/shared/utilities/PanoFileReader.h"
#include "apps/utilities/tests/gui/UtilitiesFixtures.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: pack_pno PANORAMA.jpg PANORAMA.inf OUT.pno\n");
    return 2;
  }
  const std::string jpg = argv[1], inf = argv[2], pno = argv[3];
  if (jpg.size() < 4 || inf != jpg.substr(0, jpg.size() - 4) + ".inf") {
    std::fprintf(stderr, "the header must sit beside the picture under the same name\n");
    return 2;
  }
  const std::string message = utiltest::Pack(jpg.substr(0, jpg.size() - 4), pno);
  std::printf("packed: %s\n", message.c_str());
  if (!message.empty()) return 1;
  PanoFileReader full;
  utilities::PanoFileReader small;
  const int a = full.OpenPanoFile(pno.c_str()), b = small.OpenPanoFile(pno.c_str());
  std::printf("opened: %d %d\n", a, b);
  return a == 0 && b == 0 ? 0 : 1;
}
