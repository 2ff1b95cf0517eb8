// Heap allocations counted per thread while armed. The benchmark replaces malloc and its
// family (forwarding to the C library's own allocator), so every allocation of the
// process passes here: operator new of the driver, of libstdc++ and of the C library
// included. Only the arming thread's allocations count, so the simulator's threads never
// do.
#ifndef ZORBENCH_ALLOC_COUNT_H
#define ZORBENCH_ALLOC_COUNT_H

#include <cstdint>

namespace zorbench {

// false when this build does not replace malloc (a sanitizer owns it).
bool AllocationsCounted();
void ArmAllocationCount();
void DisarmAllocationCount();
// Allocations on this thread while armed, since the thread started.
uint64_t ThreadAllocations();

}  // namespace zorbench

#endif
