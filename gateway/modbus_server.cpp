/*
 * Serves the register map over Modbus TCP, reading values from the shared cache and passing writes
 * to a sink. Start checks the settings, opens the socket and runs an accept thread, which gives
 * each admitted client a thread of its own. That thread reads one frame at a time in Serve, has
 * Handle check it and fill a mapping through Read or Write, and lets libmodbus send the answer.
 * The threads share the connection list, the counters and the stopping flag. Stop ends the accept
 * thread first and then the clients, so the list no longer changes while it is walked.
 */
#include "gateway/modbus_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <modbus.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "entry/zorlwdv.h"
#include "gateway/register_map.h"
#include "gateway/word_order.h"

namespace zorgateway {

namespace {

// The MBAP header: transaction id, protocol id, length (of the unit id and the PDU), unit.
constexpr int kMbapBytes = 7;
// The longest PDU a Modbus frame carries, so the longest length field is one more.
constexpr int kMaxPdu = 253;
// 254: the unit id and a 253-byte PDU. Serve refuses a greater length, which keeps a frame within
// its 260-byte buffer.
constexpr int kMaxLength = kMaxPdu + 1;
// 125 registers are 250 bytes of values; with the function code and the byte count that makes 252,
// which still fits a PDU.
constexpr int kMaxReadRegisters = 125;
// 123 registers are 246 bytes; the function code, address, count and byte count add 6, again 252.
constexpr int kMaxWriteRegisters = 123;
constexpr int kSendBufferBytes = 64 * 1024;

// The exception codes Handle, Read and Write return. None of them is 0, which those methods keep
// for success.
constexpr uint8_t kIllegalFunction = MODBUS_EXCEPTION_ILLEGAL_FUNCTION;
constexpr uint8_t kIllegalAddress = MODBUS_EXCEPTION_ILLEGAL_DATA_ADDRESS;
constexpr uint8_t kIllegalValue = MODBUS_EXCEPTION_ILLEGAL_DATA_VALUE;
constexpr uint8_t kServerFailure = MODBUS_EXCEPTION_SLAVE_OR_SERVER_FAILURE;
constexpr uint8_t kBusy = MODBUS_EXCEPTION_SLAVE_OR_SERVER_BUSY;
constexpr uint8_t kPathUnavailable = MODBUS_EXCEPTION_GATEWAY_PATH;
constexpr uint8_t kTargetFailed = MODBUS_EXCEPTION_GATEWAY_TARGET;

// Wall-clock time, because it is compared with the times the cache stamps on its values. Deadlines
// use SteadyMs instead.
int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// For deadlines: a change of the system clock neither shortens nor stretches a wait measured with
// this.
int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// An address with its family: IPv4 in the first four bytes, IPv6 in all sixteen.
struct Address {
    int family = AF_INET;
    uint8_t bytes[16] = {};
};

// Tries IPv4 first, then IPv6. The text is copied because inet_pton needs a terminated string,
// which a string_view does not promise. Host names are not looked up.
bool ParseAddress(std::string_view text, Address* a) {
    const std::string s(text);
    if (inet_pton(AF_INET, s.c_str(), a->bytes) == 1) {
        a->family = AF_INET;
        return true;
    }
    if (inet_pton(AF_INET6, s.c_str(), a->bytes) == 1) {
        a->family = AF_INET6;
        return true;
    }
    return false;
}

// Takes plain decimal digits, with no sign or spaces, and leaves *out alone on failure. Five
// digits at most keep n at 99999 or below, so the sum cannot overflow before the range is checked.
bool ParseNumber(std::string_view text, int low, int high, int* out) {
    if (text.empty() || text.size() > 5) {
        return false;
    }
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        n = n * 10 + (c - '0');
    }
    if (n < low || n > high) {
        return false;
    }
    *out = n;
    return true;
}

// Splits ADDR:PORT or [ADDR]:PORT and sets *error when it returns false. Port 0 is accepted: the
// system then picks one, and Start reads it back for Where.
bool ParseListen(std::string_view text, Address* a, int* port, std::string* error) {
    std::string_view host, portText;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            *error = "'" + std::string(text) + "' is no [ADDR]:PORT";
            return false;
        }
        // For "[::1]:1502" the bracket closes at index 4, so the host is the 3 characters from
        // index 1 and the port starts at index 6.
        host = text.substr(1, close - 1);
        portText = text.substr(close + 2);
    } else {
        // The last colon is the separator, so an unbracketed "::1:1502" gives the host "::1". That
        // parses as IPv6, and the check for a leading bracket below then refuses it.
        const size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            *error = "'" + std::string(text) + "' is no ADDR:PORT";
            return false;
        }
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
    }
    if (!ParseAddress(host, a) || (a->family == AF_INET6 && text.front() != '[')) {
        *error = "'" + std::string(host) + "' in '" + std::string(text) +
                 "' is no IP address (an IPv6 one goes in brackets: [::1]:1502)";
        return false;
    }
    if (!ParseNumber(portText, 0, 65535, port)) {
        *error = "'" + std::string(portText) + "' in '" + std::string(text) +
                 "' is no port (0 to 65535)";
        return false;
    }
    return true;
}

