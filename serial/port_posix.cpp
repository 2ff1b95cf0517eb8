// The serial platform on POSIX: termios devices, with the total read timeout that the
// driver sets kept by poll and a deadline. Handles name entries of the port table
// (serial/port_table.h); the line state maps onto termios (serial/termios_line.h).
#include "serial/port_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/serial.h>
#include <sys/sysmacros.h>
#endif

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include "serial/port_table.h"
#include "serial/termios_line.h"

namespace zor {
namespace posix {

namespace {

bool FindTerminal(PortHandle port, OpenPort* out) {
    return FindPort(port, out) && out->terminal;
}

uint64_t MonotonicMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

// Waits for `events` until `deadline` (ms, 0: no deadline). 1 ready, 0 time is up, -1
// error; *hungUp tells whether the device reported a hangup or an error.
int WaitFor(int fd, short events, uint64_t deadline, bool* hungUp) {
    for (;;) {
        int wait = -1;
        if (deadline != 0) {
            const uint64_t now = MonotonicMs();
            if (now >= deadline) {
                return 0;
            }
            const uint64_t left = deadline - now;
            wait = left > INT_MAX ? INT_MAX : static_cast<int>(left);
        }
        pollfd p{fd, events, 0};
        const int rc = poll(&p, 1, wait);
        if (rc < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        if (rc == 0) {
            continue;  // re-check the deadline
        }
        *hungUp = (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        return (p.revents & events) != 0 ? 1 : -1;
    }
}

bool ModemLineCall(int fd, unsigned long request, int bits) {
    if (ioctl(fd, request, &bits) == 0) {
        return true;
    }
    // A pseudo-terminal has no modem lines; that is no reason to refuse the port.
    return errno == ENOTTY || errno == EINVAL;
}

bool IsPseudoTerminal(int fd) {
#if defined(__linux__)
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
        return false;
    }
    const unsigned int m = major(st.st_rdev);
    return m >= 136 && m <= 143;  // the Unix98 pty slaves
#else
    (void)fd;
    return false;
#endif
}

// Whether an opened descriptor is a terminal of the system rather than a serial line: a
// request frame written there would go to a console or the user's terminal, or make a new
// pseudo-terminal, and configuring it would change the terminal's line. Judged on what was
// opened, not on its name: a link can change between a look at the name and the open.
bool IsTerminalOfTheSystem(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return true;  // nothing is known of it: not a port to configure
    }
    if (!S_ISCHR(st.st_mode)) {
        return false;
    }
#if defined(__linux__)
    if (IsSystemTerminalDevice(major(st.st_rdev), minor(st.st_rdev))) {
        return true;
    }
#else
    for (const char* system : {"/dev/tty", "/dev/console", "/dev/ptmx"}) {
        struct stat known;
        if (stat(system, &known) == 0 && known.st_rdev == st.st_rdev) {
            return true;
        }
    }
#endif
#if defined(TIOCGSID)
    // The process's own controlling terminal under any name (its pts/N, say): the terminal
    // tells its session only to a process of which it is the controlling terminal.
    pid_t session = 0;
    if (ioctl(fd, TIOCGSID, &session) == 0) {
        return true;
    }
#endif
    return false;
}

// Linux: ASYNC_LOW_LATENCY makes a USB serial driver pass on each byte at once (FTDI's
// sets its latency timer to 1 ms) and a UART driver hand input over without delay. Any
// user may set this flag. A pseudo-terminal, or a device without serial settings, refuses.
bool RequestLowLatency(int fd) {
#if defined(__linux__) && defined(TIOCGSERIAL) && defined(TIOCSSERIAL) && defined(ASYNC_LOW_LATENCY)
    serial_struct serial{};
    if (ioctl(fd, TIOCGSERIAL, &serial) != 0) {
        return false;
    }
    if ((serial.flags & ASYNC_LOW_LATENCY) != 0) {
        return true;
    }
    serial.flags |= ASYNC_LOW_LATENCY;
    return ioctl(fd, TIOCSSERIAL, &serial) == 0;
#else
    (void)fd;
    return false;
#endif
}

class PosixSerial final : public SerialPlatform {
  public:
    constexpr PosixSerial() = default;

