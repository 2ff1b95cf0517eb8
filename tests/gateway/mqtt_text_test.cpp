// The MQTT side's topics and payloads, without a broker.
#include <gtest/gtest.h>

#include <cstring>

#include "gateway/mqtt_payloads.h"
#include "gateway/mqtt_topics.h"
#include "media/time_stamp.h"

namespace zorgateway {
namespace {

// The code must be one the operation table holds, because the result of the lookup is dereferenced
// at once. The reference leads to the object the lookup found, so its address can be compared with
// the pointer in a parsed target.
const zor::Operation& Op(const char* code) {
    return *zor::FindOperation(code);
}

// TopicSafe works byte by byte and puts one underscore for each byte it does not allow, so the two
// UTF-8 bytes of the last case give two underscores. In MQTT a slash separates levels, plus and
// hash are wildcards, and a leading dollar sign marks reserved topics. An empty name becomes one
// underscore, so no level of a topic is ever empty.
TEST(MqttTopics, EverySegmentIsTopicSafe) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"line-1_A", "line-1_A"},
        {"line 1", "line_1"},
        {"$SYS", "_SYS"},
        {"a/b+c#", "a_b_c_"},
        {"", "_"},
        {"\xc3\xbc", "__"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TopicSafe(c.in), c.out) << c.in;
    }
    // The default line name, a host name with its domain.
    EXPECT_EQ(Topics("zorlw", "plant.example-ttyUSB0").Base(), "zorlw/plant_example-ttyUSB0");
    // A prefix or line that is not topic-safe cannot reach another line's topics.
    const Topics t("zor/lw", "#");
    EXPECT_EQ(t.Status(), "zor_lw/_/status");
}

TEST(MqttTopics, ASettingAndItsReadBackShareOneTopic) {
    const Topics t("zorlw", "line1");
    EXPECT_EQ(t.Tag(2, Op("81")), "zorlw/line1/feeder2/feed_rate_setpoint");
    // Code 01 writes what code 81 reads back. Both take the name of the reading, and the write
    // only adds "/set" to it, so a client can derive one topic from the other.
    EXPECT_EQ(t.Set(2, Op("01")), t.Tag(2, Op("81")) + "/set");
    EXPECT_EQ(t.Set(1, Op("07")), "zorlw/line1/feeder1/reset_total/set");
    // The result topic is made from the set topic alone, by adding "/result"; no Topics object is
    // needed.
    EXPECT_EQ(Topics::Result(t.Set(1, Op("01"))),
              "zorlw/line1/feeder1/feed_rate_setpoint/set/result");
}

TEST(MqttTopics, SetTopicsNameAWriteOrSayWhyNot) {
    const Topics t("zorlw", "line1");
    // Where ours is false, ParseSet must return false and the other columns are not looked at:
    // another line, a feeder outside 1 to 4, an extra level, or a topic that does not end in
    // "/set". The gateway's own result topics fall under this too, so an answer is not taken for a
    // new command. Where ours is true but code is null, the topic belongs to this line yet names
    // nothing that can be written, and the reason says why.
    const struct {
        const char* topic;
        bool ours;
        int feeder;
        const char* code;  // null: no write
        const char* reason;
    } cases[] = {
        {"zorlw/line1/feeder1/feed_rate_setpoint/set", true, 1, "01", ""},
        {"zorlw/line1/feeder4/learn_file_number/set", true, 4, "06", ""},
        {"zorlw/line1/feeder3/reset_total/set", true, 3, "07", ""},
        {"zorlw/line1/feeder1/present_feed_rate/set", true, 1, nullptr, "read-only tag"},
        {"zorlw/line1/feeder1/no_such_tag/set", true, 1, nullptr, "unknown tag"},
        {"zorlw/line2/feeder1/feed_rate_setpoint/set", false, 0, nullptr, ""},
        {"zorlw/line1/feeder5/feed_rate_setpoint/set", false, 0, nullptr, ""},
        {"zorlw/line1/feeder0/feed_rate_setpoint/set", false, 0, nullptr, ""},
        {"zorlw/line1/feeder12/feed_rate_setpoint/set", false, 0, nullptr, ""},
        {"zorlw/line1/feeder1/a/b/set", false, 0, nullptr, ""},
        {"zorlw/line1/feeder1/feed_rate_setpoint", false, 0, nullptr, ""},
        {"zorlw/line1/feeder1/feed_rate_setpoint/set/result", false, 0, nullptr, ""},
    };
    for (const auto& c : cases) {
        // A new target for each case, so that no operation or reason is left over from the case
        // before.
        SetTarget target;
        ASSERT_EQ(t.ParseSet(c.topic, &target), c.ours) << c.topic;
        if (!c.ours) {
            continue;
        }
        EXPECT_EQ(target.feeder, c.feeder) << c.topic;
        // Pointers are compared, not contents: the target must point at the table's own entry.
        EXPECT_EQ(target.op, c.code ? &Op(c.code) : nullptr) << c.topic;
        // The reason is matched as a part of the text, so the wording around it may change. An
        // empty expected reason matches any text.
        EXPECT_NE(target.reason.find(c.reason), std::string::npos)
            << c.topic << ": " << target.reason;
    }
}

