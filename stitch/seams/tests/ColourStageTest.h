// The job of a colour-stage test: the process-wide tables of a
// single-exposure job with identity chroma maps, and a deterministic noise
// for the test scenes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "stitch/engine/JobSingletons.h"
#include "stitch/engine/StitchTables.h"

class ColourStageTest : public ::testing::Test {
protected:
  void SetUp() override {
    SetupJobSingletons();
    tables_ = StitchTables::Instance();
    tables_->BuildColourCurves(25, 0, 1, nullptr, 10, 1.0);
    tables_->ApplyStoredChroma(nullptr, nullptr, 0, 0);
  }
  void TearDown() override { FreeJobSingletons(); }

  StitchTables* tables_ = nullptr;
};

// A deterministic value in [-1, 1) for three integers.
inline double TestNoise(int a, int b, int c) {
  uint32_t h = static_cast<uint32_t>(a) * 73856093u ^ static_cast<uint32_t>(b) * 19349663u ^
               static_cast<uint32_t>(c) * 83492791u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return (h % 20000) / 10000.0 - 1.0;
}
