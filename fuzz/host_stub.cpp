// The host library's functions for the fuzz targets: nothing is printed, and the last
// message's format is kept so that a target can tell why a reply was rejected.
#include "fuzz/host_stub.h"

#include "host/holnet.h"

namespace zorfuzz {
const char* gLastFormat = nullptr;
}

extern "C" void err(int32_t, const char* format, ...) {
    zorfuzz::gLastFormat = format;
}

extern "C" uint16_t HOL_API HolMkClient(const char*, int32_t, int32_t, uint8_t* clientId) {
    if (clientId != nullptr) {
        *clientId = 1;
    }
    return 0;
}

extern "C" int32_t HOL_API HolGetHolnetVer(uint8_t, uint16_t* version, char* text) {
    if (version != nullptr) {
        *version = 820;
    }
    if (text != nullptr) {
        text[0] = '\0';
    }
    return 0;
}

extern "C" int32_t HOL_API HolRmClient(uint8_t) {
    return 0;
}