// One --allow entry: a client matches when the first prefix bits of its address equal those of
// net.
struct AllowRule {
    Address net;
    int prefix = 32;
};

bool ParseAllowRule(std::string_view text, AllowRule* rule, std::string* error) {
    // Without a slash, substr(0, npos) takes the whole text and the prefix stays at full length,
    // so a bare address allows exactly that one host.
    const size_t slash = text.find('/');
    const std::string_view host = text.substr(0, slash);
    if (!ParseAddress(host, &rule->net)) {
        *error =
            "--allow '" + std::string(text) + "': '" + std::string(host) + "' is no IP address";
        return false;
    }
    const int bits = rule->net.family == AF_INET ? 32 : 128;
    rule->prefix = bits;
    if (slash != std::string_view::npos &&
        !ParseNumber(text.substr(slash + 1), 0, bits, &rule->prefix)) {
        *error = "--allow '" + std::string(text) + "': the prefix is no number from 0 to " +
                 std::to_string(bits);
        return false;
    }
    return true;
}

// A client's address as the rules see it: an IPv4 client reaching an IPv6 socket is
// the IPv4 address it is.
Address PeerAddress(const sockaddr_storage& peer) {
    Address a;
    if (peer.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
        std::memcpy(a.bytes, &in.sin_addr, 4);
        return a;
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
    // The IPv4 address is the last four of the sixteen bytes. Left as IPv6 it would fail the
    // family check in Matches, and no IPv4 rule would ever apply to this client.
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
        std::memcpy(a.bytes, in6.sin6_addr.s6_addr + 12, 4);
        return a;
    }
    a.family = AF_INET6;
    std::memcpy(a.bytes, &in6.sin6_addr, 16);
    return a;
}

bool Matches(const AllowRule& rule, const Address& a) {
    if (rule.net.family != a.family) {
        return false;
    }
    const int whole = rule.prefix / 8, rest = rule.prefix % 8;
    if (std::memcmp(rule.net.bytes, a.bytes, whole) != 0) {
        return false;
    }
    // For a /20, whole is 2 and rest is 4, so the mask is 0xF0: third bytes 16 and 31 agree under
    // it, 16 and 32 do not.
    const auto mask = static_cast<uint8_t>(0xFF << (8 - rest));
    // rest is tested first because a /128 has whole at 16, one past the end of the bytes.
    return rest == 0 || (rule.net.bytes[whole] & mask) == (a.bytes[whole] & mask);
}

bool IsLoopback(const Address& a) {
    static const uint8_t v6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return a.family == AF_INET ? a.bytes[0] == 127 : std::memcmp(a.bytes, v6Loopback, 16) == 0;
}

std::string AddressText(const sockaddr_storage& s) {
    char text[INET6_ADDRSTRLEN] = {};
    if (s.ss_family == AF_INET) {
        const auto& in = reinterpret_cast<const sockaddr_in&>(s);
        inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
        return std::string(text) + ":" + std::to_string(ntohs(in.sin_port));
    }
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(s);
    inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    return "[" + std::string(text) + "]:" + std::to_string(ntohs(in6.sin6_port));
}

// Modbus sends the high byte first: 0x01 0x2C is 300.
uint16_t Word(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

// kClosed covers errors on the socket as well as an orderly close by the client; the caller ends
// the connection on either.
enum class ReadOutcome { kDone, kTimeout, kClosed };

// Reads exactly n bytes before the deadline (steady ms), or says why not.
ReadOutcome ReadExact(int fd, uint8_t* buffer, size_t n, int64_t deadlineMs) {
    size_t got = 0;
    while (got < n) {
        // The deadline is fixed for the whole read, so a client sending a byte now and then does
        // not push it back.
        const int64_t left = deadlineMs - SteadyMs();
        if (left <= 0) {
            return ReadOutcome::kTimeout;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 1000)));
        if (ready < 0 && errno != EINTR) {
            return ReadOutcome::kClosed;
        }
        // The slice ran out or a signal came in: go round again, where the deadline is checked.
        if (ready <= 0) {
            continue;
        }
        const ssize_t r = recv(fd, buffer + got, n - got, 0);
        if (r == 0 || (r < 0 && errno != EINTR && errno != EAGAIN)) {
            return ReadOutcome::kClosed;
        }
        if (r > 0) {
            got += static_cast<size_t>(r);
        }
    }
    return ReadOutcome::kDone;
}

