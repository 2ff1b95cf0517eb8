// Arbitrary bytes as a poll log into `zorlw report`'s reader and the report made of what
// it accepted.
//
// Properties: the reader stops at a line it names, every reading it hands on has its
// fields within their checked ranges, and the report is whole.
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz/host_stub.h"
#include "health/html_report.h"
#include "health/poll_log.h"
#include "health/report_data.h"

namespace {

using zorfuzz::Check;

class CheckedSink final : public zorhealth::PollLogSink {
  public:
    void OnLine(const zorhealth::LineSettings& line) override {
        Check(line.timeoutMs >= 0 && line.timeoutMs <= 600000);
        data.SetLine(line);
    }
    void OnReading(const zorhealth::Reading& r) override {
        Check(r.rttMs >= 0 && r.rttMs <= 86400000);
        Check(r.attempts >= 0 && r.attempts <= 5);
        Check(r.result >= 0 && r.result <= 2);
        Check(r.tag.size() == 3);
        Check(!r.hasValue || std::isfinite(r.value));
        data.Add(r);
    }
    zorhealth::ReportData data;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(bytes), size));
    CheckedSink sink;
    zorhealth::PollLogError error;
    const bool whole = zorhealth::ReadPollLog(in, sink, &error);
    Check(whole == (error.line == 0));
    Check(whole || !error.what.empty());
    const std::string html = zorhealth::RenderHtmlReport(sink.data, error);
    Check(html.size() > 7 && html.compare(html.size() - 8, 8, "</html>\n") == 0);
    return 0;
}
