/*
 * Turns the port name a user typed into the one handed to the driver, tells whether two names mean
 * one device, and explains in a sentence why a port could not be opened. On POSIX each lookup
 * starts from the driver's own DevicePath mapping, so that names are judged as the driver sees
 * them. The diagnosis goes from stat to a trial open, a trial lock and a terminal check, and
 * answers at the first step that explains the failure. A busy port is then traced through /proc to
 * the process that holds it. Nothing is kept between calls.
 */
#include "programs/zorlw/port_diagnosis.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/sysmacros.h>
#endif

#include "serial/port_names.h"
#endif

#include "files/output_file.h"

namespace zorlw {

std::string HostPortName(const std::string& userName) {
#if defined(_WIN32)
    // COM10 and above are only reachable through the device namespace.
    if (userName.size() > 4 && (userName.rfind("COM", 0) == 0 || userName.rfind("com", 0) == 0)) {
        // Five characters or more means two digits or more: "COM10" becomes "\\.\COM10", while
        // "COM3" is returned as typed.
        return "\\\\.\\" + userName;
    }
#endif
    return userName;
}

// An empty name matches nothing, not even another empty one.
bool SamePort(const std::string& a, const std::string& b) {
    if (a.empty() || b.empty()) {
        return false;
    }
#if defined(_WIN32)
    // Both spellings are reduced to one key, without the device prefix and in upper case:
    // "\\.\com3" and "COM3" both give "COM3".
    auto key = [](std::string name) {
        if (name.rfind("\\\\.\\", 0) == 0) {
            name.erase(0, 4);
        }
        for (char& c : name) {
            // toupper is undefined for negative values, hence the cast to unsigned char first.
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        }
        return name;
    };
    return key(a) == key(b);
#else
    char pa[256], pb[256];
    // Both names must map before the files are compared; one that does not fit the buffer makes
    // the answer false.
    return zor::posix::DevicePath(a.c_str(), pa, sizeof pa) &&
           zor::posix::DevicePath(b.c_str(), pb, sizeof pb) && zorfiles::SameFile(pa, pb);
#endif
}

std::string DriverPortName(const std::string& userName, std::string* error) {
    std::string name = HostPortName(userName);
#if !defined(_WIN32)
    // Only a name too long for the field is shortened: "/dev/ttyUSB0" has 12 characters and
    // becomes "ttyUSB0", while "/dev/ttyS0" with 10 is passed on as typed.
    if (name.size() > kPortNameLimit && name.rfind("/dev/", 0) == 0) {
        char mapped[256];
        const std::string bare = name.substr(5);
        // The bare name is taken only when the driver would map it back to the very same path;
        // otherwise it could open another device, and the long name goes on to the length error
        // below.
        if (zor::posix::DevicePath(bare.c_str(), mapped, sizeof mapped) && name == mapped) {
            name = bare;
        }
    }
#endif
    if (name.empty()) {
        *error =
            "--port is empty: give the controller's port, for example ttyUSB0, COM1 or "
            "./feeder1";
        return "";
    }
    // Measured on the final name, so on Windows the four characters of the device prefix count
    // too.
    if (name.size() > kPortNameLimit) {
        *error = "port name '" + userName + "' is " + std::to_string(name.size()) +
                 " characters, and the driver's port name field holds " +
                 std::to_string(kPortNameLimit) +
#if defined(_WIN32)
                 ": give the port as COMn";
#else
                 ": give a shorter link to the device, for example `ln -s " + userName +
                 " ./feeder1` and --port ./feeder1 (or a udev rule's /dev/feeder1)";
#endif
        return "";
    }
    return name;
}

#if defined(_WIN32)

std::string PortHolder(const std::string&) {
    return "";
}

std::string DiagnosePort(const std::string& name) {
    // Share mode 0 asks for the port exclusively, so a port that another program has open fails
    // here and is told apart below.
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return "port " + name +
               " opens, but the driver could not configure it (check --baud, --data-bits, "
               "--parity and --stop-bits)";
    }
    // Read at once, before another system call can overwrite it.
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) {
        return "port " + name + " does not exist (check --port: `zorlw ports` lists the COM ports)";
    }
    if (e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION) {
        return "port " + name + " is in use by another program (close it, or pick another --port)";
    }
    return "port " + name + " cannot be opened (system error " + std::to_string(e) + ")";
}

