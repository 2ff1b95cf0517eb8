#include "programs/zorlw/port_diagnosis.h"

#include <cerrno>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "serial/port_posix.h"
#endif

namespace zorlw {

std::string HostPortName(const std::string& userName) {
#if defined(_WIN32)
    // COM10 and above are only reachable through the device namespace.
    if (userName.size() > 4 && (userName.rfind("COM", 0) == 0 || userName.rfind("com", 0) == 0)) {
        return "\\\\.\\" + userName;
    }
#endif
    return userName;
}

#if defined(_WIN32)

std::string DiagnosePort(const std::string& name) {
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return "port " + name +
               " opens, but the driver could not configure it (check --baud, --data-bits, "
               "--parity and --stop-bits)";
    }
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
        return "port " + name + " does not exist (check --port; Device Manager lists COM ports)";
    }
    if (e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION) {
        return "port " + name + " is in use by another program (close it, or pick another --port)";
    }
    return "port " + name + " cannot be opened (system error " + std::to_string(e) + ")";
}

#else

std::string DiagnosePort(const std::string& name) {
    // The driver's own mapping of port names, so that the message names what it opened.
    char mapped[256];
    if (!zor::posix::DevicePath(name.c_str(), mapped, sizeof mapped)) {
        return "port name " + name + " is too long";
    }
    const std::string path = mapped;
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return "port " + name + ": " + path +
               " does not exist (check --port; USB adapters usually appear as ttyUSB0 or "
               "ttyACM0)";
    }
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM) {
            return "no permission to open " + path +
                   " (add your user to the group that owns it, usually dialout)";
        }
        if (errno == EBUSY) {
            return "port " + name + " is in use by another program";
        }
        return "port " + name + ": cannot open " + path + ": " + std::strerror(errno);
    }
    const bool busy = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(fd);
    if (busy) {
        return "port " + name + " is in use by another program (close it, or pick another --port)";
    }
    return "port " + name +
           " opens, but the driver could not configure it (check --baud: standard rates "
           "only; --data-bits 5 to 8; --stop-bits 1 or 2)";
}

#endif

}  // namespace zorlw
