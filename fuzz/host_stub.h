// What the fuzz targets' stand-in for the host library remembers.
#ifndef ZOR_FUZZ_HOST_STUB_H
#define ZOR_FUZZ_HOST_STUB_H

#include <cstdlib>

namespace zorfuzz {

// Format of the last message logged, or null.
extern const char* gLastFormat;

// A broken property: abort, which libFuzzer reports with the input.
inline void Check(bool property) {
    if (!property) {
        std::abort();
    }
}

}  // namespace zorfuzz

#endif
