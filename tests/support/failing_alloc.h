#pragma once
// Memory that runs out, on demand: while a FailingAllocations lives, every allocation
// through operator new on its thread throws std::bad_alloc. The test binaries replace
// the global operator new for it; other threads, and this one outside the scope,
// allocate as usual.
namespace testsupport {

class FailingAllocations {
 public:
  FailingAllocations();
  ~FailingAllocations();
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};

}  // namespace testsupport
