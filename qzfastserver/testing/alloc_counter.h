// Counts heap allocations of the test program: C++ operator new and
// libcrypto's allocator. A test that links qz_alloc_counter can show that a
// path allocates nothing of its own.
#pragma once

namespace qz::testing {

// Allocations since the program started.
long allocation_count();

// False if libcrypto allocated before the counter could hook it; its
// allocations are then not counted.
bool libcrypto_allocations_counted();

// Allocations made between construction and count().
class AllocationScope {
 public:
  AllocationScope() : start_(allocation_count()) {}
  long count() const { return allocation_count() - start_; }

 private:
  long start_;
};

}  // namespace qz::testing
