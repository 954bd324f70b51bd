// The test build of KestrioCore: the same run on the static stitching
// library, with the panorama drawn at 8,192 x 4,096, the smallest that the
// desktop programs' readers open. The tests that stitch through the program
// check what it downloads, writes, reports and serves, not the panorama's
// size, and the full-size render is much of a stitch's cost. It ends with
// the test process (or the test's program) that started it.
#include "apps/console/KestrioProgram.h"
#include "tests/support/SmallPanorama.h"
#include "tests/support/StarterTie.h"

int main(int argc, char** argv) {
  testsupport::EndWithStarter();
  testsupport::DrawPanoramaWithExponent(testsupport::kReadablePanoramaExponent);
  return RunKestrioCore(argc, argv);
}