    PortHandle Open(const char* name) const override {
        // No call of the open below leaves kErrorPortTableFull: a failure is the table's
        // only when the table said so.
        errno = 0;
        char path[256];
        if (!DevicePath(name, path, sizeof path)) {
            return kInvalidPort;
        }
        const bool nul = std::strcmp(name, "NUL") == 0;
        const int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return kInvalidPort;
        }
        // Before anything is done to it.
        if (IsTerminalOfTheSystem(fd)) {
            close(fd);
            return kInvalidPort;
        }
        const bool terminal = isatty(fd) != 0;
        // Exclusive use: the lock keeps out every other opener that honours it (even a
        // privileged one), TIOCEXCL keeps out unprivileged openers that do not.
        if (!nul) {
            if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
                close(fd);
                return kInvalidPort;
            }
            if (terminal) {
                ioctl(fd, TIOCEXCL);
            }
        }
        const PortHandle handle = AddPort(fd, terminal);
        if (handle != kInvalidPort) {
            return handle;
        }
        if (terminal && !nul) {
            ioctl(fd, TIOCNXCL);
        }
        close(fd);
        // As the system says why an open failed: the caller reports it.
        errno = static_cast<int>(kErrorPortTableFull);
        return kInvalidPort;
    }

    bool GetLineState(PortHandle port, LineState* state) const override {
        OpenPort p;
        termios tio;
        if (!FindTerminal(port, &p) || tcgetattr(p.fd, &tio) != 0) {
            return false;
        }
        int bits = 0;
        if (ioctl(p.fd, TIOCMGET, &bits) != 0) {
            bits = -1;
        }
        LineStateFromTermios(tio, bits, state);
        return true;
    }

    bool SetLineState(PortHandle port, const LineState& state) const override {
        OpenPort p;
        termios tio;
        if (!FindTerminal(port, &p) || tcgetattr(p.fd, &tio) != 0 ||
            !TermiosFromLineState(state, &tio)) {
            return false;
        }
        // The C library calls a change that left the state as it was invalid: so is a
        // parity asked of a pseudo-terminal at 8N1, which keeps 8N1; what it kept is
        // judged below as for any device.
        if (tcsetattr(p.fd, TCSANOW, &tio) != 0 && !(errno == EINVAL && IsPseudoTerminal(p.fd))) {
            return false;
        }
        // tcsetattr succeeds when any change took: check what the device kept.
        termios now;
        if (tcgetattr(p.fd, &now) != 0 || cfgetospeed(&now) != cfgetospeed(&tio) ||
            cfgetispeed(&now) != cfgetispeed(&tio)) {
            return false;
        }
        // A pseudo-terminal has no line and always reports 8 bits without parity.
        if (!IsPseudoTerminal(p.fd) &&
            (now.c_cflag & kFramingBits) != (tio.c_cflag & kFramingBits)) {
            return false;
        }
        if (!ModemLineCall(p.fd, state.dtrControl == kDtrEnable ? TIOCMBIS : TIOCMBIC, TIOCM_DTR)) {
            return false;
        }
        if (state.rtsControl != kRtsHandshake &&
            !ModemLineCall(p.fd, state.rtsControl == kRtsEnable ? TIOCMBIS : TIOCMBIC, TIOCM_RTS)) {
            return false;
        }
        return true;
    }

    bool GetTimeouts(PortHandle port, PortTimeouts* timeouts) const override {
        OpenPort p;
        if (!FindTerminal(port, &p)) {
            return false;
        }
        *timeouts = p.timeouts;
        return true;
    }

    bool SetTimeouts(PortHandle port, const PortTimeouts& timeouts) const override {
        // The two totals are kept here, the timeouts the driver sets; the other Win32 modes
        // (the interval, the multipliers) are refused rather than silently ignored.
        if (timeouts.readInterval != 0 || timeouts.readTotalMultiplier != 0 ||
            timeouts.writeTotalMultiplier != 0) {
            return false;
        }
        return SetPortTimeouts(port, timeouts);
    }

    bool SetQueueSizes(PortHandle port, uint32_t, uint32_t) const override {
        // The kernel sizes its own queues; a recommendation has nothing to change.
        OpenPort p;
        return FindTerminal(port, &p);
    }

    bool SetLowLatency(PortHandle port) const override {
        OpenPort p;
        return FindTerminal(port, &p) && RequestLowLatency(p.fd);
    }

