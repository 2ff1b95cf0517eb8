#include "programs/zorlw/loopback_check.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

#include "protocol/frames.h"

namespace zorlw {

namespace {

// Patterns go out in blocks of this many bytes, each read back before the next: a block
// fits every input queue on the way, whatever the speed.
constexpr size_t kBlock = 64;
// Run lengths: long enough for a UART or an adapter that loses sync on a run to show it.
constexpr size_t kRun = 256;
// Single bytes sent first: when none of them comes back the check stops there.
constexpr int kProbes = 3;

uint8_t Mask(const LineParams& line) {
    const unsigned bits = std::clamp<unsigned>(line.dataBits & 0xFFu, 5, 8);
    return static_cast<uint8_t>((1u << bits) - 1);
}

std::string Hex(unsigned v) {
    char text[4];
    std::snprintf(text, sizeof text, "%02X", v & 0xFFu);
    return text;
}

// A frame as the protocol carries it: STX, the text, its checksum, ETX.
std::string Frame(const std::string& text) {
    std::string f(1, static_cast<char>(zor::kStx));
    f += text;
    f += static_cast<char>(zor::Checksum(reinterpret_cast<const uint8_t*>(f.data()),
                                         static_cast<uint16_t>(text.size())));
    f += static_cast<char>(zor::kEtx);
    return f;
}

// A read request, a Float write, an Unsigned16 write, a reply with a value, an
// acknowledgement and a refusal.
std::string ProtocolFrames() {
    std::string f = Frame("151") + Frame("10100150.000") + Frame("10600010") + Frame("12.500") +
                    Frame(std::string(1, static_cast<char>(zor::kAck))) +
                    Frame(std::string(1, static_cast<char>(zor::kWrongRequest)));
    return f;
}

struct Pattern {
    std::string name;
    std::string bytes;
};

std::vector<Pattern> Patterns(const LineParams& line) {
    const uint8_t mask = Mask(line);
    std::vector<Pattern> p;
    std::string values;
    for (unsigned v = 0; v <= mask; ++v) {
        values += static_cast<char>(v);
    }
    p.push_back({"every value 00-" + Hex(mask), values});
    p.push_back({"run of 00", std::string(kRun, '\0')});
    p.push_back({"run of " + Hex(mask), std::string(kRun, static_cast<char>(mask))});
    std::string alternating;
    for (size_t i = 0; i < kRun; ++i) {
        alternating += static_cast<char>((i % 2 == 0 ? 0x55 : 0xAA) & mask);
    }
    p.push_back({"alternating " + Hex(0x55 & mask) + " " + Hex(0xAA & mask), alternating});
    std::string frames = ProtocolFrames();
    for (char& c : frames) {
        c = static_cast<char>(c & mask);
    }
    p.push_back({"protocol frames", frames + frames + frames + frames});
    return p;
}

std::string RequestFrame(const LineParams& line) {
    std::string f = Frame("151");
    for (char& c : f) {
        c = static_cast<char>(c & Mask(line));
    }
    return f;
}

// The read timeout for an echo of `bytes` bytes, in the serial layer's 10 ms units.
int32_t Units(const LoopbackSettings& s, size_t bytes) {
    const uint32_t ms = zor::LineTimeMs(s.line, static_cast<uint32_t>(bytes)) + s.waitMs;
    return static_cast<int32_t>((ms + 9) / 10);
}

class Exchanger {
  public:
    Exchanger(const zor::SerialPlatform& platform, zor::PortHandle port, const LineParams& line)
        : platform_(platform), port_(port), mask_(Mask(line)) {}

    // Sends `bytes` and reads back as many within the read timeout set: what came back.
    std::string Exchange(const std::string& bytes) {
        uint32_t written = 0;
        zor::PortWrite(platform_, port_, bytes.data(), static_cast<uint32_t>(bytes.size()),
                       &written);
        std::string back(bytes.size(), '\0');
        uint32_t got = 0;
        // One read: it returns when every byte is back or the total timeout has passed.
        if (!platform_.Read(port_, back.data(), static_cast<uint32_t>(back.size()), &got)) {
            got = 0;
        }
        back.resize(got);
        // Bytes beyond those sent that are already waiting came from somewhere else.
        uint32_t waiting = 0;
        if (got == bytes.size() && platform_.ClearError(port_, &waiting) && waiting > 0) {
            std::string more(std::min<uint32_t>(waiting, 4096), '\0');
            uint32_t extra = 0;
            if (platform_.Read(port_, more.data(), static_cast<uint32_t>(more.size()), &extra)) {
                back.append(more.data(), extra);
            }
        }
        // A data bit above the line's is no part of the byte.
        for (char& c : back) {
            c = static_cast<char>(c & mask_);
        }
        return back;
    }

    void Timeout(int32_t units) {
        if (units != units_) {
            zor::PortSetReadTimeout(platform_, port_, units);
            units_ = units;
        }
    }

