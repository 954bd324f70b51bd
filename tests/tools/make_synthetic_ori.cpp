// make_synthetic_ori: renders a known scene through the lens model into a
// complete .ori capture, with its ground truth beside it.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "tests/support/SyntheticCapture.h"

using namespace testsupport;

namespace {

// Goes to stdout for --help, and to stderr when an option is unknown or the output path is absent.
const char kUsage[] =
    "usage: make_synthetic_ori [options] OUTPUT.ori\n"
    "Writes OUTPUT.ori, OUTPUT.truth.txt (lens geometry, exposures, scene) and\n"
    "OUTPUT.truth.png (the scene from the camera centre, equirectangular).\n"
    "  --scene sphere|room     textured sphere at infinity (default) or a closed box room\n"
    "  --room X0,Y0,Z0,X1,Y1,Z1  room walls in metres around the camera (default -2.5,-2.8,-1.45,3,2.2,1.35)\n"
    "  --seed N                procedural texture seed (default 1)\n"
    "  --texture FILE          equirectangular JPEG or PNG as the texture instead\n"
    "  --texture-width N       procedural texture width (default 8192)\n"
    "  --exposures 3|6         exposures per lens (default 3)\n"
    "  --base-exposure N       metered exposure value of the middle bracket (default 6000)\n"
    "  --no-vignetting         flat vignetting curves, unshaded images\n"
    "  --perturb-aim RAD       true aims differ from the records by up to RAD\n"
    "  --perturb-tilt RAD      true rolls differ by up to RAD\n"
    "  --perturb-centre U      true principal points differ by up to U (normalized units)\n"
    "  --perturb-focal F       true focals differ by up to the fraction F\n"
    "  --perturb-seed N        seed of the perturbations (default 1)\n"
    "  --records-from-truth    write the true geometry into the lens records\n"
    "  --lenses LIST           render only these lenses, e.g. 9,10 (others get empty frames)\n"
    "  --half-only | --full-only  frame sizes to render (default both)\n"
    "  --truth-width N         width of the ground-truth image (default 4096)\n"
    "  --threads N             worker threads (default: one per core, at most 8)\n";

// Accepts the text only if strtod uses all of it. "12px" stops at the p and fails, and an empty
// string fails because end never moves. *v is overwritten even on failure, so callers must test
// the result first.
bool ParseNumber(const char* text, double* v) {
  char* end = nullptr;
  *v = std::strtod(text, &end);
  return end != text && *end == '\0';
}

// Appends the numbers between commas to out, which callers pass in empty. It stops at the first
// bad item, leaving the earlier ones in out. "1,,2" fails on its empty item, but "1,2," passes
// because getline yields nothing after the last comma. Empty text gives no items and so returns
// false.
bool ParseList(const std::string& text, std::vector<double>* out) {
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    double v;
    if (!ParseNumber(item.c_str(), &v)) return false;
    out->push_back(v);
  }
  return !out->empty();
}

}  // namespace

