/*
 * Replaces the global operator new and delete for the whole test binary with malloc and free. A
 * thread_local flag, set by FailingAllocations and cleared by its destructor, makes new throw
 * std::bad_alloc on that thread only.
 */
#include "support/failing_alloc.h"

#include <cstdlib>
#include <new>

namespace {

thread_local bool failing = false;

void* allocate(std::size_t size) {
  if (failing) throw std::bad_alloc();
  // A zero-byte request gets one byte, so each new returns a distinct non-null pointer.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

}  // namespace

namespace testsupport {

FailingAllocations::FailingAllocations() { failing = true; }
FailingAllocations::~FailingAllocations() { failing = false; }

}  // namespace testsupport

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
