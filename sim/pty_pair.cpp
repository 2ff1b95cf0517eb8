/*
 * Joins two pseudo-terminals back to back by copying bytes between their masters. The constructor
 * opens both ends, sets them to raw mode and then starts a relay thread that polls the masters
 * until the destructor sets a stop flag. A setup that fails partway leaves the pair not ready with
 * a reason, and the destructor closes whatever was opened. Where there are no pseudo-terminals,
 * construction just records that.
 */
#include "sim/pty_pair.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#endif

namespace zorsim {

#if defined(_WIN32)

PtyPair::PtyPair() : why_("no pseudo-terminals on this system") {}
PtyPair::~PtyPair() = default;
void PtyPair::Relay() {}

#else

// The caller owns the returned descriptor and has to close it.
int OpenPseudoTerminal(std::string* slavePath, std::string* why) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    char path[64];
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
        ptsname_r(master, path, sizeof path) != 0) {
        *why = std::string("no pseudo-terminal: ") + std::strerror(errno);
        // Closed after the message is built, since close may change errno.
        if (master >= 0) {
            close(master);
        }
        return -1;
    }
    *slavePath = path;
    return master;
}

PtyPair::PtyPair() {
    for (int i = 0; i < 2; ++i) {
        std::string path;
        master_[i] = OpenPseudoTerminal(&path, &why_);
        // ready_ stays false, and descriptors not reached keep their -1, which the destructor
        // skips.
        if (master_[i] < 0) {
            return;
        }
        name_[i] = path.substr(std::strlen("/dev/"));
        slave_[i] = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios tio{};
        if (slave_[i] < 0 || tcgetattr(slave_[i], &tio) != 0) {
            why_ = "cannot open " + path + ": " + std::strerror(errno);
            return;
        }
        // Without raw mode the terminal would echo input back, hold it until a line ends and
        // translate CR and LF, so binary data would not arrive unchanged.
        cfmakeraw(&tio);
        tcsetattr(slave_[i], TCSANOW, &tio);
        fcntl(master_[i], F_SETFL, O_NONBLOCK);
    }
    // Started last, as Relay uses both masters.
    relay_ = std::thread([this] { Relay(); });
    ready_ = true;
}

PtyPair::~PtyPair() {
    stop_.store(true);
    // Join before closing: the relay must not poll or read a closed descriptor, whose number may
    // already belong to another file.
    if (relay_.joinable()) {
        relay_.join();
    }
    for (int i = 0; i < 2; ++i) {
        if (slave_[i] >= 0) {
            close(slave_[i]);
        }
        if (master_[i] >= 0) {
            close(master_[i]);
        }
    }
}

void PtyPair::Relay() {
    while (!stop_.load()) {
        pollfd p[2] = {{master_[0], POLLIN, 0}, {master_[1], POLLIN, 0}};
        // The 20 ms limit lets an idle relay notice stop_ without a separate wake-up.
        if (poll(p, 2, 20) <= 0) {
            continue;
        }
        for (int i = 0; i < 2; ++i) {
            if ((p[i].revents & POLLIN) == 0) {
                continue;
            }
            char buf[512];
            const ssize_t n = read(master_[i], buf, sizeof buf);
            for (ssize_t done = 0; n > 0 && done < n;) {
                // What is written to one master becomes input on its slave, hence the other index,
                // 1 - i. A write may be short: if 200 of 512 bytes go out, the next round offers
                // the remaining 312.
                const ssize_t w = write(master_[1 - i], buf + done, static_cast<size_t>(n - done));
                if (w > 0) {
                    done += w;
                } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
                    break;
                }
            }
        }
    }
}

#endif

}  // namespace zorsim