// Builds the state after a good reading: the time of the value and the time of the last attempt
// are the same, and the last result is 0. Exactly three bytes of the tag are copied, without a
// terminating zero, so the tag must have three characters.
TagState Reading(const char* tag, double value, const char* text, int64_t timeUs) {
    TagState t;
    t.feeder = zor::FeederOfTag(tag);
    t.op = zor::OperationOfTag(tag);
    std::memcpy(t.tag, tag, 3);
    t.hasValue = true;
    t.value = value;
    t.valueText = text;
    t.valueTimeUs = t.readTimeUs = timeUs;
    t.lastResult = 0;
    return t;
}

TEST(MqttPayloads, ATagSaysItsValueQualityAndFailureAsThePollDoes) {
    // In microseconds: 1,800,000,000 seconds and 123 milliseconds.
    const int64_t at = 1'800'000'000'123'000;
    const TagState good = Reading("151", 12.5, "12.5", at);
    EXPECT_EQ(TagPayload(good, Quality::kGood, "kg/h"),
              R"({"value":12.5,"unit":"kg/h","time":")" + zorhealth::Rfc3339(at) +
                  R"(","quality":"good","failure":null})");
    // No unit set: none said.
    EXPECT_EQ(TagPayload(good, Quality::kStale, "").find("unit"), std::string::npos);

    TagState failed = good;
    // The last attempt comes 2,500,000 microseconds after the last good value, which gives the
    // last_age_s of 2.500 below. The age runs between these two stored times; TagPayload is not
    // given the current time.
    failed.readTimeUs = at + 2'500'000;
    failed.lastResult = 2;
    failed.lastFailure = zorhealth::FailureKind::kNoReply;
    // With bad quality the value itself is null and the old number moves to last_value, so a
    // subscriber that reads only the value cannot take an old number for a current one.
    const std::string f = TagPayload(failed, Quality::kBad, "");
    EXPECT_NE(f.find(R"("value":null,)"), std::string::npos) << f;
    EXPECT_NE(
        f.find(R"("quality":"bad","failure":"no_reply","last_value":12.5,"last_age_s":2.500)"),
        std::string::npos)
        << f;

    // Failed before any good reading: nothing to fall back on.
    failed.hasValue = false;
    const std::string never = TagPayload(failed, Quality::kBad, "");
    EXPECT_NE(never.find(R"("last_value":null,"last_age_s":null)"), std::string::npos) << never;

    // Text that is no JSON number never reaches the payload as it stands.
    TagState odd = good;
    // Only the text is changed and the number stays 12.5, yet null is expected: the payload's
    // value is made from the text.
    odd.valueText = "1\",\"x\":\"";
    EXPECT_NE(TagPayload(odd, Quality::kGood, "\"u\"\n").find(R"("value":null,"unit":"\"u\"\u000)"),
              std::string::npos);
}

