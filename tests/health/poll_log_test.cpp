// The JSON log: what a poll writes reads back the same; a malformed or truncated line, or
// a field out of range, is reported with its number and the lines before it are kept.
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "health/poll_log.h"
#include "tests/support/collected_log.h"

namespace {

using namespace zorhealth;

using Collected = zortest::CollectedLog;

#if !defined(_WIN32)
// Writes poll records as JSON lines, reads them back through a stream and compares the fields,
// then feeds the reader damaged logs and checks the line number and message it reports. Read
// gathers the settings, readings, port changes and error of one log into a Collected, which each
// test creates anew. The Win32 build leaves out the reading half and keeps the checks on the
// written text. Line and Failed supply the same settings and the same failed reading wherever a
// test needs them.
bool Read(std::istream& in, Collected* c) {
    return zortest::ReadCollected(in, c);
}
#endif

#if !defined(_WIN32)
// The port name holds a quote and angle brackets, so it survives the round trip only if the writer
// escapes it and the reader undoes that.
LineSettings Line() {
    LineSettings s;
    s.port = "./zs\"<1>";
    s.simulated = true;
    s.baud = 9600;
    s.dataBits = 8;
    s.parity = "none";
    s.stopBits = "1";
    s.timeoutMs = 400;
    return s;
}
#endif

Reading Failed() {
    Reading r;
    r.timeUs = 1798219301123000;
    r.sweep = 2;
    r.tag = "152";
    r.result = 1;
    r.rttMs = 41.5;
    r.attempts = 1;
    r.hasAnswer = true;  // the controller did answer, at once
    r.answerMs = 35.25;
    r.failure = FailureKind::kNotANumber;
    r.detail = std::string("ZORLW: Reply text is not a number: \x01\"}\n\xff", 40);
    return r;
}

// The good reading was answered at its second attempt, so it carries one lost request and no
// answer time; the failed one is the opposite case. Fractions such as 33.25 are exact in binary
// and fit three decimals, so the comparisons after reading can be exact.
TEST(PollLog, WhatAPollWritesReadsBack) {
    Reading ok;
    ok.timeUs = 1798219301000000;
    ok.sweep = 1;
    ok.tag = "151";
    ok.rttMs = 33.25;
    ok.attempts = 2;
    ok.lost = 1;
    ok.hasValue = true;
    ok.value = 99.25;
    ok.valueText = "99.25";
    ReadingContext context;
    context.hasLast = true;
    context.lastValueText = "99.25";
    context.ok = 1;

    // An earlier value of 38.5, 2.5 s old, stands beside the failure. It must appear only under
    // the last_ keys, never as the reading's own value.
    ReadingContext stale;
    stale.hasLast = true;
    stale.lastValueText = "38.5";
    stale.lastAgeS = 2.5;
    stale.refused = 1;
    const std::string failedLine = ReadingJson(Failed(), stale);
    // A failed reading carries no value as if it were fresh; the last one is kept apart.
    EXPECT_NE(failedLine.find("\"value\":null,"), std::string::npos) << failedLine;
    EXPECT_NE(failedLine.find("\"last_value\":38.5,\"last_age_s\":2.500"), std::string::npos);
    EXPECT_NE(failedLine.find("\"failure\":\"not_a_number\""), std::string::npos);
    // Every byte of the reply stays inside its string.
    EXPECT_NE(failedLine.find("number: \\u0001\\\"}\\u000A\\u00FF\""), std::string::npos)
        << failedLine;

#if !defined(_WIN32)  // the Win32 build has no reader of the log
    // Readings and port changes are interleaved as in a real poll, and a summary object comes
    // last. The reader must sort them by kind and accept the summary without making a reading of
    // it.
    std::stringstream log;
    log << LineJson(Line(), ok.timeUs) << "\n"
        << ReadingJson(ok, context) << "\n"
        << PortChangeJson(PortChange{ok.timeUs + 1000, PortEvent::kLost, 0, "no reply"}) << "\n"
        << failedLine << "\n"
        << PortChangeJson(PortChange{ok.timeUs + 8001000, PortEvent::kBack, 8, "back \x01"}) << "\n"
        << "{\"summary\":{\"readings\":2}}\n";
    Collected read;
    ASSERT_TRUE(Read(log, &read)) << read.error.what;
    ASSERT_TRUE(read.hasLine);
    EXPECT_EQ(read.line.port, Line().port);
    EXPECT_TRUE(read.line.simulated);
    EXPECT_EQ(read.line.baud, 9600);
    EXPECT_EQ(read.line.timeoutMs, 400);
    // Six lines were written, but only two are readings; the settings, the two port changes and
    // the summary must not count.
    ASSERT_EQ(read.readings.size(), 2u);
    const Reading& a = read.readings[0];
    EXPECT_EQ(a.timeUs, ok.timeUs);
    EXPECT_EQ(a.tag, "151");
    EXPECT_EQ(a.attempts, 2);
    EXPECT_EQ(a.rttMs, 33.25);
    EXPECT_EQ(a.lost, 1);
    EXPECT_FALSE(a.hasAnswer);
    EXPECT_TRUE(a.hasValue);
    EXPECT_EQ(a.value, 99.25);
    const Reading& b = read.readings[1];
    EXPECT_EQ(b.failure, FailureKind::kNotANumber);
    EXPECT_FALSE(b.hasValue);
    EXPECT_EQ(b.detail, Failed().detail);
    EXPECT_TRUE(b.hasAnswer);
    EXPECT_EQ(b.answerMs, 35.25);
    EXPECT_EQ(b.lost, 0);
    // The port's outage comes back as a record of its own, not as a reading.
    ASSERT_EQ(read.changes.size(), 2u);
    EXPECT_EQ(read.changes[0].event, PortEvent::kLost);
    EXPECT_EQ(read.changes[0].timeUs, ok.timeUs + 1000);
    EXPECT_EQ(read.changes[1].event, PortEvent::kBack);
    EXPECT_EQ(read.changes[1].lostS, 8);
    EXPECT_EQ(read.changes[1].reason, "back \x01");
#endif
}

#if !defined(_WIN32)
// A log written before answer times and lost requests were: a call answered at its first
// attempt is an answer of its whole time, and every attempt before an answer or of a call
// that got none a lost request.
TEST(PollLog, AnOlderLogWithoutAnswerTimesReadsAsItCan) {
    // The common start of all three lines. None has a sweep, an answer time or a count of lost
    // requests, so the reader has to do without them.
    const std::string start = "{\"time\":\"2026-12-25T17:21:41.123Z\",\"tag\":\"151\",";
    std::stringstream log;
    log << start << "\"result\":0,\"value\":1,\"rtt_ms\":33.5,\"attempts\":1}\n"
        << start << "\"result\":0,\"value\":1,\"rtt_ms\":433.5,\"attempts\":2}\n"
        << start << "\"result\":2,\"rtt_ms\":1300,\"attempts\":5,\"failure\":\"no_reply\"}\n";
    Collected read;
    ASSERT_TRUE(Read(log, &read)) << read.error.what;
    ASSERT_EQ(read.readings.size(), 3u);
    EXPECT_TRUE(read.readings[0].hasAnswer);
    EXPECT_EQ(read.readings[0].answerMs, 33.5);
    EXPECT_FALSE(read.readings[1].hasAnswer);
    // Two attempts with an answer leave 2 - 1 = 1 lost; the call with no reply below lost all 5.
    EXPECT_EQ(read.readings[1].lost, 1);
    EXPECT_FALSE(read.readings[2].hasAnswer);
    EXPECT_EQ(read.readings[2].lost, 5);
}
#endif

#if !defined(_WIN32)

TEST(PollLog, StopsAtTheFirstBadLineAndKeepsWhatCameBefore) {
    const std::string good = ReadingJson(Failed(), {});
    // An object left open on purpose: each case adds one faulty field and the closing brace, so
    // that field is the only thing wrong with the line.
    const std::string reading =
        "{\"time\":\"2026-12-25T17:21:41.123Z\",\"tag\":\"151\",\"result\":1,";
    // A line of 0 means that the whole log must be read without error. An empty says is found in
    // any text, so that case makes no demand on the message.
    struct Case {
        const char* name;
        std::string tail;
        size_t line;
        const char* says;
    };
    const Case cases[] = {
        {"truncated last line", good.substr(0, good.size() / 2), 3, "truncated"},
        {"not JSON", "hello\n" + good + "\n", 3, "not a JSON object"},
        {"not an object", "[1,2]\n", 3, "not a JSON object"},
        {"two objects on a line", good + " " + good + "\n", 3, "not a JSON object"},
        {"no time", "{\"tag\":\"151\",\"result\":0}\n", 3, "RFC 3339"},
        {"unknown kind", reading + "\"failure\":\"gremlins\"}\n", 3, "unknown \"failure\""},
        {"a sweep below zero", reading + "\"sweep\":-1}\n", 3, "\"sweep\" -1 is outside"},
        {"a sweep that is no whole number", reading + "\"sweep\":1.5}\n", 3, "not a whole number"},
        {"a sweep past 2^53", reading + "\"sweep\":1e300}\n", 3, "\"sweep\""},
        {"a time of a string", reading + "\"rtt_ms\":\"fast\"}\n", 3, "\"rtt_ms\" is not a number"},
        {"an answer time below zero", reading + "\"attempts\":1,\"answer_ms\":-1}\n", 3,
         "\"answer_ms\" -1 is outside"},
        {"more lost than sent", reading + "\"attempts\":2,\"lost\":3}\n", 3,
         "\"lost\" 3 is outside 0 to 2"},
        {"a baud rate of a string", "{\"line\":{\"baud\":1e10}}\n", 3, "\"baud\""},
        {"a line past its bound", std::string(kMaxPollLogLine + 1, ' ') + "{}\n", 3, "longer than"},
        {"an unknown event", "{\"time\":\"2026-12-25T17:21:41Z\",\"event\":\"x\"}\n", 3,
         "\"event\" x is not port_lost or port_back"},
        {"time lost below zero",
         "{\"time\":\"2026-12-25T17:21:41Z\",\"event\":\"port_back\",\"lost_s\":-1}\n", 3,
         "\"lost_s\" -1 is outside"},
        {"blank lines are fine", "\n \r\n" + good + "\n", 0, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::stringstream log;
        log << LineJson(Line(), 0) << "\n" << good << "\n" << k.tail;
        Collected read;
        EXPECT_EQ(Read(log, &read), k.line == 0);
        EXPECT_EQ(read.error.line, k.line);
        EXPECT_NE(read.error.what.find(k.says), std::string::npos) << read.error.what;
        EXPECT_GE(read.readings.size(), 1u);
        EXPECT_TRUE(read.hasLine);
    }
}

// A log far longer than the reader's buffer: every line is read, and the number of a bad
// line far down is right.
TEST(PollLog, ReadsALongLogInPiecesAndCountsItsLines) {
    std::stringstream log;
    log << LineJson(Line(), 0) << "\n";
    const std::string good = ReadingJson(Failed(), {}) + "\n";
    // Enough copies to fill about three times the longest line allowed. The size includes the line
    // feed added above, and the division rounds down.
    const size_t lines = 3 * kMaxPollLogLine / good.size();
    for (size_t i = 0; i < lines; ++i) {
        log << good;
    }
    // Well-formed JSON with all it needs, refused only because 7 is not a known result.
    log << "{\"time\":\"2026-12-25T17:21:41.123Z\",\"tag\":\"151\",\"result\":7}\n";
    Collected read;
    EXPECT_FALSE(Read(log, &read));
    EXPECT_EQ(read.readings.size(), lines);
    EXPECT_EQ(read.error.line, lines + 2);
    EXPECT_NE(read.error.what.find("\"result\" 7 is not 0, 1 or 2"), std::string::npos)
        << read.error.what;
}
#endif

TEST(PollLog, TheSummaryObjectEndsTheOutput) {
    LineHealth h;
    h.Add(Failed());
    const std::string s = SummaryJson(h, AdviseTimeout(h, 1000));
    // Searching backwards from position 0 can match only at the very start, so this checks that
    // the text begins with these figures, in this order.
    EXPECT_EQ(s.rfind("{\"summary\":{\"readings\":1,\"ok\":0,\"retried\":0,\"attempts\":1,", 0), 0u)
        << s;
    EXPECT_NE(s.find("\"not_a_number\":1"), std::string::npos);
    // The minimum is the failed reading's answerMs of 35.25 and not its call time of 41.5: a
    // refused reply still counts as an answer, and its request as sent and not lost.
    EXPECT_NE(s.find("\"answer_ms\":{\"count\":1,\"min\":35.250,"), std::string::npos) << s;
    EXPECT_NE(s.find("\"requests\":{\"sent\":1,\"lost\":0,"), std::string::npos) << s;
    EXPECT_NE(s.find("\"tags\":[{\"tag\":\"152\","), std::string::npos);
#if !defined(_WIN32)
    // A log holding nothing but a summary is still a valid one: the reader needs neither settings
    // nor readings before it.
    std::stringstream in(s + "\n");
    Collected read;
    EXPECT_TRUE(Read(in, &read)) << read.error.what;
#endif
}

}  // namespace
