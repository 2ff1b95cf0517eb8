// Arbitrary bytes as a host library log into `zorlw trace`'s decoder, and its lines.
//
// Properties: no call has more than five attempts, calls and attempts are numbered in
// order, and every line printed is one line of printable ASCII.
#include <cstdint>
#include <string>

#include "fuzz/host_stub.h"
#include "linetap/report.h"
#include "linetap/trace_log.h"

namespace {

using zorfuzz::Check;
using zorfuzz::PrintableLine;

class CheckedSink final : public linetap::Sink {
  public:
    void OnExchange(const linetap::Exchange& x) override {
        Check(x.attempt >= 0 && x.attempt <= 5);
        Check(x.number == ++exchanges_);
        Check(x.call >= lastCall_);
        lastCall_ = x.call;
        Check(PrintableLine(linetap::ExchangeLine(x)));
        Check(PrintableLine(linetap::ExchangeJson(x)));
    }

  private:
    uint64_t exchanges_ = 0;
    uint64_t lastCall_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    CheckedSink sink;
    linetap::TraceDecoder decoder(sink);
    std::string line;
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] == '\n') {
            decoder.Feed(line);
            line.clear();
        } else {
            line.push_back(static_cast<char>(bytes[i]));
        }
    }
    decoder.Feed(line);
    decoder.Finish();
    Check(decoder.Skipped() <= decoder.Lines());
    return 0;
}
