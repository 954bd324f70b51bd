// Zentrava: matched point pairs between neighbouring lens images of one
// capture, for lens calibration.
//
// One capture at a time, from one thread:
//   ConfigMatchInit(lensCount, lensParam);        // 25: 25-lens layout, else 30
//   ConfigInitImageDIB(i, gray, 0, 0);            // every lens i, any order
//   ConfigMatchImages();
//   for k < ConfigGetMatchNum():                  // lens pairs
//     ConfigGetMatchRelateImageIndex(k, 0 / 1);   // lens of image A / B
//     for l < ConfigGetMatchedPairNum(k): ConfigGetMatchedPair(..., k, l);
//   ConfigMatchClean();
//
// A lens image is 3264 x 2448 bytes of gray, one byte per pixel, rows one
// after another in the caller's order; exactly width x height bytes are
// read and the buffer is not kept. Point coordinates are centred on the image
// and scaled by its half diagonal: x = (px - 1631.5) / h, y = (py - 1223.5) / h
// with h = sqrt(3263^2 + 2447^2) / 2, py counting rows in the buffer's order.
//
// Every function returns 0 (or a count) on success and -1 when it is called
// out of order, with an argument out of range, or when memory runs out.
#pragma once

#if defined(_WIN32)
#define ZENTRAVA_API __declspec(dllexport)
#else
#define ZENTRAVA_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Creates the matcher and lays out the lenses (a matcher that exists is
// cleaned up first). lensParam is kept and does not change any result.
ZENTRAVA_API int ConfigMatchInit(int lensCount, int lensParam);
// Finds the keypoints of lens `index`; a lens given again replaces its
// keypoints. The two doubles are not used.
ZENTRAVA_API int ConfigInitImageDIB(int index, const unsigned char* gray, double unused0, double unused1);
// Matches every neighbouring lens pair; every lens must have been given.
ZENTRAVA_API int ConfigMatchImages();
// Number of lens pairs: 55 for 25 lenses, 50 for 30.
ZENTRAVA_API int ConfigGetMatchNum();
// Lens index of image A (which 0) or image B (which 1) of lens pair `match`.
ZENTRAVA_API int ConfigGetMatchRelateImageIndex(int match, int which);
// Number of matched pairs of lens pair `match` (0 to 100).
ZENTRAVA_API int ConfigGetMatchedPairNum(int match);
// Point in A, point in B and descriptor ratio of pair `pair` of lens pair
// `match`; on -1 every given output is 0.
ZENTRAVA_API int ConfigGetMatchedPair(double* xA, double* yA, double* xB, double* yB, double* ratio, int match,
                                      int pair);
// Frees the matcher and everything it made. Safe at any time.
ZENTRAVA_API int ConfigMatchClean();

#ifdef __cplusplus
}
#endif
