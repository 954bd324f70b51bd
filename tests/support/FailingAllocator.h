// A global operator new whose allocations, on the calling thread, can be made
// to fail one by one, for tests of the exported calls when memory runs out:
// set tFailAfter to n and the allocation after n more succeeds throws
// std::bad_alloc (tFailed then tells that it happened).
//
// The header defines the replaceable allocation functions: include it in
// exactly one source file of a test program.
#pragma once

#include <cstdlib>
#include <new>

namespace testsupport {

// Allocations of this thread counted down to the one that fails; -1: none fails.
inline thread_local long tFailAfter = -1;
inline thread_local bool tFailed = false;

inline void* CountdownAllocate(std::size_t size) {
  if (tFailAfter == 0) {
    tFailAfter = -1;
    tFailed = true;
    throw std::bad_alloc();
  }
  if (tFailAfter > 0) --tFailAfter;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}

}  // namespace testsupport

void* operator new(std::size_t size) { return testsupport::CountdownAllocate(size); }
void* operator new[](std::size_t size) { return testsupport::CountdownAllocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
// The non-throwing forms share the counter, so that every new and delete of
// the program pairs up.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return testsupport::CountdownAllocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