int main(int argc, char** argv) {
  SyntheticOptions options;
  std::string output;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Reads the argument after the current option and exits with 2 if it is absent or not a
    // number, so callers need no check. It holds i by reference: the increment makes the loop skip
    // the value.
    auto value = [&](double* v) {
      if (i + 1 >= argc || !ParseNumber(argv[i + 1], v)) {
        std::cerr << "make_synthetic_ori: " << arg << " needs a number\n";
        std::exit(2);
      }
      ++i;
    };
    double v = 0;
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    } else if (arg == "--scene" && i + 1 < argc) {
      const std::string name = argv[++i];
      // Checked before the choice below, which would otherwise turn a misspelt name into the
      // sphere.
      if (name != "sphere" && name != "room") {
        std::cerr << "make_synthetic_ori: unknown scene " << name << "\n";
        return 2;
      }
      options.scene = name == "room" ? SyntheticSceneKind::kRoom : SyntheticSceneKind::kSphere;
    } else if (arg == "--room" && i + 1 < argc) {
      std::vector<double> box;
      if (!ParseList(argv[++i], &box) || box.size() != 6) {
        std::cerr << "make_synthetic_ori: --room needs six numbers\n";
        return 2;
      }
      // The first three numbers are the minimum corner and the last three the maximum. With
      // -2.5,-2.8,-1.45,3,2.2,1.35, k = 0 sets x from -2.5 to 3.
      for (int k = 0; k < 3; ++k) options.room.min[k] = box[k], options.room.max[k] = box[k + 3];
    } else if (arg == "--seed") {
      // The comma operator finishes the call before v is read. The cast drops any fraction, so 3.9
      // becomes 3; the other whole-number options work the same way.
      value(&v), options.seed = static_cast<uint32_t>(v);
    } else if (arg == "--texture" && i + 1 < argc) {
      options.texturePath = argv[++i];
    } else if (arg == "--texture-width") {
      value(&v), options.textureWidth = static_cast<int>(v);
    } else if (arg == "--exposures") {
      value(&v), options.exposures = static_cast<int>(v);
    } else if (arg == "--base-exposure") {
      value(&v), options.baseExposure = static_cast<int>(v);
    } else if (arg == "--no-vignetting") {
      options.vignetting = false;
    } else if (arg == "--perturb-aim") {
      // The perturbation sizes are fractional, so they are parsed straight into the options
      // without a cast.
      value(&options.perturbation.aim);
    } else if (arg == "--perturb-tilt") {
      value(&options.perturbation.tilt);
    } else if (arg == "--perturb-centre") {
      value(&options.perturbation.centre);
    } else if (arg == "--perturb-focal") {
      value(&options.perturbation.focal);
    } else if (arg == "--perturb-seed") {
      value(&v), options.perturbation.seed = static_cast<uint32_t>(v);
    } else if (arg == "--records-from-truth") {
      options.recordsFromTruth = true;
    } else if (arg == "--lenses" && i + 1 < argc) {
      std::vector<double> list;
      if (!ParseList(argv[++i], &list)) {
        std::cerr << "make_synthetic_ori: --lenses needs a list of lens numbers\n";
        return 2;
      }
      // Appends, so a second --lenses adds to the first list instead of replacing it.
      for (double k : list) options.lenses.push_back(static_cast<int>(k));
    } else if (arg == "--half-only") {
      // Each of the two "only" flags works by switching the other size off.
      options.fullSize = false;
    } else if (arg == "--full-only") {
      options.halfSize = false;
    } else if (arg == "--truth-width") {
      value(&v), options.truthWidth = static_cast<int>(v);
    } else if (arg == "--threads") {
      value(&v), options.threads = static_cast<int>(v);
    } else if (!arg.empty() && arg[0] != '-' && output.empty()) {
      // Only the first plain argument becomes the output. A second one falls to the error below,
      // as does an option such as --scene given last without its value.
      output = arg;
    } else {
      std::cerr << "make_synthetic_ori: unknown option " << arg << "\n" << kUsage;
      return 2;
    }
  }
  if (output.empty()) {
    std::cerr << kUsage;
    return 2;
  }

  SyntheticCapture capture;
  std::string error;
  // The || stops at the first failure, so nothing is written unless the capture was made. Both
  // calls report through the same error string.
  if (!MakeSyntheticCapture(options, &capture, &error) || !WriteSyntheticCapture(capture, output, &error)) {
    std::cerr << "make_synthetic_ori: " << error << "\n";
    return 1;
  }
  size_t bytes = 0, frames = 0;
  // Lenses left out by --lenses have empty frames, so only frames with data are counted.
  for (const Bytes& f : capture.capture.frames) bytes += f.size(), frames += f.empty() ? 0 : 1;
  // Dividing by 1048576, which is 2^20, gives the size in binary megabytes.
  std::printf("%s: %zu frames, %.1f MB of JPEG data, rendered and encoded in %.2f s\n", output.c_str(), frames,
              bytes / 1048576.0, capture.renderSeconds);
  std::printf("truth: %s\n", TruthPathFor(output).c_str());
  return 0;
}
