#include "sim/far_end.h"

#include "sim/pty_pair.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#endif

namespace zorsim {

#if defined(_WIN32)

FarEnd::FarEnd() : why_("no pseudo-terminals on this system") {}
FarEnd::~FarEnd() = default;
void FarEnd::StartTrickle(int) {}
void FarEnd::StopTrickle() {}
bool FarEnd::Fill() {
    return false;
}
void FarEnd::Drain() {}
bool FarEnd::Asked(int) {
    return false;
}

#else

FarEnd::FarEnd() {
    std::string path;
    master_ = OpenPseudoTerminal(&path, &why_);
    if (master_ < 0) {
        return;
    }
    name_ = path.substr(std::strlen("/dev/"));
    filler_ = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (filler_ < 0) {
        why_ = "cannot open " + path + ": " + std::strerror(errno);
        return;
    }
    ready_ = true;
}

FarEnd::~FarEnd() {
    StopTrickle();
    if (filler_ >= 0) {
        close(filler_);
    }
    if (master_ >= 0) {
        close(master_);
    }
}

bool FarEnd::Asked(int ms) {
    pollfd p{master_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) {
        return false;
    }
    char buffer[64];
    while (poll(&p, 1, 5) == 1 && read(master_, buffer, sizeof buffer) > 0) {
    }
    return true;
}

void FarEnd::StartTrickle(int gapMs) {
    StopTrickle();
    stop_ = false;
    trickle_ = std::thread([this, gapMs] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
        bool asked = false;
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            if (!asked && !Asked(20)) {
                continue;
            }
            asked = false;
            ++requests_;
            // STX and 29 more bytes: the longest reply, without its ETX.
            for (int i = 0; i < 30 && !stop_ && !asked; ++i) {
                asked = i > 0 && Asked(gapMs);
                const char byte = i == 0 ? '\x02' : '7';
                if (!asked && write(master_, &byte, 1) != 1) {
                    return;
                }
            }
        }
    });
}

void FarEnd::StopTrickle() {
    stop_ = true;
    if (trickle_.joinable()) {
        trickle_.join();
    }
}

bool FillLine(int fd) {
    // Full for blocks of one size is not full for smaller ones (the kernel moves what was
    // written on to the far side a moment later, and its buffers have ends): the blocks
    // shrink to a byte, each size written until no room has come for it for 200 ms.
    const std::string block(4096, 'f');
    for (size_t size = block.size(); size >= 1; size /= 4) {
        bool full = false;
        for (int i = 0; i < 100000 && !full; ++i) {
            const ssize_t n = write(fd, block.data(), size);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                pollfd p{fd, POLLOUT, 0};
                full = poll(&p, 1, 200) == 0;
            } else if (n < 0 && errno != EINTR) {
                return false;
            }
        }
        if (!full) {
            return false;
        }
    }
    return true;
}

bool FarEnd::Fill() {
    return FillLine(filler_);
}

void FarEnd::Drain() {
    char buffer[4096];
    pollfd p{master_, POLLIN, 0};
    while (poll(&p, 1, 100) == 1 && read(master_, buffer, sizeof buffer) > 0) {
    }
}

#endif

}  // namespace zorsim
