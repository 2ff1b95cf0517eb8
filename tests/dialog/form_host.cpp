// A small host for the terminal form tests: loads the driver beside it, calls the tag
// format function through ZorMain `count` times and prints each result and destination.
//   form_host [count]
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "entry/zorlwdv.h"

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 1;
    std::string dir = argv[0];
    dir = dir.substr(0, dir.find_last_of('/') + 1);
    void* driver = dlopen((dir + "libzorlwdv.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!driver) {
        std::fprintf(stderr, "form_host: %s\n", dlerror());
        return 2;
    }
    auto zorMain = reinterpret_cast<ZorMainFn>(dlsym(driver, "ZorMain"));
    std::printf("form_host pid=%d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    for (int i = 0; i < count; ++i) {
        char destination[8];
        std::memset(destination, 'Z', sizeof destination);
        DialogBlock block{destination, nullptr};
        RequestBlock request{nullptr, ZOR_FN_TAG_FORMAT, {}, &block};
        const int32_t result = zorMain(&request);
        std::printf("result=%d destination=", static_cast<int>(result));
        for (char c : destination) {
            std::printf(c >= 0x21 && c < 0x7f ? "%c" : "\\x%02x", static_cast<unsigned char>(c));
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}
