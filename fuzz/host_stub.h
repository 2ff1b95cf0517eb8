// What the fuzz targets' stand-in for the host library remembers.
#ifndef ZOR_FUZZ_HOST_STUB_H
#define ZOR_FUZZ_HOST_STUB_H

#include <cstdlib>
#include <string>

namespace zorfuzz {

// Format of the last message logged, or null.
extern const char* gLastFormat;

// A broken property: abort, which libFuzzer reports with the input.
inline void Check(bool property) {
    if (!property) {
        std::abort();
    }
}

// One line of printable ASCII: what every text a tool prints must be, whatever came in.
inline bool PrintableLine(const std::string& s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c >= 0x7f) {
            return false;
        }
    }
    return true;
}

}  // namespace zorfuzz

#endif
