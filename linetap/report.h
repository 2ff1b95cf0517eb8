// The words of the tap and the trace decoder: one line per exchange and per anomaly, as
// text for a terminal or as one JSON object, and the summary at the end. Every line
// byte in them is escaped for its medium.
#ifndef ZOR_LINETAP_REPORT_H
#define ZOR_LINETAP_REPORT_H

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "health/line_health.h"
#include "linetap/records.h"
#include "media/json_writer.h"

namespace linetap {

// "2026-12-18T17:40:01.123Z".
std::string UtcText(Micros t);

std::string ExchangeLine(const Exchange& x);
std::string ExchangeJson(const Exchange& x);
// What went wrong, in a sentence (without the time and the name).
std::string AnomalyText(const Anomaly& a);
std::string AnomalyLine(const Anomaly& a);
std::string AnomalyJson(const Anomaly& a);

// Counts and response times over a run.
class Summary {
  public:
    void Add(const Exchange& x);
    void Add(const Anomaly& a);
    uint64_t Exchanges() const { return exchanges_; }
    uint64_t Answered() const { return answered_; }
    uint64_t Anomalies(AnomalyKind kind) const { return anomalies_[static_cast<size_t>(kind)]; }
    // Response time at quantile q (0 to 1) of the answered exchanges, ms; 0 when none.
    double ResponseMs(double q) const;
    // Several lines of text; `extra` is added as it is (e.g. "skipped lines: 3").
    std::string Text(const std::string& extra = "") const;
    // One JSON object; `extra`, when given, writes further members into it.
    std::string Json(const std::function<void(zorhealth::JsonWriter&)>& extra = {}) const;

  private:
    uint64_t exchanges_ = 0;
    uint64_t answered_ = 0;
    std::array<uint64_t, kAnomalyKinds> anomalies_{};
    zorhealth::TimeSamples responses_;  // bounded, whatever the length of the run
};

}  // namespace linetap

#endif
