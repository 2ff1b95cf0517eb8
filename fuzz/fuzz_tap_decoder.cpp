// Arbitrary traffic both ways into the line tap's decoder, and its report lines.
//
// Input: a sequence of events, each a control byte and then its bytes: bits 0-1 the kind
// (0 host to controller, 1 controller to host, 2 a tick, 3 a long run of the next byte),
// bits 2-7 how many bytes follow (or the run's length in KiB), and the milliseconds since
// the event before in the byte after the control byte.
//
// Properties: every byte fed is in exactly one packet, in order per direction; what a
// packet keeps is bounded (a frame, or a stray run's first 32 bytes); exchanges are
// numbered in order; every line printed is printable ASCII.
#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz/host_stub.h"
#include "linetap/decoder.h"
#include "linetap/report.h"

namespace {

using linetap::Direction;
using zorfuzz::Check;
using zorfuzz::PrintableLine;

class CheckedSink final : public linetap::Sink {
  public:
    void OnChunk(const linetap::Chunk& c) override {
        Check(c.bytes.size() <= std::max(linetap::kMaxReplyLength, linetap::kStrayKept));
        Check(c.Length() >= c.bytes.size());
        Check(c.Length() <= linetap::kStrayRunMax);
        seen[static_cast<int>(c.direction)] += c.Length();
    }
    void OnExchange(const linetap::Exchange& x) override {
        Check(x.number > lastExchange_);
        lastExchange_ = x.number;
        Check(PrintableLine(linetap::ExchangeLine(x)));
        Check(PrintableLine(linetap::ExchangeJson(x)));
    }
    void OnAnomaly(const linetap::Anomaly& a) override {
        Check(a.bytes.size() <= std::max(linetap::kMaxReplyLength, linetap::kStrayKept));
        Check(PrintableLine(linetap::AnomalyLine(a)));
        Check(PrintableLine(linetap::AnomalyJson(a)));
    }
    uint64_t seen[2] = {0, 0};

  private:
    uint64_t lastExchange_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    CheckedSink sink;
    linetap::DecoderOptions options;
    options.hostTimeoutMs = size > 0 ? bytes[0] * 4 : 0;
    linetap::LineDecoder decoder(sink, options);
    linetap::Micros t = 1766000000LL * 1000000;
    uint64_t fed[2] = {0, 0};
    size_t i = 1;
    while (i + 1 < size) {
        const uint8_t control = bytes[i];
        t += static_cast<linetap::Micros>(bytes[i + 1]) * 1000;
        i += 2;
        const unsigned kind = control & 3;
        const size_t n = control >> 2;
        if (kind == 2) {
            decoder.Tick(t);
            continue;
        }
        if (kind == 3) {
            // Long runs, past the decoder's 64 KiB bound, but not many of them.
            if (fed[1] > (66u << 10)) {
                continue;
            }
            const std::string run(n * 1024, i < size ? static_cast<char>(bytes[i]) : 'U');
            decoder.Feed(Direction::kToHost, run.data(), run.size(), t);
            fed[1] += run.size();
            continue;
        }
        const size_t take = n < size - i ? n : size - i;
        const Direction d = kind == 0 ? Direction::kToDevice : Direction::kToHost;
        decoder.Feed(d, reinterpret_cast<const char*>(bytes + i), take, t);
        fed[kind] += take;
        i += take;
    }
    decoder.Finish(t);
    Check(sink.seen[0] == fed[0] && sink.seen[1] == fed[1]);
    return 0;
}
