// The POSIX mapping of port names to device paths.
#include "serial/port_names.h"

#include <cstdio>
#include <cstring>

namespace zor::posix {

bool DevicePath(const char* name, char* path, size_t size) {
    int n;
    if (std::strcmp(name, "NUL") == 0) {
        n = std::snprintf(path, size, "/dev/null");
    } else if (name[0] == '/' || std::strncmp(name, "./", 2) == 0 ||
               std::strncmp(name, "../", 3) == 0) {
        n = std::snprintf(path, size, "%s", name);
    } else {
        // "COMn" moves host settings between platforms: COM1 is the first UART.
        unsigned long number = 0;
        bool com = std::strncmp(name, "COM", 3) == 0 && name[3] >= '1' && name[3] <= '9';
        for (const char* p = name + 3; com && *p != '\0'; ++p) {
            com = *p >= '0' && *p <= '9' && number < 100000;
            number = number * 10 + static_cast<unsigned long>(*p - '0');
        }
        if (com) {
            n = std::snprintf(path, size, "/dev/ttyS%lu", number - 1);
        } else {
            n = std::snprintf(path, size, "/dev/%s", name);
        }
    }
    return n > 0 && static_cast<size_t>(n) < size;
}

bool IsSystemTerminalDevice(unsigned majorNumber, unsigned minorNumber) {
    // 5:0 /dev/tty, 5:1 /dev/console, 5:2 /dev/ptmx; major 4 below 64 the virtual consoles
    // (4:64 and up are the ttyS serial ports).
    return (majorNumber == 5 && minorNumber <= 2) || (majorNumber == 4 && minorNumber < 64);
}

}  // namespace zor::posix
