// The tap's decoder on scripted byte streams: frames, pairing, response times and the
// named anomalies, with the timings a host and a controller produce.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "linetap/decoder.h"
#include "linetap/report.h"
#include "tests/linetap/linetap_support.h"

namespace {

using linetap::Direction;
using linetap::LineDecoder;
using tapt::Frame;

constexpr linetap::Micros kMs = 1000;
// An arbitrary start, so that stamps are not small numbers.
constexpr linetap::Micros kT0 = 1766000000LL * 1000000;

struct Event {
    char what;  // '>' host to controller, '<' controller to host, 't' a tick
    std::string bytes;
    double ms;  // when, from the start
};

struct Case {
    const char* name;
    std::vector<Event> events;
    int hostTimeoutMs;
    std::vector<std::string> exchanges;  // Describe() of each, in order
    std::vector<std::string> anomalies;  // names, in order
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

std::string Describe(const linetap::Exchange& x) {
    std::string s = "#" + std::to_string(x.number) + " " + x.requestInfo.tag + " " +
                    linetap::RequestKindName(x.requestInfo.kind) + " -> ";
    if (!x.answered) {
        return s + "none";
    }
    char ms[32];
    std::snprintf(ms, sizeof ms, " @%.0f", x.ResponseMs());
    return s + linetap::ReplyKindName(x.replyInfo.kind) + " " + x.replyInfo.text + ms;
}

const std::string kRead151 = Frame("151");
const std::string kRead186 = Frame("186");
const std::string kRead255 = Frame("255");
const std::string kValue = Frame("99.25");
const std::string kOne = Frame("1");

std::string WithSum(const std::string& text, char sum) {
    return "\x02" + text + sum + "\x03";
}

class Decoding : public ::testing::TestWithParam<Case> {};

TEST_P(Decoding, PairsTimesAndNames) {
    const Case& c = GetParam();
    tapt::RecordingSink sink;
    linetap::DecoderOptions options;
    options.hostTimeoutMs = c.hostTimeoutMs;
    LineDecoder decoder(sink, options);
    linetap::Micros last = kT0;
    for (const Event& e : c.events) {
        last = kT0 + static_cast<linetap::Micros>(e.ms * kMs);
        if (e.what == 't') {
            decoder.Tick(last);
        } else {
            decoder.Feed(e.what == '>' ? Direction::kToDevice : Direction::kToHost, e.bytes.data(),
                         e.bytes.size(), last);
        }
    }
    decoder.Finish(last);
    std::vector<std::string> got;
    for (const auto& x : sink.exchanges) {
        got.push_back(Describe(x));
    }
    EXPECT_EQ(got, c.exchanges);
    EXPECT_EQ(sink.AnomalyNames(), c.anomalies);
    // The lines come in the order of their times, whenever each became known.
    EXPECT_TRUE(std::is_sorted(sink.stamps.begin(), sink.stamps.end()))
        << ::testing::PrintToString(sink.order);
}

INSTANTIATE_TEST_SUITE_P(
    Line, Decoding,
    ::testing::Values(
        Case{"ReadAndItsValue",
             {{'>', kRead151, 0}, {'<', kValue, 15}},
             0,
             {"#1 151 read -> value 99.25 @15"},
             {}},
        Case{"WriteCommandAndRefusal",
             {{'>', Frame("10112.500000"), 0},
              {'<', Frame("\x06"), 8},
              {'>', Frame("107"), 10},
              {'<', Frame("\x06"), 12},
              {'>', Frame("101"), 20},
              {'<', Frame("!"), 25}},
             0,
             {"#1 101 write -> ack \x06 @8", "#2 107 command -> ack \x06 @2",
              "#3 101 read -> refusal ! @5"},
             {}},
        Case{"BytesInPiecesMakeOneFrame",
             {{'>', kRead151.substr(0, 2), 0},
              {'>', kRead151.substr(2), 1},
              {'<', kValue.substr(0, 3), 5},
              {'<', kValue.substr(3), 25}},
             0,
             {"#1 151 read -> value 99.25 @24"},
             {}},
        Case{"NoiseBeforeTheReply",
             {{'>', kRead151, 0},
              {'<',
               "\xa4\xcc"
               "8o",
               3},
              {'<', kValue, 10}},
             0,
             {"#1 151 read -> value 99.25 @10"},
             {"bytes-before-stx"}},
        Case{"WrongChecksum",
             {{'>', kRead255, 0}, {'<', WithSum("1", '\x85'), 10}},
             0,
             {"#1 255 read -> value 1 @10"},
             {"bad-checksum"}},
        // "12.99" sums to 0x103: its checksum byte is 0x03, and the frame goes on to the
        // real ETX.
        Case{"ChecksumByteIsEtx",
             {{'>', Frame("181"), 0}, {'<', Frame("12.99"), 10}},
             0,
             {"#1 181 read -> value 12.99 @10"},
             {"checksum-is-etx"}},
        // The host gives up after 1000 ms and repeats; the first answer comes at 1500 ms,
        // and the controller goes on to answer the repeat.
        Case{"LateReplyAndTheRequestItIsTakenFor",
             {{'>', kRead186, 0},
              {'>', kRead186, 1050},
              {'<', kOne, 1500},
              {'>', kRead255, 1501},
              {'<', "\xa4\xcc", 1505},
              {'<', kOne, 1510},
              {'<', kOne, 1520}},
             1000,
             {"#1 186 read -> value 1 @1500", "#2 186 read -> value 1 @460",
              "#3 255 read -> value 1 @19"},
             {"late-reply", "bytes-before-stx"}},
        // The controller never heard the first request: the repeat's prompt answer is its own.
        Case{
            "SilenceThenTheRepeatIsAnswered",
            {{'>', kRead151, 0},
             {'>', kRead151, 1050},
             {'<', kValue, 1065},
             {'>', kRead255, 1070},
             {'<', kOne, 1080}},
            1000,
            {"#1 151 read -> none", "#2 151 read -> value 99.25 @15", "#3 255 read -> value 1 @10"},
            {}},
        Case{"FiveSilentAttemptsThenTheNextTag",
             {{'>', kRead151, 0},
              {'>', kRead151, 1050},
              {'>', kRead151, 2100},
              {'>', kRead151, 3150},
              {'>', kRead151, 4200},
              {'>', kRead255, 5300},
              {'<', kOne, 5310}},
             1000,
             {"#1 151 read -> none", "#2 151 read -> none", "#3 151 read -> none",
              "#4 151 read -> none", "#5 151 read -> none", "#6 255 read -> value 1 @10"},
             {}},
        Case{"TwoRepliesToOneRequest",
             {{'>', kRead151, 0}, {'<', kValue, 10}, {'<', kValue, 20}},
             0,
             {"#1 151 read -> value 99.25 @10"},
             {"duplicate-reply"}},
        Case{"ReplyWithNoRequest", {{'<', kValue, 0}}, 0, {}, {"unsolicited-reply"}},
        // A reply cut short: the host times out and repeats.
        Case{"TruncatedReplyThenTheRepeat",
             {{'>', kRead151, 0},
              {'<',
               "\x02"
               "99",
               10},
              {'>', kRead151, 1060},
              {'<', kValue, 1075}},
             1000,
             {"#1 151 read -> none", "#2 151 read -> value 99.25 @15"},
             {"no-etx"}},
        Case{"ReplyWithoutEtxWithinTheBound",
             {{'>', kRead151, 0}, {'<', "\x02" + std::string(29, '7'), 10}, {'<', kValue, 20}},
             0,
             {"#1 151 read -> value 99.25 @20"},
             {"no-etx"}},
        Case{"RequestCutShortAndStartedOver",
             {{'>',
               "\x02"
               "15",
               0},
              {'>', kRead151, 1},
              {'<', kValue, 10}},
             0,
             {"#1 151 read -> value 99.25 @9"},
             {"incomplete-request"}},
        Case{"RequestThatStopsIsEndedByTheIdleTime",
             {{'>',
               "\x02"
               "15",
               0},
              {'t', "", 400},
              {'t', "", 600}},
             0,
             {},
             {"incomplete-request"}},
        Case{"RequestWithAWrongChecksum",
             {{'>', WithSum("151", '\x11'), 0}, {'<', Frame("!"), 5}},
             0,
             {"#1 151 read -> refusal ! @5"},
             {"bad-checksum"}}));

// Whatever the bytes, the capture's chunks hold each direction's bytes exactly once, in
// order: the decoder may cut them anywhere, but loses and adds nothing.
TEST(DecoderChunks, HoldEveryByteOnceInOrder) {
    std::mt19937 random(7);
    const std::string alphabet = std::string("\x02\x03\x06!0123456789.\xff\x00x", 18);
    for (int round = 0; round < 50; ++round) {
        tapt::RecordingSink sink;
        LineDecoder decoder(sink, {});
        std::string sent[2];
        linetap::Micros t = kT0;
        for (int i = 0; i < 400; ++i) {
            const int d = static_cast<int>(random() % 2);
            const char b = alphabet[random() % alphabet.size()];
            t += static_cast<linetap::Micros>(random() % 700) * kMs;
            sent[d].push_back(b);
            decoder.Feed(static_cast<Direction>(d), &b, 1, t);
            if (random() % 10 == 0) {
                decoder.Tick(t);
            }
        }
        decoder.Finish(t);
        std::string got[2];
        for (const auto& c : sink.chunks) {
            got[static_cast<int>(c.direction)] += c.bytes;
            EXPECT_FALSE(c.bytes.empty());
        }
        ASSERT_EQ(got[0], sent[0]) << "round " << round;
        ASSERT_EQ(got[1], sent[1]) << "round " << round;
    }
}

TEST(DecoderLateReply, NamesTheRequestItIsTakenFor) {
    tapt::RecordingSink sink;
    linetap::DecoderOptions options;
    options.hostTimeoutMs = 1000;
    LineDecoder decoder(sink, options);
    decoder.Feed(Direction::kToDevice, kRead186.data(), kRead186.size(), kT0);
    decoder.Feed(Direction::kToDevice, kRead186.data(), kRead186.size(), kT0 + 1050 * kMs);
    decoder.Feed(Direction::kToHost, kOne.data(), kOne.size(), kT0 + 1500 * kMs);
    // Its line comes after the repeat's, which is stamped before it.
    EXPECT_TRUE(sink.anomalies.empty());
    decoder.Finish(kT0 + 1600 * kMs);
    EXPECT_EQ(sink.order, (std::vector<std::string>{"#1", "#2", "late-reply"}));
    ASSERT_EQ(sink.anomalies.size(), 1u);
    const linetap::Anomaly& a = sink.anomalies[0];
    EXPECT_EQ(a.kind, linetap::AnomalyKind::kLateReply);
    EXPECT_EQ(a.request, 1u);
    EXPECT_EQ(a.mistakenFor, 2u);
    EXPECT_EQ(a.mistakenTag, "186");
    EXPECT_DOUBLE_EQ(a.ms, 1500.0);
}

// A stray run is one record, its length and its first 32 bytes, whatever its length: it
// ends at 64 KiB, after 100 ms of quiet, or at an STX.
TEST(DecoderStrays, ARunIsOneBoundedRecord) {
    tapt::RecordingSink sink;
    LineDecoder decoder(sink, {});
    const std::string flood(4096, 'U');
    linetap::Micros t = kT0;
    for (int i = 0; i < 40; ++i) {  // 160 KiB without STX
        decoder.Feed(Direction::kToHost, flood.data(), flood.size(), t += 10);
    }
    decoder.Tick(t + 50 * kMs);  // not yet quiet for long enough
    ASSERT_EQ(sink.chunks.size(), 2u);
    decoder.Tick(t + 101 * kMs);
    ASSERT_EQ(sink.chunks.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(sink.chunks[i].bytes, std::string(32, 'U'));
        EXPECT_EQ(sink.chunks[i].Length(), i < 2 ? 65536u : 160u * 1024 - 2 * 65536);
        EXPECT_EQ(sink.anomalies[i].length, sink.chunks[i].Length());
    }
    EXPECT_EQ(linetap::AnomalyText(sink.anomalies[0]),
              "65536 bytes from the controller outside a frame (before STX), the first 32: \"" +
                  std::string(32, 'U') + "\"");
    // A short run ends at the STX of the frame after it, as it was.
    decoder.Feed(Direction::kToHost, "ab", 2, t += 200 * kMs);
    decoder.Feed(Direction::kToHost, kValue.data(), kValue.size(), t += kMs);
    ASSERT_EQ(sink.chunks.size(), 5u);
    EXPECT_EQ(sink.chunks[3].bytes, "ab");
    EXPECT_EQ(sink.chunks[3].Length(), 2u);
}

}  // namespace