TEST(MqttPayloads, ASetMessageIsANumberOrAnObjectWithValueAndId) {
    // A bare number may have spaces around it but nothing else, such as a unit. In an object the
    // types are strict: a number in quotes is refused, not converted, and so is any member other
    // than value and id. An object with only an id is accepted with hasValue false. 1e999 is valid
    // JSON syntax but too large for a double, and is refused instead of becoming infinity.
    const struct {
        const char* payload;
        bool ok;
        bool hasValue;
        double value;
        const char* id;   // null: none
        const char* why;  // when !ok
    } cases[] = {
        {"12.5", true, true, 12.5, nullptr, ""},
        {" -3 ", true, true, -3, nullptr, ""},
        {R"({"value": 7, "id": "a1"})", true, true, 7, "a1", ""},
        {R"({"id": "r"})", true, false, 0, "r", ""},
        {"", false, false, 0, nullptr, "empty"},
        {"twelve", false, false, 0, nullptr, "not a number"},
        {"12.5 kg", false, false, 0, nullptr, "not a number"},
        {R"({"value": "12"})", false, false, 0, nullptr, "\"value\" is not a number"},
        {R"({"value": 1, "id": 5})", false, false, 0, nullptr, "\"id\" is not a string"},
        {R"({"value": 1, "unit": "kg"})", false, false, 0, nullptr, "unknown member"},
        {"[1]", false, false, 0, nullptr, "not a number"},
        {"1e999", false, false, 0, nullptr, "not a number"},
        {"true", false, false, 0, nullptr, "not a number"},
    };
    for (const auto& c : cases) {
        SetRequest r;
        std::string why;
        ASSERT_EQ(ParseSetPayload(c.payload, &r, &why), c.ok) << c.payload << ": " << why;
        if (c.ok) {
            EXPECT_EQ(r.hasValue, c.hasValue) << c.payload;
            // Compared even when hasValue is false, so a request without a value must leave the
            // number at 0.
            EXPECT_EQ(r.value, c.value) << c.payload;
            EXPECT_EQ(r.id.has_value(), c.id != nullptr) << c.payload;
            if (c.id) {
                EXPECT_EQ(*r.id, c.id);
            }
        } else {
            EXPECT_NE(why.find(c.why), std::string::npos) << c.payload << ": " << why;
        }
    }
}

TEST(MqttPayloads, AResultSaysWhatTheDriverDid) {
    // In these rows the outcome follows the first number: 0 is ok, 1 is refused, 2 is no reply.
    // The flags and the failure kind do not change it, so a value too wide to be sent counts as
    // refused, and a port that is not open counts as no reply.
    const struct {
        WriteResult r;
        SetOutcome outcome;
    } cases[] = {
        {{0, false, false, {}, "12.5", ""}, SetOutcome::kOk},
        {{1, false, false, zorhealth::FailureKind::kRefused, "", "!"}, SetOutcome::kRefused},
        {{1, false, true, zorhealth::FailureKind::kNotSent, "", "too wide"}, SetOutcome::kRefused},
        {{2, false, false, zorhealth::FailureKind::kNoReply, "", ""}, SetOutcome::kNoReply},
        {{2, true, false, zorhealth::FailureKind::kPortNotOpen, "", ""}, SetOutcome::kNoReply},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OutcomeOf(c.r), c.outcome) << c.r.result;
    }
    // The written text goes in as a bare JSON number, while the id is a string whose quote must be
    // escaped. An empty written or detail text and a missing id all become null, not empty
    // strings.
    EXPECT_EQ(SetResultPayload(std::string("a\"1"), SetOutcome::kOk, "12.5", ""),
              R"({"id":"a\"1","result":"ok","written":12.5,"detail":null})");
    // The driver's reason comes from the line: escaped, whatever bytes it holds.
    EXPECT_EQ(SetResultPayload(std::nullopt, SetOutcome::kRefused, "", "bad\x01\""),
              R"({"id":null,"result":"refused","written":null,"detail":"bad\u0001\""})");
}

}  // namespace
}  // namespace zorgateway
