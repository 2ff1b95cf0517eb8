#include "tests/serial/device_pair.h"

#include "sim/far_end.h"
#include "sim/pty_pair.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace zortest {

#if defined(_WIN32)

DevicePair::DevicePair() {
    const char* a = std::getenv("ZOR_TEST_COM_A");
    const char* b = std::getenv("ZOR_TEST_COM_B");
    if (a == nullptr || b == nullptr || *a == '\0' || *b == '\0') {
        why_ =
            "no COM pair: ZOR_TEST_COM_A and ZOR_TEST_COM_B are unset "
            "(run the program through scripts/with-com-pair)";
        return;
    }
    // The device namespace form opens COM10 and above too.
    name_ = std::string("\\\\.\\") + a;
    const std::string peerName = std::string("\\\\.\\") + b;
    if (zor::PortOpen(peerName.c_str(), LineParams{9600, 8, 0, 0}, 8, &peer_) !=
        zor::PortResult::kOk) {
        peer_ = zor::kNoPort;
        why_ = "cannot open the far end " + peerName;
        return;
    }
    zor::PortSetReadTimeout(peer_, 2);
    ready_ = true;
}

DevicePair::~DevicePair() {
    StopFlood();
    if (peer_ != zor::kNoPort) {
        zor::PortClose(peer_);
    }
}

void DevicePair::PeerSend(const std::string& bytes) {
    uint32_t written = 0;
    zor::PortWrite(peer_, bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
}

size_t DevicePair::PeerSendSome(const std::string& bytes) {
    // A write that finds the line full gives up after 20 ms instead of blocking.
    zor::PortTimeouts t;
    if (!zor::NativeSerial().GetTimeouts(peer_, &t)) {
        return 0;
    }
    if (t.writeTotalConstant != 20) {
        t.writeTotalConstant = 20;
        zor::NativeSerial().SetTimeouts(peer_, t);
    }
    uint32_t written = 0;
    zor::NativeSerial().Write(peer_, bytes.data(), static_cast<uint32_t>(bytes.size()), &written);
    return written;
}

std::string DevicePair::PeerReceive(size_t count, int timeoutMs) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[512];
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        uint32_t n = 0;
        const size_t want = count - got.size() < sizeof buffer ? count - got.size() : sizeof buffer;
        if (!zor::NativeSerial().Read(peer_, buffer, static_cast<uint32_t>(want), &n)) {
            break;
        }
        got.append(buffer, n);
    }
    return got;
}

bool DevicePair::StopTaking(zor::PortHandle port) {
    // The peer reads nothing meanwhile: what the port writes piles up in the pair's
    // buffers. Written with a write bound of their own, so that filling ends when they are
    // full: when three writes in a row, 100 ms apart, could send nothing in 200 ms, not
    // even a byte (the relay between the two ends may not have run when the first did).
    const zor::SerialPlatform& native = zor::NativeSerial();
    zor::PortTimeouts saved;
    if (!native.GetTimeouts(port, &saved)) {
        why_ = "the port's timeouts cannot be read";
        return false;
    }
    zor::PortTimeouts filling = saved;
    filling.writeTotalMultiplier = 0;
    filling.writeTotalConstant = 200;
    native.SetTimeouts(port, filling);
    const std::string block(4096, 'f');
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int nothing = 0;
    bool failed = false;
    while (nothing < 3 && !failed && std::chrono::steady_clock::now() < end) {
        const uint32_t size = nothing == 0 ? static_cast<uint32_t>(block.size()) : 1u;
        uint32_t written = 0;
        failed = !native.Write(port, block.data(), size, &written);
        if (written == 0) {
            ++nothing;
            native.Sleep(100);
        } else {
            nothing = 0;
        }
    }
    const bool full = nothing >= 3;
    native.SetTimeouts(port, saved);
    if (!full) {
        why_ = "the line did not fill within 30 s";
    }
    return full;
}

size_t OpenHandleCount() {
    DWORD n = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &n) && n != 0) {
        return n;
    }
    // Wine does not count; it hands out the lowest free handle value, so that of a new
    // handle rises with every handle left open.
    HANDLE probe = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (probe == nullptr) {
        return 0;
    }
    const size_t value = reinterpret_cast<uintptr_t>(probe) / 4;
    CloseHandle(probe);
    return value;
}

bool ExclusiveOpensEnforced(std::string* why) {
    HMODULE ntdll = GetModuleHandleA("ntdll.dll");
    if (ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr) {
        *why = "Wine does not enforce exclusive opens of COM ports (share mode 0)";
        return false;
    }
    return true;
}

#else

DevicePair::DevicePair() {
    master_ = zorsim::OpenPseudoTerminal(&path_, &why_);
    if (master_ < 0) {
        return;
    }
    name_ = path_.substr(std::strlen("/dev/"));
    ready_ = name_.size() <= 11;
    if (!ready_) {
        why_ = "pseudo-terminal name too long for the name field: " + name_;
    }
}