#else

namespace {

#if defined(__linux__)
// The name of a process as "process 1234 (zorsim)".
std::string ProcessText(const std::string& pid) {
    // Stays empty when the process has ended meanwhile or its name cannot be read; the text is
    // then just "process 1234".
    std::string comm;
    if (FILE* f = std::fopen(("/proc/" + pid + "/comm").c_str(), "r")) {
        char buf[64] = {};
        if (std::fgets(buf, sizeof buf, f)) {
            comm = buf;
        }
        std::fclose(f);
    }
    while (!comm.empty() && comm.back() == '\n') {
        comm.pop_back();
    }
    // A process names itself: only printable ASCII is shown.
    for (char& c : comm) {
        c = (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return "process " + pid + (comm.empty() ? "" : " (" + comm + ")");
}

// The process holding the driver's exclusive lock on the device, from /proc/locks.
std::string LockHolder(const struct stat& device) {
    FILE* f = std::fopen("/proc/locks", "r");
    if (f == nullptr) {
        return "";
    }
    std::string found;
    char line[256];
    while (found.empty() && std::fgets(line, sizeof line, f)) {
        char kind[16] = {};
        int pid = 0;
        unsigned major = 0, minor = 0;
        unsigned long inode = 0;
        // A line such as "1: FLOCK ADVISORY WRITE 1234 00:05:321 0 EOF" gives the kind, process
        // 1234, device 0:5 in hexadecimal and inode 321; skipped fields do not count towards the
        // 5. Lines with "->" are processes still waiting for a lock, not holders. The file is
        // matched by st_dev and st_ino, the file system and inode of the device node, not by
        // st_rdev. Our own locks are passed over.
        if (std::strstr(line, "->") == nullptr &&
            std::sscanf(line, "%*d: %15s %*s %*s %d %x:%x:%lu", kind, &pid, &major, &minor,
                        &inode) == 5 &&
            std::strcmp(kind, "FLOCK") == 0 && major == major(device.st_dev) &&
            minor == minor(device.st_dev) && inode == device.st_ino && pid != getpid()) {
            found = ProcessText(std::to_string(pid));
        }
    }
    std::fclose(f);
    return found;
}

// A process with the device open, from the descriptors in /proc; another user's
// processes hide theirs.
std::string OpenedBy(const std::string& path) {
    char real[PATH_MAX];
    // The descriptor links in /proc show resolved paths, so a link such as ./feeder1 has to be
    // resolved before comparing.
    if (realpath(path.c_str(), real) == nullptr) {
        return "";
    }
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return "";
    }
    const std::string self = std::to_string(getpid());
    std::string found;
    // The condition yields null once a holder is found, which ends the loop without a break and
    // still reaches closedir.
    while (const dirent* entry = found.empty() ? readdir(proc) : nullptr) {
        const std::string pid = entry->d_name;
        // Only the all-digit entries of /proc are processes.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos ||
            pid == self) {
            continue;
        }
        const std::string fds = "/proc/" + pid + "/fd";
        DIR* dir = opendir(fds.c_str());
        if (dir == nullptr) {
            continue;
        }
        while (const dirent* fd = found.empty() ? readdir(dir) : nullptr) {
            char target[PATH_MAX];
            const ssize_t n = readlink((fds + "/" + fd->d_name).c_str(), target, sizeof target);
            // readlink writes no terminator, so the text is built from the length it returned.
            if (n > 0 && std::string(target, static_cast<size_t>(n)) == real) {
                found = ProcessText(pid);
            }
        }
        closedir(dir);
    }
    closedir(proc);
    return found;
}
#endif

}  // namespace

