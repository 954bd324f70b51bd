// The exported functions over the one process-wide matcher. No exception
// leaves an export: a failure (out of memory included) returns -1.
#include <memory>

#include "libs/zentrava/ConfigMatcher.h"
#include "libs/zentrava/MatchLensModel.h"
#include "libs/zentrava/Zentrava.h"
#include "stitch/core/TrigTables.h"

using zentrava::ConfigMatcher;

namespace {

std::unique_ptr<ConfigMatcher> gMatcher;
// Whether the trigonometric tables were made by this library (and so are its
// to free); tables that existed before belong to their maker.
bool gOwnsTables = false;

// Also runs when nothing exists, at the start of every init. The matcher goes first, before the
// lens model and the tables are released. Clearing the flag keeps a second call from freeing
// tables that someone else has made since.
void CleanUp() {
  gMatcher.reset();
  zentrava::MatchLensModel::Release();
  if (gOwnsTables) TrigTables::Release();
  gOwnsTables = false;
}

// The matcher is tested first, so callers may use gMatcher freely once this returns true.
bool ValidPair(int match) { return gMatcher && match >= 0 && match < gMatcher->PairCount(); }

}  // namespace

extern "C" {

int ConfigMatchInit(int lensCount, int lensParam) {
  try {
    CleanUp();
    if (!TrigTables::Existing()) {
      TrigTables::Instance();
      // Set only after Instance has returned; if it throws, the flag stays false.
      gOwnsTables = true;
    }
    // Laid out in a local, so gMatcher never points to a matcher with half a layout. When
    // BuildLayout throws, the local is destroyed before the handler's CleanUp releases the lens
    // model and the tables.
    auto matcher = std::make_unique<ConfigMatcher>();
    matcher->BuildLayout(lensCount, lensParam);
    gMatcher = std::move(matcher);
    return 0;
  } catch (...) {
    CleanUp();
    return -1;
  }
}

int ConfigInitImageDIB(int index, const unsigned char* gray, double, double) {
  // The order matters: the matcher must be known to exist before it is asked anything. Once
  // matching has succeeded, new images are refused until the next init.
  if (!gMatcher || gMatcher->Matched() || !gray || index < 0 || index >= gMatcher->ImageCount()) return -1;
  try {
    gMatcher->GiveImage(index, gray);
    return 0;
  } catch (...) {
    return -1;
  }
}

int ConfigMatchImages() {
  if (!gMatcher || gMatcher->Matched() || !gMatcher->AllImagesGiven()) return -1;
  try {
    gMatcher->MatchImages();
    return 0;
  } catch (...) {
    return -1;
  }
}

int ConfigGetMatchNum() { return gMatcher ? gMatcher->PairCount() : -1; }

int ConfigGetMatchRelateImageIndex(int match, int which) {
  if (!ValidPair(match) || (which != 0 && which != 1)) return -1;
  const zentrava::LensPairMatch& pair = gMatcher->Pair(match);
  return (which == 0 ? pair.imageA : pair.imageB)->Index();
}

int ConfigGetMatchedPairNum(int match) {
  return ValidPair(match) ? static_cast<int>(gMatcher->Pair(match).matches.size()) : -1;
}

int ConfigGetMatchedPair(double* xA, double* yA, double* xB, double* yB, double* ratio, int match, int pair) {
  // Outputs are zeroed before any check, so a refused call leaves no old values behind. One null
  // output also gives -1, with the others left at 0.
  double* outputs[5] = {xA, yA, xB, yB, ratio};
  for (double* out : outputs)
    if (out) *out = 0;
  if (!ValidPair(match) || pair < 0 || pair >= static_cast<int>(gMatcher->Pair(match).matches.size())) return -1;
  for (double* out : outputs)
    if (!out) return -1;
  const zentrava::MatchedPair& m = gMatcher->Pair(match).matches[pair];
  *xA = m.xA;
  *yA = m.yA;
  *xB = m.xB;
  *yB = m.yB;
  *ratio = m.ratio;
  return 0;
}

int ConfigMatchClean() {
  CleanUp();
  return 0;
}

}  // extern "C"
