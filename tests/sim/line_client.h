// The driver's side of a simulator's pseudo-terminal, for tests: opened raw by path,
// with reads that end at a deadline.
#ifndef ZORSIM_TESTS_LINE_CLIENT_H
#define ZORSIM_TESTS_LINE_CLIENT_H

#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

namespace zorsimtest {

class LineClient {
  public:
    explicit LineClient(const std::string& path) {
        fd_ = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ >= 0) {
            termios t{};
            tcgetattr(fd_, &t);
            cfmakeraw(&t);
            tcsetattr(fd_, TCSANOW, &t);
        }
    }
    ~LineClient() {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    bool ok() const { return fd_ >= 0; }

    bool Send(const std::string& bytes) {
        return write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

    // Reads until count bytes have come or the timeout passes; returns what came.
    std::string Receive(size_t count, std::chrono::milliseconds timeout) {
        return ReceiveUntil(timeout,
                            [count](const std::string& got) { return got.size() >= count; });
    }

    // Reads up to and including the first ETX (0x03), or until the timeout.
    std::string ReceiveFrame(std::chrono::milliseconds timeout) {
        return ReceiveUntil(
            timeout, [](const std::string& got) { return !got.empty() && got.back() == '\x03'; });
    }

    // Reads whatever comes within the time.
    std::string ReceiveFor(std::chrono::milliseconds time) {
        return ReceiveUntil(time, [](const std::string&) { return false; });
    }

    // True once the other side has gone (hang-up or I/O error) within the timeout.
    bool SeesHangUp(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) {
                if (p.revents & (POLLHUP | POLLERR)) {
                    return true;
                }
                char c;
                ssize_t n = read(fd_, &c, 1);
                if (n == 0 || (n < 0 && errno == EIO)) {
                    return true;
                }
            }
        }
        return false;
    }

  private:
    template <typename Done>
    std::string ReceiveUntil(std::chrono::milliseconds timeout, Done done) {
        std::string got;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!done(got)) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                break;
            }
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char c;
            // One byte at a time, as the driver reads, so that nothing past the end is taken.
            ssize_t n = read(fd_, &c, 1);
            if (n == 1) {
                got.push_back(c);
            } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                break;
            }
        }
        return got;
    }

    int fd_ = -1;
};

}  // namespace zorsimtest

#endif

#endif
