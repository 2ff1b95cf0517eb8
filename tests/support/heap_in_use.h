// The bytes the C library's heap has handed out, small blocks and mapped ones alike, for
// tests that hold memory to a bound. glibc only: the tests that use it are built there.
#ifndef ZOR_TESTS_SUPPORT_HEAP_IN_USE_H
#define ZOR_TESTS_SUPPORT_HEAP_IN_USE_H

#include <cstdint>

#if defined(__GLIBC__)
#include <malloc.h>

namespace zortest {

inline int64_t HeapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return static_cast<int64_t>(m.uordblks) + static_cast<int64_t>(m.hblkhd);
}

}  // namespace zortest
#endif

#endif