std::string PortHolder(const std::string& path) {
#if defined(__linux__)
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        return "";
    }
    const std::string locker = LockHolder(st);
    // The lock holder comes first because a process may have the device open without locking it;
    // the slower walk through all descriptors runs only when no lock is found.
    return locker.empty() ? OpenedBy(path) : locker;
#else
    (void)path;
    return "";
#endif
}

namespace {

std::string InUse(const std::string& name, const std::string& path) {
    const std::string holder = PortHolder(path);
    return "port " + name + " is in use by " + (holder.empty() ? "another program" : holder) +
           " (close it, or pick another --port)";
}

std::string NotASerialLine(const std::string& name, const std::string& path, const char* what) {
    return "port " + name + ": " + path + " is not a serial line (" + what +
           "): give the controller's serial device, for example ttyUSB0";
}

// The devices the driver never opens as a port, by the numbers it judges them by.
bool SystemTerminal(const struct stat& st) {
    // st_rdev means something only for device nodes, so anything else is answered before it is
    // used.
    if (!S_ISCHR(st.st_mode)) {
        return false;
    }
#if defined(__linux__)
    return zor::posix::IsSystemTerminalDevice(major(st.st_rdev), minor(st.st_rdev));
#else
    for (const char* system : {"/dev/tty", "/dev/console", "/dev/ptmx"}) {
        struct stat known {};
        // Comparing device numbers rather than paths also recognises a link or a second node for
        // the same terminal.
        if (stat(system, &known) == 0 && known.st_rdev == st.st_rdev) {
            return true;
        }
    }
    return false;
#endif
}

}  // namespace

std::string DiagnosePort(const std::string& name) {
    // The driver's own mapping of port names, so that the message names what it opened.
    char mapped[256];
    if (!zor::posix::DevicePath(name.c_str(), mapped, sizeof mapped)) {
        return "port name " + name + " is too long";
    }
    const std::string path = mapped;
    struct stat st {};
    // stat follows links, so a link whose device is unplugged is reported as not existing.
    if (stat(path.c_str(), &st) != 0) {
        return "port " + name + ": " + path +
               " does not exist (check --port: `zorlw ports` lists the serial ports; USB "
               "adapters usually appear as ttyUSB0 or ttyACM0)";
    }
    // Judged before opening: opening /dev/ptmx would make a new pseudo-terminal.
    if (SystemTerminal(st)) {
        return NotASerialLine(name, path,
                              "a terminal of the system: the console, a terminal or the "
                              "pseudo-terminal multiplexer");
    }
    // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the port
    // from becoming this process's controlling terminal.
    int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EACCES || errno == EPERM) {
            return "no permission to open " + path +
                   " (add your user to the group that owns it, usually dialout)";
        }
        if (errno == EBUSY) {
            return InUse(name, path);
        }
        return "port " + name + ": cannot open " + path + ": " + std::strerror(errno);
    }
    // A trial lock that does not wait: only EWOULDBLOCK means somebody else holds it, and any
    // other failure is not taken for a busy port. If the lock is gained, the close below releases
    // it. Both answers are taken before that close, as they need the open descriptor.
    const bool busy = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    const bool terminal = isatty(fd) != 0;
    close(fd);
    if (busy) {
        return InUse(name, path);
    }
    if (!terminal) {
        return NotASerialLine(name, path, "a file or a device without line settings");
    }
    // Reached when the open, the lock and the terminal check all succeeded, which leaves the line
    // settings as the likely cause.
    return "port " + name +
           " opens, but the driver could not configure it (check --baud: standard rates "
           "only; --data-bits 5 to 8; --stop-bits 1 or 2)";
}

#endif

}  // namespace zorlw