  private:
    const zor::SerialPlatform& platform_;
    zor::PortHandle port_;
    uint8_t mask_;
    int32_t units_ = -1;
};

void Count(PatternResult& r, const std::string& sent, const std::string& back) {
    r.sent += sent.size();
    r.received += back.size();
    const EchoDifference d = CompareEcho(sent, back);
    r.difference.lost += d.lost;
    r.difference.changed += d.changed;
    r.difference.extra += d.extra;
}

double Ms(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace

EchoDifference CompareEcho(const std::string& sent, const std::string& received) {
    // Edit distance with substitutions, deletions (lost) and insertions (extra): the
    // blocks are short, so the full table is cheap.
    const size_t n = sent.size(), m = received.size();
    std::vector<uint32_t> cost((n + 1) * (m + 1));
    auto at = [m](size_t i, size_t j) { return i * (m + 1) + j; };
    for (size_t i = 0; i <= n; ++i) {
        for (size_t j = 0; j <= m; ++j) {
            if (i == 0 || j == 0) {
                cost[at(i, j)] = static_cast<uint32_t>(i + j);
                continue;
            }
            const uint32_t same = sent[i - 1] == received[j - 1] ? 0 : 1;
            cost[at(i, j)] = std::min(
                {cost[at(i - 1, j - 1)] + same, cost[at(i - 1, j)] + 1, cost[at(i, j - 1)] + 1});
        }
    }
    EchoDifference d;
    size_t i = n, j = m;
    while (i > 0 || j > 0) {
        if (i > 0 && j > 0 &&
            cost[at(i, j)] == cost[at(i - 1, j - 1)] + (sent[i - 1] == received[j - 1] ? 0u : 1u)) {
            d.changed += sent[i - 1] == received[j - 1] ? 0 : 1;
            --i;
            --j;
        } else if (i > 0 && cost[at(i, j)] == cost[at(i - 1, j)] + 1) {
            ++d.lost;
            --i;
        } else {
            ++d.extra;
            --j;
        }
    }
    return d;
}

double RoundTrips::Percentile(double p) const {
    if (ms.empty()) {
        return 0;
    }
    std::vector<double> sorted = ms;
    std::sort(sorted.begin(), sorted.end());
    const size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(ms.size())));
    return sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1];
}

PatternResult LoopbackResult::Total() const {
    PatternResult t;
    t.name = "all";
    for (const PatternResult& p : patterns) {
        t.sent += p.sent;
        t.received += p.received;
        t.difference.lost += p.difference.lost;
        t.difference.changed += p.difference.changed;
        t.difference.extra += p.difference.extra;
    }
    return t;
}

uint64_t LoopbackBoundMs(const LoopbackSettings& s) {
    // Each exchange: the write's line time, then one read of at most its timeout.
    auto exchange = [&s](size_t bytes) {
        return uint64_t{zor::LineTimeMs(s.line, static_cast<uint32_t>(bytes))} +
               10u * static_cast<uint64_t>(Units(s, bytes));
    };
    uint64_t total = 0;
    for (const Pattern& p : Patterns(s.line)) {
        for (size_t at = 0; at < p.bytes.size(); at += kBlock) {
            total += exchange(std::min(kBlock, p.bytes.size() - at));
        }
    }
    const uint64_t samples = static_cast<uint64_t>(std::max(s.samples, kProbes));
    total += samples * (exchange(1) + exchange(RequestFrame(s.line).size()));
    // The open and the drain before the patterns.
    return total + zor::kOpenReadTimeoutMs + zor::kDrainBoundMs;
}

bool RunLoopback(const zor::SerialPlatform& platform, const LoopbackSettings& s,
                 LoopbackResult* result, zor::PortResult* openResult) {
    *result = {};
    zor::PortHandle port = zor::kNoPort;
    *openResult = zor::PortOpen(platform, s.port.c_str(), s.line, s.lineFlags, &port);
    if (*openResult != zor::PortResult::kOk) {
        if (port != zor::kNoPort && port != zor::kInvalidPort) {
            zor::PortClose(platform, port);
        }
        return false;
    }
    if (s.opened) {
        s.opened();
    }
    Exchanger x(platform, port, s.line);
    zor::PortFlushInput(platform, port);
    const int samples = std::max(s.samples, kProbes);
    PatternResult byteTrips{"round trips of 1 byte", 0, 0, {}};
    x.Timeout(Units(s, 1));
    const std::string one(1, static_cast<char>(0x55 & Mask(s.line)));
    for (int i = 0; i < samples; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const std::string back = x.Exchange(one);
        const auto took = std::chrono::steady_clock::now() - start;
        Count(byteTrips, one, back);
        if (!back.empty() && back[0] == one[0]) {
            result->byte.ms.push_back(Ms(took));
        }
        if (i + 1 == kProbes && byteTrips.received == 0) {
            result->nothingBack = true;
            result->patterns.push_back(byteTrips);
            zor::PortClose(platform, port);
            return true;
        }
    }
    for (const Pattern& p : Patterns(s.line)) {
        PatternResult r{p.name, 0, 0, {}};
        for (size_t at = 0; at < p.bytes.size(); at += kBlock) {
            const std::string block = p.bytes.substr(at, kBlock);
            x.Timeout(Units(s, block.size()));
            Count(r, block, x.Exchange(block));
        }
        result->patterns.push_back(r);
    }
    const std::string request = RequestFrame(s.line);
    result->frameLength = request.size();
    PatternResult frameTrips{"round trips of a request frame", 0, 0, {}};
    x.Timeout(Units(s, request.size()));
    for (int i = 0; i < samples; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const std::string back = x.Exchange(request);
        const auto took = std::chrono::steady_clock::now() - start;
        Count(frameTrips, request, back);
        if (back == request) {
            result->frame.ms.push_back(Ms(took));
        }
    }
    result->patterns.push_back(byteTrips);
    result->patterns.push_back(frameTrips);
    zor::PortClose(platform, port);
    return true;
}

}  // namespace zorlw