    bool ClearError(PortHandle port, uint32_t* bytesWaiting) const override {
        OpenPort p;
        int waiting = 0;
        if (!FindTerminal(port, &p) || ioctl(p.fd, FIONREAD, &waiting) != 0) {
            return false;
        }
        *bytesWaiting = waiting > 0 ? static_cast<uint32_t>(waiting) : 0u;
        return true;
    }

    bool Read(PortHandle port, void* buffer, uint32_t count, uint32_t* got) const override {
        *got = 0;
        OpenPort p;
        if (!FindPort(port, &p)) {
            return false;
        }
        if (count == 0) {
            return true;
        }
        // The read returns when the count has arrived or the total timeout has passed;
        // a total of 0 waits for the count.
        const uint32_t total = p.timeouts.readTotalConstant;
        const uint64_t deadline = total != 0 ? MonotonicMs() + total : 0;
        unsigned char* bytes = static_cast<unsigned char*>(buffer);
        bool hungUp = false;
        for (;;) {
            const ssize_t n = read(p.fd, bytes + *got, count - *got);
            if (n > 0) {
                *got += static_cast<uint32_t>(n);
                if (*got == count) {
                    return true;
                }
                continue;
            }
            if (n == 0 && !p.terminal) {
                return true;  // end of file
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                return false;
            }
            // A hung-up terminal polls readable and reads nothing: no more will come.
            if (hungUp) {
                return *got > 0;
            }
            const int ready = WaitFor(p.fd, POLLIN, deadline, &hungUp);
            if (ready == 0) {
                return true;
            }
            if (ready < 0) {
                return false;
            }
        }
    }

    bool Write(PortHandle port, const void* buffer, uint32_t count,
               uint32_t* written) const override {
        *written = 0;
        OpenPort p;
        if (!FindPort(port, &p)) {
            return false;
        }
        // The write returns when every byte has been taken or the write total timeout has
        // passed, with what went; a total of 0 waits for every byte.
        const uint32_t total = p.timeouts.writeTotalConstant;
        const uint64_t deadline = total != 0 ? MonotonicMs() + total : 0;
        const unsigned char* bytes = static_cast<const unsigned char*>(buffer);
        while (*written < count) {
            const ssize_t n = write(p.fd, bytes + *written, count - *written);
            if (n > 0) {
                *written += static_cast<uint32_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                return false;
            }
            bool hungUp = false;
            const int ready = WaitFor(p.fd, POLLOUT, deadline, &hungUp);
            if (ready == 0) {
                return true;  // time is up: a short count, as a timed-out WriteFile reports
            }
            if (ready < 0) {
                return false;
            }
        }
        return true;
    }

    bool PurgeOutput(PortHandle port) const override {
        OpenPort p;
        return FindTerminal(port, &p) && tcflush(p.fd, TCOFLUSH) == 0;
    }

    bool Close(PortHandle port) const override {
        OpenPort p;
        if (!RemovePort(port, &p)) {
            return false;
        }
        if (p.terminal) {
            ioctl(p.fd, TIOCNXCL);
            // A serial port's close waits for its output to drain (up to 30 s by default):
            // what has not gone out by now is discarded, so that a line that takes nothing
            // does not hold the caller.
            tcflush(p.fd, TCOFLUSH);
        }
        // The descriptor is released even when close reports an error.
        return close(p.fd) == 0 || errno == EINTR;
    }

    bool SetBreak(PortHandle port) const override {
        OpenPort p;
        return FindTerminal(port, &p) && ioctl(p.fd, TIOCSBRK) == 0;
    }

    bool ClearBreak(PortHandle port) const override {
        OpenPort p;
        return FindTerminal(port, &p) && ioctl(p.fd, TIOCCBRK) == 0;
    }

    void Sleep(uint32_t milliseconds) const override {
        timespec left{static_cast<time_t>(milliseconds / 1000u),
                      static_cast<long>(milliseconds % 1000u) * 1000000L};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
    }

    uint64_t NowMs() const override { return MonotonicMs(); }

    uint32_t LastError() const override { return static_cast<uint32_t>(errno); }
};

constexpr PosixSerial kPosixSerial;

}  // namespace
}  // namespace posix

const SerialPlatform& NativeSerial() {
    return posix::kPosixSerial;
}

}  // namespace zor
