#include "bench/alloc_count.h"

#include <cstddef>

namespace {

// Plain thread-locals of the executable: static TLS, so reading them never allocates.
thread_local bool tArmed = false;
thread_local uint64_t tCount = 0;

inline void Count() {
    if (tArmed) {
        ++tCount;
    }
}

}  // namespace

#if defined(ZORBENCH_REPLACE_MALLOC)

// glibc's own allocator under its internal names; the replacements below count and
// forward, so the memory stays glibc's and free, malloc_usable_size and the rest agree.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* p, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* p);

#define ZORBENCH_EXPORT __attribute__((visibility("default")))

ZORBENCH_EXPORT void* malloc(size_t size) {
    Count();
    return __libc_malloc(size);
}

ZORBENCH_EXPORT void* calloc(size_t count, size_t size) {
    Count();
    return __libc_calloc(count, size);
}

ZORBENCH_EXPORT void* realloc(void* p, size_t size) {
    Count();
    return __libc_realloc(p, size);
}

ZORBENCH_EXPORT void free(void* p) {
    __libc_free(p);
}

ZORBENCH_EXPORT void* memalign(size_t alignment, size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}

ZORBENCH_EXPORT void* aligned_alloc(size_t alignment, size_t size) {
    Count();
    return __libc_memalign(alignment, size);
}

ZORBENCH_EXPORT int posix_memalign(void** out, size_t alignment, size_t size) {
    Count();
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) {
        return 22;  // EINVAL
    }
    void* p = __libc_memalign(alignment, size);
    if (p == nullptr) {
        return 12;  // ENOMEM
    }
    *out = p;
    return 0;
}
}

#endif

namespace zorbench {

bool AllocationsCounted() {
#if defined(ZORBENCH_REPLACE_MALLOC)
    return true;
#else
    return false;
#endif
}

void ArmAllocationCount() {
    tArmed = true;
}

void DisarmAllocationCount() {
    tArmed = false;
}

uint64_t ThreadAllocations() {
    return tCount;
}

}  // namespace zorbench
