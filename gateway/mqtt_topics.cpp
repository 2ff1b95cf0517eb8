/*
 * Builds the MQTT topic names under one base, the cleaned prefix and line, and reads set topics
 * back into a feeder and an operation. Tag, Set and Result each extend the topic before them, so
 * ParseSet must change along with Set and Feeder.
 */
#include "gateway/mqtt_topics.h"

namespace zorgateway {

// Works byte by byte: a slash or wildcard becomes an underscore, so the text stays one topic
// level, and empty text gives "_".
std::string TopicSafe(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '_' || c == '-';
        out += safe ? c : '_';
    }
    return out.empty() ? "_" : out;
}

// base_ reads line_, so line_ must be declared before it in the class.
Topics::Topics(std::string_view prefix, std::string_view line)
    : line_(TopicSafe(line)), base_(TopicSafe(prefix) + "/" + line_) {}

std::string Topics::Status() const {
    return base_ + "/status";
}

std::string Topics::Health() const {
    return base_ + "/health";
}

std::string Topics::Feeder(int feeder) const {
    return base_ + "/feeder" + std::to_string(feeder);
}

std::string Topics::Tag(int feeder, const zor::Operation& op) const {
    return Feeder(feeder) + "/" + op.name;
}

std::string Topics::Set(int feeder, const zor::Operation& op) const {
    return Tag(feeder, op) + "/set";
}

std::string Topics::Result(std::string_view setTopic) {
    return std::string(setTopic) + "/result";
}

std::string Topics::SetFilter() const {
    return base_ + "/+/+/set";
}

bool Topics::ParseSet(std::string_view topic, SetTarget* target) const {
    const std::string head = base_ + "/feeder";
    constexpr std::string_view kTail = "/set";
    // The length check keeps head and tail from overlapping.
    if (topic.size() < head.size() + kTail.size() || topic.substr(0, head.size()) != head ||
        topic.substr(topic.size() - kTail.size()) != kTail) {
        return false;
    }
    std::string_view rest = topic.substr(head.size(), topic.size() - head.size() - kTail.size());
    const size_t slash = rest.find('/');
    // The feeder is one digit: "2/speed" passes, "12/speed" has its slash at 2 and fails. Empty
    // rest finds no slash, so rest[0] is not read.
    if (slash != 1 || rest[0] < '1' || rest[0] >= '1' + zor::kFeederCount ||
        rest.find('/', slash + 1) != std::string_view::npos) {
        return false;
    }
    *target = SetTarget{};
    target->feeder = rest[0] - '0';
    target->name = std::string(rest.substr(slash + 1));
    target->op = zor::FindOperationByName(target->name, false);
    if (target->op == nullptr) {
        target->reason = zor::FindOperationByName(target->name, true) != nullptr
                             ? "read-only tag: " + target->name
                             : "unknown tag: " + target->name;
    }
    // True even for an unknown or read-only tag; op is then null and reason says why.
    return true;
}

}  // namespace zorgateway
