#include "stitch/render/FullResMergeEngine.h"

FullResMergeEngine::FullResMergeEngine(int) {}

FullResMergeEngine::~FullResMergeEngine() = default;

void FullResMergeEngine::StoreMergeParams(const unsigned char*, int, int) {}
