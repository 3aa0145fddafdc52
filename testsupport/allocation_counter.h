#pragma once

// Counts the heap allocations of the whole process, for benchmarks that report allocations per
// operation. Linking this replaces the global operator new and delete of the program.

#include <cstdint>

namespace ids::testsupport {

// Calls of operator new so far, and the bytes they asked for.
uint64_t Allocations();
uint64_t AllocatedBytes();

}  // namespace ids::testsupport