// The PDU length a request of this function must have, from what its first bytes say;
// 0 for a function whose length the gateway cannot tell (it is refused anyway).
int ExpectedPdu(const uint8_t* pdu, int pduBytes) {
    // Function code, address, and count or value make 5 bytes. The multiple writes add a byte
    // count and that many data bytes: one setting of 4 bytes makes 6 + 4 = 10.
    switch (pdu[0]) {
        case MODBUS_FC_READ_COILS:
        case MODBUS_FC_READ_DISCRETE_INPUTS:
        case MODBUS_FC_READ_HOLDING_REGISTERS:
        case MODBUS_FC_READ_INPUT_REGISTERS:
        case MODBUS_FC_WRITE_SINGLE_COIL:
        case MODBUS_FC_WRITE_SINGLE_REGISTER:
            return 5;
        case MODBUS_FC_WRITE_MULTIPLE_COILS:
        case MODBUS_FC_WRITE_MULTIPLE_REGISTERS:
            // Too short to hold its byte count: 6 is returned, which cannot equal pduBytes here,
            // so the caller refuses the frame.
            return pduBytes >= 6 ? 6 + pdu[5] : 6;
        default:
            return 0;
    }
}

// Where the rows of one kind of unit lie, address by address.
struct Layout {
    // Indexed by register address, with null where no row lies. The pointers refer to the vector
    // given to LayoutFor, which must outlive the layout and not be resized.
    std::vector<const MapRow*> input, holding, coils;

    const std::vector<const MapRow*>& Of(Table t) const {
        return t == Table::kInputRegisters     ? input
               : t == Table::kHoldingRegisters ? holding
                                               : coils;
    }
};

// Takes the rows of the gateway's unit or those of the feeders, by the flag. A row of 2 registers
// at address 4 grows its table to 6 entries and fills both 4 and 5, so each address leads to the
// row it belongs to.
Layout LayoutFor(const std::vector<MapRow>& rows, bool gateway) {
    Layout l;
    for (const MapRow& r : rows) {
        if (IsGatewayUnit(r.firstUnit) != gateway) {
            continue;
        }
        auto& v = r.table == Table::kInputRegisters     ? l.input
                  : r.table == Table::kHoldingRegisters ? l.holding
                                                        : l.coils;
        if (v.size() < static_cast<size_t>(r.address + r.count)) {
            v.resize(static_cast<size_t>(r.address + r.count), nullptr);
        }
        for (int i = 0; i < r.count; ++i) {
            v[static_cast<size_t>(r.address + i)] = &r;
        }
    }
    return l;
}

// A write handed to the line, and its result when the line has one. Shared with the
// callback, which may come after the client was answered (or has gone).
struct PendingWrite {
    // Guards finished and result, which the callback sets and Write reads.
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    WriteResult result;
};

struct Connection {
    // Closed and set to -1 by the connection's own thread under connectionsMutex, so that Stop
    // does not shut down a number the system has since given to something else.
    int fd = -1;
    std::thread thread;
    std::atomic<bool> finished{false};
};

}  // namespace

// The server's state. The configuration is copied, but the cache and the counters are held by
// reference and must outlive the server.
struct ModbusServer::Impl {
    Impl(const GatewayConfig& c, const Cache& ca, WriteSink w, ModbusCounters& co, uint64_t b)
        : config(c),
          cache(ca),
          writes(std::move(w)),
          counters(co),
          writeBoundMs(b),
          rows(RegisterMap()),
          feederLayout(LayoutFor(rows, false)),
          gatewayLayout(LayoutFor(rows, true)) {}

    const GatewayConfig config;
    const Cache& cache;
    WriteSink writes;
    ModbusCounters& counters;
    const uint64_t writeBoundMs;
    // Declared before the layouts because members are built in this order and the layouts point
    // into these rows. Being const, the vector is never resized under them.
    const std::vector<MapRow> rows;
    const Layout feederLayout, gatewayLayout;
    std::vector<AllowRule> allow;

    int listenFd = -1;
    int wake[2] = {-1, -1};
    std::string where;
    std::thread acceptThread;
    std::atomic<bool> stopping{false};
    bool started = false;

    // Guards changes to the list and each connection's fd. It must not be held while joining a
    // thread, since Serve takes it on its way out.
    std::mutex connectionsMutex;
    // Changed by the accept thread, and by Stop once that thread has been joined. Each connection
    // is held by pointer, so the reference its thread works with stays good as the list changes.
    std::list<std::unique_ptr<Connection>> connections;

    // An idle timeout of 0 or less counts as 1 second.
    int IdleMs() const { return std::max(1, config.modbus.idleTimeoutS) * 1000; }
    // The time for the rest of a frame once its first byte is in, and for a send. It is never
    // longer than the idle timeout.
    int FrameBoundMs() const { return std::min(kFrameBoundMs, IdleMs()); }

    void Accept();
    void Reap();
    void Serve(Connection& c);
    // What a request is answered with: 0 for values (the mapping filled for
    // modbus_reply), else the exception code.
    uint8_t Handle(const uint8_t* req, modbus_mapping_t* map, uint16_t* regs, uint8_t* bits);
    uint8_t Read(int unit, Table table, int address, int count, uint16_t* regs);
    uint8_t Write(int unit, const MapRow& row, double value);
    void StatusValue(const MapRow& row, int unit, const LineState& line, uint16_t out[2]) const;
    bool FeederServed(int unit) const {
        const auto& f = config.line.feeders;
        return std::find(f.begin(), f.end(), unit) != f.end();
    }
};

