#include "stitch/core/TrigTables.h"

#include <atomic>
#include <mutex>

namespace {

// The tables and their two holders exist from the job set-up (or the first
// user) to the job teardown. Creation is serialised so that a first use from
// two threads cannot build two tables; reads need no lock.
std::atomic<TrigTables*> gTables{nullptr};
TrigTableRef* gFirstRef = nullptr;
TrigTableRef* gSecondRef = nullptr;
std::mutex gCreateLock;

TrigTableRef* MakeRef(TrigTableRef** slot) {
  TrigTables* tables = TrigTables::Instance();
  std::lock_guard<std::mutex> lock(gCreateLock);
  if (!*slot) *slot = new TrigTableRef{tables};
  return *slot;
}

} // namespace

TrigTableRef* TrigTableRef::First() { return MakeRef(&gFirstRef); }
TrigTableRef* TrigTableRef::Second() { return MakeRef(&gSecondRef); }

TrigTables* TrigTables::Instance() {
  TrigTables* tables = gTables.load(std::memory_order_acquire);
  if (tables) return tables;
  std::lock_guard<std::mutex> lock(gCreateLock);
  tables = gTables.load(std::memory_order_relaxed);
  if (!tables) {
    std::unique_ptr<TrigTables> made(new TrigTables());
    made->Fill();
    tables = made.release();
    gTables.store(tables, std::memory_order_release);
  }
  return tables;
}

TrigTables* TrigTables::Existing() { return gTables.load(std::memory_order_acquire); }

void TrigTables::Release() {
  std::lock_guard<std::mutex> lock(gCreateLock);
  delete gFirstRef;
  delete gSecondRef;
  gFirstRef = gSecondRef = nullptr;
  delete gTables.exchange(nullptr, std::memory_order_acq_rel);
}

TrigTables::TrigTables() : data_(new double[kTotalEntries]) {
  double* p = data_.get();
  sine_ = p;
  p += kSineEntries;
  cosine_ = p;
  p += kCosineEntries;
  tangent_ = p;
  p += kTangentEntries;
  acos_ = p;
  p += kAcosEntries;
  atan_ = p;
  p += kAtanEntries;
  invSine_ = p;
}

void TrigTables::Fill() {
  using namespace trig;
  // One turn of sine, cosine and reciprocal sine.
  for (int k = 0; k < kTurnEntries; ++k) {
    double s, c;
    ::sincos(k * kPeriodStep, &s, &c);
    sine_[k] = s;
    cosine_[k] = c;
    invSine_[k] = 1.0 / (s + 1e-14);
  }
  // Closing entries: one full turn at the table's step.
  {
    double s, c;
    ::sincos(kTurnEntries * kPeriodStep, &s, &c);
    sine_[kTurnEntries] = s;
    cosine_[kTurnEntries] = 1.0;
    invSine_[kTurnEntries] = 1.0 / (s + 1e-14);
  }
  // Tangent over -pi/2 .. pi/2, each entry carrying the sign of its angle.
  for (int k = 0; k <= kHalfEntries; ++k) {
    const double a = (k - 131072) * kPeriodStep;
    double v = std::tan(a);
    if ((a > 0 && v < 0) || (a < 0 && v > 0)) v = -v;
    tangent_[k] = v;
  }
  // Arccosine over x = -1.0667 .. 1.0667.
  for (int k = 0; k <= kHalfEntries; ++k) {
    const double x = (k - 131072) / 122880.0;
    if (x <= -1.0)
      acos_[k] = kPi;
    else if (x >= 1.0)
      acos_[k] = 0.0;
    else
      acos_[k] = std::acos(x);
  }
  // Arctangent of ratios -2 .. 2.
  for (int k = 0; k <= kTurnEntries; ++k) atan_[k] = std::atan((k - 262144) / 131072.0);
}

CachedAngle::CachedAngle(double radians) : angle(radians), tables(TrigTables::Instance()) {
  tables->SinCos(radians, &sine, &cosine);
}