DevicePair::~DevicePair() {
    StopFlood();
    if (master_ >= 0) {
        close(master_);
    }
}

void DevicePair::HangUp() {
    close(master_);
    master_ = -1;
}

void DevicePair::PeerSend(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(master_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<size_t>(n);
    }
}

size_t DevicePair::PeerSendSome(const std::string& bytes) {
    pollfd p{master_, POLLOUT, 0};
    if (poll(&p, 1, 20) <= 0) {
        return 0;
    }
    // Without blocking: a writer stuck on a full line could not be stopped.
    const int flags = fcntl(master_, F_GETFL);
    fcntl(master_, F_SETFL, flags | O_NONBLOCK);
    const ssize_t n = write(master_, bytes.data(), bytes.size());
    fcntl(master_, F_SETFL, flags);
    return n > 0 ? static_cast<size_t>(n) : 0;
}

std::string DevicePair::PeerReceive(size_t count, int timeoutMs) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (got.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        char buffer[512];
        const ssize_t n =
            read(master_, buffer,
                 count - got.size() < sizeof buffer ? count - got.size() : sizeof buffer);
        if (n <= 0) {
            break;
        }
        got.append(buffer, static_cast<size_t>(n));
    }
    return got;
}

bool DevicePair::StopTaking(zor::PortHandle) {
    // The master reads nothing meanwhile; a descriptor of the test's own fills what lies
    // between the two ends. The port under test is open for exclusive use, which only a
    // privileged process may get past.
    const int fd = open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        why_ = "cannot open " + path_ + " a second time to fill it: " + std::strerror(errno);
        return false;
    }
    const bool full = zorsim::FillLine(fd);
    close(fd);
    if (!full) {
        why_ = "the pseudo-terminal did not fill";
    }
    return full;
}

bool ExclusiveOpensEnforced(std::string*) {
    return true;
}

size_t OpenHandleCount() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) {
            ++n;
        }
        closedir(d);
    }
    return n;
}

#endif

std::string DevicePair::ResumeTaking() {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        const std::string more = PeerReceive(1 << 20, 300);
        if (more.empty()) {
            break;
        }
        got += more;
    }
    return got;
}

void DevicePair::StartFlood() {
    StopFlood();
    flooding_ = true;
    floodFull_ = false;
    flood_ = std::thread([this]() {
        const std::string block(4096, '\0');
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (flooding_ && std::chrono::steady_clock::now() < end) {
            if (PeerSendSome(block) < block.size()) {
                floodFull_ = true;
            }
        }
        floodFull_ = true;
    });
    // Returns once the line's buffers are full, so that a moment in which the sender is not
    // scheduled still leaves more waiting than a drain may read.
    while (!floodFull_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void DevicePair::StopFlood() {
    flooding_ = false;
    if (flood_.joinable()) {
        flood_.join();
    }
}

TricklingFarEnd::TricklingFarEnd(DevicePair& pair, std::string reply, int gapMs,
                                 size_t requestLength) {
    thread_ = std::thread([this, &pair, reply = std::move(reply), gapMs, requestLength]() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // A request's first byte, then the rest of it.
        auto request = [&](int waitMs) {
            if (pair.PeerReceive(1, waitMs).empty()) {
                return false;
            }
            pair.PeerReceive(requestLength - 1, 500);
            ++requests_;
            return true;
        };
        bool asked = false;
        while (!stop_ && std::chrono::steady_clock::now() < end) {
            if (!asked && !request(20)) {
                continue;
            }
            asked = false;
            for (size_t i = 0; i < reply.size() && !stop_ && !asked; ++i) {
                // The gap before each byte but the first; a new request starts over.
                asked = i > 0 && request(gapMs);
                if (!asked) {
                    pair.PeerSend(reply.substr(i, 1));
                }
            }
        }
    });
}

TricklingFarEnd::~TricklingFarEnd() {
    stop_ = true;
    thread_.join();
}

InitBlock InitBlockFor(const std::string& name, int32_t timeout) {
    InitBlock init{};
    std::strncpy(init.portName, name.c_str(), sizeof init.portName - 1);
    init.openFlag = 1;
    init.timeout = timeout;
    init.line = {9600, 8, 0, 0};
    return init;
}

bool WaitForWaiting(zor::PortHandle port, uint32_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        uint32_t waiting = 0;
        if (zor::NativeSerial().ClearError(port, &waiting) && waiting >= count) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

bool TapSerial::Read(zor::PortHandle p, void* b, uint32_t count, uint32_t* got) const {
    const bool ok = N().Read(p, b, count, got);
    reads_.push_back(std::to_string(count) + "->" + (ok ? std::to_string(*got) : "fail"));
    if (afterRead) {
        afterRead(*got);
    }
    return ok;
}

}  // namespace zortest
