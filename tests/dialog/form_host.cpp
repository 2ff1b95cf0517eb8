// A small host for the terminal form tests: loads the driver beside it, calls the tag
// format function through ZorMain `count` times and prints each result and destination.
//   form_host [count]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driverhost/driver.h"
#include "entry/zorlwdv.h"

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 1;
    zordriverhost::Driver driver;
    std::string error;
    if (!driver.Load("", &error)) {
        std::fprintf(stderr, "form_host: %s\n", error.c_str());
        return 2;
    }
    std::printf("form_host pid=%d\n", static_cast<int>(getpid()));
    std::fflush(stdout);
    for (int i = 0; i < count; ++i) {
        char destination[8];
        std::memset(destination, 'Z', sizeof destination);
        const int32_t result = driver.TagFormat(destination);
        std::printf("result=%d destination=", static_cast<int>(result));
        for (char c : destination) {
            std::printf(c >= 0x21 && c < 0x7f ? "%c" : "\\x%02x", static_cast<unsigned char>(c));
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    return 0;
}
