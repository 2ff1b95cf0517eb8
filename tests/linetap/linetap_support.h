// Helpers for the line tap's tests: a sink that keeps what it is given, and frames.
#ifndef ZOR_TESTS_LINETAP_SUPPORT_H
#define ZOR_TESTS_LINETAP_SUPPORT_H

#include <string>
#include <vector>

#include "linetap/records.h"

namespace tapt {

class RecordingSink final : public linetap::Sink {
  public:
    void OnChunk(const linetap::Chunk& c) override { chunks.push_back(c); }
    void OnExchange(const linetap::Exchange& x) override {
        exchanges.push_back(x);
        order.push_back("#" + std::to_string(x.number));
        stamps.push_back(x.requestEnd);
    }
    void OnAnomaly(const linetap::Anomaly& a) override {
        anomalies.push_back(a);
        order.push_back(linetap::AnomalyName(a.kind));
        stamps.push_back(a.time);
    }
    std::vector<std::string> AnomalyNames() const {
        std::vector<std::string> out;
        for (const auto& a : anomalies) {
            out.push_back(linetap::AnomalyName(a.kind));
        }
        return out;
    }

    std::vector<linetap::Chunk> chunks;
    std::vector<linetap::Exchange> exchanges;
    std::vector<linetap::Anomaly> anomalies;
    std::vector<std::string> order;
    std::vector<linetap::Micros> stamps;  // each line's time, in the order of order
};

// STX, text, the sum of text, ETX.
inline std::string Frame(const std::string& text) {
    unsigned sum = 0;
    for (unsigned char c : text) {
        sum += c;
    }
    return "\x02" + text + static_cast<char>(sum & 0xFF) + "\x03";
}

}  // namespace tapt

#endif
