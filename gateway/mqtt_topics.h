// The gateway's MQTT topic tree, one place for every topic it publishes and listens on:
//   <prefix>/<line>/status                          online / offline
//   <prefix>/<line>/health                          the line's health
//   <prefix>/<line>/feeder<N>                       the feeder's snapshot
//   <prefix>/<line>/feeder<N>/<name>                one tag (a setting: its read-back)
//   <prefix>/<line>/feeder<N>/<name>/set            a write; the reset is reset_total/set
//   <prefix>/<line>/feeder<N>/<name>/set/result     its result, when the request named none
// Names are the operations table's machine names, so that a setting and its read-back
// share one topic.
#ifndef ZOR_GATEWAY_MQTT_TOPICS_H
#define ZOR_GATEWAY_MQTT_TOPICS_H

#include <string>
#include <string_view>

#include "tags/address.h"

namespace zorgateway {

// The text as one topic segment: every byte outside [A-Za-z0-9_-] becomes '_' (so no
// '/', '+', '#' and no leading '$' survive); empty becomes "_".
std::string TopicSafe(std::string_view text);

// What a set topic names: the feeder and the operation written (01-07). `unknown` holds
// the name when it names no writable operation.
struct SetTarget {
    int feeder = 0;
    const zor::Operation* op = nullptr;  // null: not a write (see reason)
    std::string name;
    std::string reason;  // why op is null: "unknown tag", "read-only tag", ...
};

class Topics {
  public:
    // prefix and line are made topic-safe here.
    Topics(std::string_view prefix, std::string_view line);

    const std::string& Base() const { return base_; }  // "<prefix>/<line>"
    const std::string& Line() const { return line_; }
    std::string Status() const;
    std::string Health() const;
    std::string Feeder(int feeder) const;
    // The tag's topic; op is the read (51-59, 81-86) or the setting written (01-07).
    std::string Tag(int feeder, const zor::Operation& op) const;
    std::string Set(int feeder, const zor::Operation& op) const;
    static std::string Result(std::string_view setTopic);  // "<set topic>/result"
    // The one subscription that takes every set topic of the line.
    std::string SetFilter() const;
    // Reads a set topic of this line; false when it is none (another line's, or not
    // "<base>/feeder<N>/<name>/set").
    bool ParseSet(std::string_view topic, SetTarget* target) const;

  private:
    std::string line_;
    std::string base_;
};

}  // namespace zorgateway

#endif