ModbusServer::ModbusServer(const GatewayConfig& config, const Cache& cache, WriteSink writes,
                           ModbusCounters& counters, uint64_t writeBoundMs)
    : impl_(std::make_unique<Impl>(config, cache, std::move(writes), counters, writeBoundMs)) {}

ModbusServer::~ModbusServer() {
    Stop();
}

// Returns false with *error set when a setting is bad or the socket cannot be opened. All the
// settings are parsed before a descriptor is opened, so those failures leave nothing to close.
bool ModbusServer::Start(std::string* error) {
    Impl& s = *impl_;
    const std::string& listen = s.config.modbus.listen;
    Address a;
    int port = 0;
    std::string why;
    if (!ParseListen(listen, &a, &port, &why)) {
        *error = "cannot listen on " + listen + ": " + why;
        return false;
    }
    s.allow.clear();
    for (const std::string& entry : s.config.modbus.allow) {
        AllowRule rule;
        if (!ParseAllowRule(entry, &rule, &why)) {
            *error = why;
            return false;
        }
        s.allow.push_back(rule);
    }

    sockaddr_storage addr{};
    socklen_t addrLen = 0;
    if (a.family == AF_INET) {
        auto& in = reinterpret_cast<sockaddr_in&>(addr);
        in.sin_family = AF_INET;
        in.sin_port = htons(static_cast<uint16_t>(port));
        std::memcpy(&in.sin_addr, a.bytes, 4);
        addrLen = sizeof in;
    } else {
        auto& in6 = reinterpret_cast<sockaddr_in6&>(addr);
        in6.sin6_family = AF_INET6;
        in6.sin6_port = htons(static_cast<uint16_t>(port));
        std::memcpy(&in6.sin6_addr, a.bytes, 16);
        addrLen = sizeof in6;
    }
    const int fd = socket(a.family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    // The calls run in order and stop at the first failure, whose errno goes into the message.
    // pipe2 stands last, so when any of them fails there is no pipe to close, just the socket.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&addr), addrLen) != 0 ||
        ::listen(fd, SOMAXCONN) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &addrLen) != 0 ||
        pipe2(s.wake, O_CLOEXEC) != 0) {
        *error = "cannot listen on " + listen + ": " + std::strerror(errno);
        if (fd >= 0) {
            close(fd);
        }
        return false;
    }
    s.listenFd = fd;
    // getsockname has replaced the requested address with the bound one, so a listen port of 0
    // shows here as the port the system chose.
    s.where = AddressText(addr);
    s.stopping = false;
    s.started = true;
    // Started last: Accept uses listenFd, wake and stopping without a lock, so they must be set
    // before the thread exists.
    s.acceptThread = std::thread([&s] { s.Accept(); });
    return true;
}

std::string ModbusServer::Where() const {
    return impl_->where;
}

// Does nothing unless the server is started, so the destructor may call it again after an explicit
// Stop. It returns once the accept thread and all the client threads have ended.
void ModbusServer::Stop() {
    Impl& s = *impl_;
    if (!s.started) {
        return;
    }
    // Set before the wake byte is written, so the accept loop finds it when the pipe wakes it.
    s.stopping = true;
    const char byte = 0;
    if (write(s.wake[1], &byte, 1) < 0) {
        // The accept loop also wakes within its poll's bound.
    }
    // Joined before the connections are touched: from here on no client is added and Reap no
    // longer runs.
    s.acceptThread.join();
    {
        // Shutting a socket down wakes its thread from poll, recv and send alike.
        std::lock_guard lock(s.connectionsMutex);
        for (const auto& c : s.connections) {
            if (c->fd >= 0) {
                shutdown(c->fd, SHUT_RDWR);
            }
        }
    }
    // Joined without the lock, as each thread needs it in Serve to close its socket.
    for (const auto& c : s.connections) {
        c->thread.join();
    }
    s.connections.clear();
    close(s.listenFd);
    close(s.wake[0]);
    close(s.wake[1]);
    s.listenFd = s.wake[0] = s.wake[1] = -1;
    s.started = false;
}

void ModbusServer::Impl::Reap() {
    // Walks the list without the lock because it runs on the accept thread, the one that changes
    // the list while the server runs. The lock is taken just for the erase.
    for (auto it = connections.begin(); it != connections.end();) {
        if ((*it)->finished) {
            (*it)->thread.join();
            std::lock_guard lock(connectionsMutex);
            it = connections.erase(it);
        } else {
            ++it;
        }
    }
}

void ModbusServer::Impl::Accept() {
    while (!stopping) {
        // The pipe's read end lets Stop break the wait at once. Its byte is not read: by then
        // stopping is set and the loop ends.
        pollfd p[2] = {{listenFd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        // Bounded, so that finished connections are joined even while no one connects.
        if (poll(p, 2, 500) <= 0 || p[1].revents != 0) {
            Reap();
            continue;
        }
        sockaddr_storage peer{};
        socklen_t peerLen = sizeof peer;
        const int fd =
            accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors, or the client gave up already: try again shortly.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        ++counters.accepted;
        const Address a = PeerAddress(peer);
        // An empty allow list admits everyone. A refused client is closed before it gets a thread
        // or counts towards the limit.
        if (!allow.empty() && std::none_of(allow.begin(), allow.end(),
                                           [&a](const AllowRule& r) { return Matches(r, a); })) {
            ++counters.denied;
            close(fd);
            continue;
        }
        // Finished connections stay in the list until they are reaped, so this comes first;
        // otherwise clients already gone would take up places under maxClients.
        Reap();
        if (connections.size() >= static_cast<size_t>(std::max(0, config.modbus.maxClients))) {
            ++counters.overLimit;
            close(fd);
            continue;
        }
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // Answers are at most 260 bytes: a fixed send buffer holds hundreds of them and
        // keeps what the kernel holds for a client that does not read them small.
        const int sendBuffer = kSendBufferBytes;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        // An answer the client does not take in time ends its connection rather than
        // holding its thread in send for ever.
        const timeval sendBound{FrameBoundMs() / 1000, (FrameBoundMs() % 1000) * 1000};
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendBound, sizeof sendBound);
        auto c = std::make_unique<Connection>();
        c->fd = fd;
        Connection& ref = *c;
        // Counted before the thread starts, because Serve takes the count down again when it ends.
        ++counters.connected;
        {
            std::lock_guard lock(connectionsMutex);
            connections.push_back(std::move(c));
        }
        try {
            ref.thread = std::thread([this, &ref] { Serve(ref); });
        } catch (const std::system_error&) {
            // No thread to be had: the client is turned away as one over the limit.
            std::lock_guard lock(connectionsMutex);
            close(fd);
            connections.pop_back();
            --counters.connected;
            ++counters.overLimit;
        }
    }
}

// Runs one client until it closes, times out, breaks the framing, fails to take an answer or the
// server stops. Requests are handled strictly one after another, so a write waiting for its result
// delays that client's next request but not other clients.
void ModbusServer::Impl::Serve(Connection& c) {
    modbus_t* ctx = modbus_new_tcp(nullptr, 0);
    if (ctx != nullptr) {
        modbus_set_socket(ctx, c.fd);
    }
    uint8_t req[kMbapBytes + kMaxPdu];
    while (ctx != nullptr && !stopping) {
        // The first byte may take the whole idle timeout. Once it is in, the rest of the frame has
        // the shorter FrameBoundMs, header and PDU together.
        ReadOutcome r = ReadExact(c.fd, req, 1, SteadyMs() + IdleMs());
        if (r == ReadOutcome::kTimeout) {
            ++counters.idleClosed;
            break;
        }
        const int64_t frameDeadline = SteadyMs() + FrameBoundMs();
        if (r == ReadOutcome::kDone) {
            r = ReadExact(c.fd, req + 1, kMbapBytes - 1, frameDeadline);
        }
        if (r != ReadOutcome::kDone) {
            counters.idleClosed += r == ReadOutcome::kTimeout ? 1 : 0;
            break;
        }
        // The header is checked before anything is read after it: a length beyond any
        // frame is never waited for, and garbage never reaches the library.
        const int length = Word(req + 4);
        // The protocol id must be 0, and a length below 2 would leave no function code after the
        // unit id. The connection is closed because the start of the next frame can no longer be
        // told.
        if (Word(req + 2) != 0 || length < 2 || length > kMaxLength) {
            ++counters.badFrames;
            break;
        }
        // The length counts the unit id, which came in with the header: a read request says 6 and
        // has 5 more bytes to come.
        const int pduBytes = length - 1;
        r = ReadExact(c.fd, req + kMbapBytes, static_cast<size_t>(pduBytes), frameDeadline);
        if (r != ReadOutcome::kDone) {
            counters.idleClosed += r == ReadOutcome::kTimeout ? 1 : 0;
            break;
        }
        const int expected = ExpectedPdu(req + kMbapBytes, pduBytes);
        // Handle reads fields at fixed offsets, so a request of a known function must have its
        // exact length before it gets there.
        if (expected != 0 && expected != pduBytes) {
            ++counters.badFrames;
            break;
        }

        modbus_mapping_t map{};
        // Fresh and zeroed for each request. The mapping points into these arrays, so they must
        // live until modbus_reply has run.
        uint16_t regs[kMaxReadRegisters] = {};
        uint8_t bits[1] = {};
        const uint8_t exception = Handle(req, &map, regs, bits);
        const int reqLength = kMbapBytes + pduBytes;
        int sent = 0;
        if (exception != 0) {
            ++counters.exceptions[exception];
            sent = modbus_reply_exception(ctx, req, exception);
        } else {
            sent = modbus_reply(ctx, req, reqLength, &map);
        }
        if (sent < 0) {
            break;
        }
    }
    if (ctx != nullptr) {
        modbus_set_socket(ctx, -1);
        modbus_free(ctx);
    }
    {
        // Closing and clearing fd are one step under the lock, so Stop sees either an open socket
        // or -1.
        std::lock_guard lock(connectionsMutex);
        close(c.fd);
        c.fd = -1;
    }
    --counters.connected;
    // Set last, as it tells Reap that this thread is done and can be joined without a real wait.
    c.finished = true;
}

// Checks the unit first, then read-only mode, then the function's own fields, and the first check
// that fails decides the exception. On 0 the mapping covers exactly the addresses asked for, which
// modbus_reply needs to build its answer.
uint8_t ModbusServer::Impl::Handle(const uint8_t* req, modbus_mapping_t* map, uint16_t* regs,
                                   uint8_t* bits) {
    const int unit = req[6];
    const uint8_t* pdu = req + kMbapBytes;
    const uint8_t function = pdu[0];
    ++counters.byFunction[function];
    const bool gateway = IsGatewayUnit(unit);
    if (!gateway && !FeederServed(unit)) {
        return kPathUnavailable;
    }
    const Layout& layout = gateway ? gatewayLayout : feederLayout;
    const int address = Word(pdu + 1);
    // The second field of the request: a number of registers for the reads and the multiple
    // writes, the value itself for a single write.
    const int count = Word(pdu + 3);
    const bool isWrite = function == MODBUS_FC_WRITE_SINGLE_COIL ||
                         function == MODBUS_FC_WRITE_SINGLE_REGISTER ||
                         function == MODBUS_FC_WRITE_MULTIPLE_COILS ||
                         function == MODBUS_FC_WRITE_MULTIPLE_REGISTERS;
    if (isWrite && config.readOnly) {
        return kIllegalFunction;
    }

    switch (function) {
        case MODBUS_FC_READ_HOLDING_REGISTERS:
        case MODBUS_FC_READ_INPUT_REGISTERS: {
            const Table table = function == MODBUS_FC_READ_INPUT_REGISTERS
                                    ? Table::kInputRegisters
                                    : Table::kHoldingRegisters;
            const uint8_t e = Read(unit, table, address, count, regs);
            if (e != 0) {
                return e;
            }
            if (table == Table::kInputRegisters) {
                map->start_input_registers = address;
                map->nb_input_registers = count;
                map->tab_input_registers = regs;
            } else {
                map->start_registers = address;
                map->nb_registers = count;
                map->tab_registers = regs;
            }
            ++counters.reads;
            return 0;
        }
        case MODBUS_FC_WRITE_SINGLE_REGISTER:
            // Every setting takes two registers: one alone would be half a value.
            return kIllegalValue;
        case MODBUS_FC_WRITE_MULTIPLE_REGISTERS: {
            // Each setting starts at an even address and fills two registers. A valid request has,
            // for example, address 4, count 2 and 4 bytes.
            const int bytes = pdu[5];
            if (count < 1 || count > kMaxWriteRegisters || bytes != count * 2 || address % 2 != 0 ||
                count % 2 != 0) {
                return kIllegalValue;
            }
            const auto& holding = layout.holding;
            for (int a = address; a < address + count; ++a) {
                if (static_cast<size_t>(a) >= holding.size() || holding[a] == nullptr) {
                    return kIllegalAddress;
                }
            }
            // One setting a request, so that a write is done whole or not at all.
            if (count > 2) {
                return kIllegalValue;
            }
            const MapRow& row = *holding[address];
            // count is 2 and bytes is 4 by now, so ExpectedPdu has made sure that these 4 data
            // bytes were received.
            const uint16_t words[2] = {Word(pdu + 6), Word(pdu + 8)};
            double value = 0;
            if (row.op->dataType == ZOR_TYPE_FLOAT) {
                const float f = GetFloat32(words, config.modbus.wordOrder);
                if (!std::isfinite(f)) {
                    return kIllegalValue;
                }
                value = f;
            } else {
                const uint32_t u = GetUint32(words, config.modbus.wordOrder);
                // A whole number travels in two registers, but values above 65535 are refused here
                // rather than cut down: 70000 gets an illegal value, not 4464.
                if (u > 65535) {
                    return kIllegalValue;
                }
                value = u;
            }
            const uint8_t e = Write(unit, row, value);
            if (e != 0) {
                return e;
            }
            // modbus_reply stores the request's words in the mapping before it confirms the write,
            // so it needs somewhere to put them. regs is just that; nothing reads it afterwards.
            map->start_registers = address;
            map->nb_registers = count;
            map->tab_registers = regs;
            ++counters.writes;
            return 0;
        }
        case MODBUS_FC_WRITE_SINGLE_COIL: {
            const auto& coils = layout.coils;
            if (static_cast<size_t>(address) >= coils.size() || coils[address] == nullptr) {
                return kIllegalAddress;
            }
            // Only ON does something: the reset has no opposite to set.
            if (count != 0xFF00) {
                return kIllegalValue;
            }
            // The value is 0 because a coil carries none: the row's operation says what is to be
            // done.
            const uint8_t e = Write(unit, *coils[address], 0);
            if (e != 0) {
                return e;
            }
            map->start_bits = address;
            map->nb_bits = 1;
            map->tab_bits = bits;
            ++counters.writes;
            return 0;
        }
        default:
            return kIllegalFunction;
    }
}

// Goes over the range twice: first to see that every address is mapped, then to fetch the values.
// One value that is not good fails the whole request, so a client never gets a mix of good values
// and fillers.
uint8_t ModbusServer::Impl::Read(int unit, Table table, int address, int count, uint16_t* regs) {
    if (count < 1 || count > kMaxReadRegisters) {
        return kIllegalValue;
    }
    const Layout& layout = IsGatewayUnit(unit) ? gatewayLayout : feederLayout;
    const auto& at = layout.Of(table);
    bool values = false;
    for (int a = address; a < address + count; ++a) {
        if (static_cast<size_t>(a) >= at.size() || at[a] == nullptr) {
            return kIllegalAddress;
        }
        values = values || at[a]->op != nullptr;
    }
    const LineState line = cache.Line();
    // Status rows have no operation and can still be read while the port is down, which is when
    // they matter. One value row in the range is enough to refuse the request.
    if (values && !line.portUp) {
        return kPathUnavailable;
    }
    const int64_t now = NowUs();
    const MapRow* last = nullptr;
    for (int a = address; a < address + count; ++a) {
        const MapRow& row = *at[a];
        // A row of two registers comes up twice in this loop. Fetching it once makes both its
        // words come from the same value.
        if (&row == last) {
            continue;
        }
        last = &row;
        uint16_t words[2] = {};
        if (row.op != nullptr) {
            // A setting is read as its read-back, the value the controller reports now.
            const zor::Operation* read = zor::IsRead(*row.op) ? row.op : zor::ReadBackOf(*row.op);
            const int index = read != nullptr ? cache.Find(unit, *read) : -1;
            if (index < 0) {
                return kTargetFailed;
            }
            const TagState t = cache.Tag(static_cast<size_t>(index));
            if (cache.QualityOf(t, now) != Quality::kGood) {
                return kTargetFailed;
            }
            if (row.op->dataType == ZOR_TYPE_FLOAT) {
                PutFloat32(static_cast<float>(t.value), config.modbus.wordOrder, words);
            } else {
                // The clamp comes before the cast because converting a negative or too large
                // double to uint32_t is undefined: -3 is read as 0.
                PutUint32(static_cast<uint32_t>(std::clamp(t.value, 0.0, 4294967295.0)),
                          config.modbus.wordOrder, words);
            }
        } else {
            StatusValue(row, unit, line, words);
        }
        for (int i = 0; i < row.count; ++i) {
            const int a2 = row.address + i;
            // A range may start or end inside a row. For a row at 4 and 5, a read of register 5
            // alone copies just its second word, into regs[0].
            if (a2 >= address && a2 < address + count) {
                regs[a2 - address] = words[i];
            }
        }
    }
    return 0;
}

// Fills out[0] for fields of one register and both words for the others. out comes in zeroed from
// Read, so what is not set here reads as 0.
void ModbusServer::Impl::StatusValue(const MapRow& row, int unit, const LineState& line,
                                     uint16_t out[2]) const {
    const WordOrder order = config.modbus.wordOrder;
    const bool gateway = IsGatewayUnit(unit);
    const int64_t now = NowUs();
    // Keeps the low 32 bits, so a counter starts again from 0 after 4294967295.
    const auto u32 = [&](uint64_t v) { PutUint32(static_cast<uint32_t>(v), order, out); };
    switch (row.status) {
        case StatusField::kPortUp:
            out[0] = line.portUp ? 1 : 0;
            return;
        case StatusField::kP95Ms:
            PutFloat32(static_cast<float>(line.p95Ms), order, out);
            return;
        case StatusField::kReconnects:
            u32(line.reconnects);
            return;
        case StatusField::kSweeps:
            u32(line.sweeps);
            return;
        case StatusField::kTagsNotGood:
        case StatusField::kGood:
        case StatusField::kFailed: {
            // For the gateway's unit these two are the line's own counts. For a feeder they are
            // summed over its tags, and tags not good are counted from the tags in both cases.
            if (gateway && row.status != StatusField::kTagsNotGood) {
                u32(row.status == StatusField::kGood ? line.counts.ok : line.counts.Failed());
                return;
            }
            uint64_t notGood = 0, good = 0, failed = 0;
            for (const TagState& t : cache.Tags()) {
                if (gateway || t.feeder == unit) {
                    notGood += cache.QualityOf(t, now) != Quality::kGood ? 1 : 0;
                    good += t.good;
                    failed += t.failed;
                }
            }
            if (row.status == StatusField::kTagsNotGood) {
                // This field has one register, so the count stops at 65535 instead of wrapping
                // round to a small number.
                out[0] = static_cast<uint16_t>(std::min<uint64_t>(notGood, 65535));
            } else {
                u32(row.status == StatusField::kGood ? good : failed);
            }
            return;
        }
        case StatusField::kTagQuality:
        case StatusField::kTagFailure:
        case StatusField::kTagAgeMs: {
            const int index = cache.Find(unit, *row.about);
            // The tag is not polled for this unit: the quality says so, the failure reads 0 and
            // the age is the mark for no value.
            if (index < 0) {
                out[0] = row.status == StatusField::kTagQuality ? kNotPolled : 0;
                if (row.status == StatusField::kTagAgeMs) {
                    u32(0xFFFFFFFFu);
                }
                return;
            }
            const TagState t = cache.Tag(static_cast<size_t>(index));
            if (row.status == StatusField::kTagQuality) {
                out[0] = static_cast<uint16_t>(cache.QualityOf(t, now));
            } else if (row.status == StatusField::kTagFailure) {
                out[0] = static_cast<uint16_t>(zorhealth::FailureNumber(t.lastFailure));
            } else {
                // If the clock was set back since the value came, the difference is negative and
                // the age reads 0.
                const int64_t ageMs = std::max<int64_t>(0, (now - t.valueTimeUs) / 1000);
                // 0xFFFFFFFF means no value yet, so a real age stops one below it.
                u32(t.hasValue ? std::min<int64_t>(ageMs, 0xFFFFFFFE) : 0xFFFFFFFFu);
            }
            return;
        }
        case StatusField::kNone:
            return;
    }
}

// Hands one write to the sink and blocks the client's thread until the result comes, writeBoundMs
// has passed or the server stops. Returns 0 once the write has succeeded, else the exception for
// the client.
uint8_t ModbusServer::Impl::Write(int unit, const MapRow& row, double value) {
    if (!cache.Line().portUp) {
        return kPathUnavailable;
    }
    if (!writes) {
        return kIllegalFunction;
    }
    // Shared with the callback, so it stays alive for a result that comes after this method has
    // returned.
    auto pending = std::make_shared<PendingWrite>();
    WriteRequest request;
    request.feeder = unit;
    request.op = row.op;
    request.value = value;
    const Submitted submitted = writes(request, [pending](const WriteResult& result) {
        std::lock_guard lock(pending->mutex);
        pending->result = result;
        pending->finished = true;
        pending->done.notify_all();
    });
    if (submitted == Submitted::kQueueFull) {
        return kBusy;
    }
    if (submitted == Submitted::kReadOnly) {
        return kIllegalFunction;
    }
    // Waited for in slices, so that stopping the server is not held up by a write.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(writeBoundMs);
    // Locked only after the sink has returned: a sink that ran the callback at once would
    // otherwise wait for a lock its own thread holds.
    std::unique_lock lock(pending->mutex);
    while (!pending->finished && !stopping) {
        // With a bound of 250 ms the waits end at 100, 200 and 250 ms, and stopping is looked at
        // after each.
        const auto slice =
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
        pending->done.wait_until(lock, slice);
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
    }
    // finished is looked at once more after the loop, so a result that came in right at the
    // deadline still counts. Without one the client is told that the target failed, but the write
    // is not withdrawn and may still be done.
    if (!pending->finished) {
        return kTargetFailed;
    }
    const WriteResult& r = pending->result;
    if (r.portDown) {
        return kPathUnavailable;
    }
    if (r.notSent) {
        return kIllegalValue;
    }
    switch (r.result) {
        case 0:
            return 0;
        case 1:
            return kServerFailure;
        default:
            return kTargetFailed;
    }
}

// Checks a listen setting with the parser Start uses, without opening a socket, so the two agree
// on what is well formed.
bool ValidListen(std::string_view text, std::string* error) {
    Address a;
    int port = 0;
    return ParseListen(text, &a, &port, error);
}

bool ValidAllow(std::string_view entry, std::string* error) {
    AllowRule rule;
    return ParseAllowRule(entry, &rule, error);
}

std::string ListenWarning(const GatewayConfig& config) {
    Address a;
    int port = 0;
    std::string error;
    if (!config.modbus.enabled || config.readOnly || !config.modbus.allow.empty() ||
        !ParseListen(config.modbus.listen, &a, &port, &error) || IsLoopback(a)) {
        return "";
    }
    return "listening on " + config.modbus.listen +
           ", beyond loopback, with writes allowed and no --allow: any client that reaches "
           "it can change the feeders' settings";
}

}  // namespace zorgateway
