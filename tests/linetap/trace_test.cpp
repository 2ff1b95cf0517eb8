// Reading a host library log back as the driver's calls and attempts: its entry trace, its
// failure messages, and lines that are not the driver's. The driver's messages come from
// its own table, or from the real driver run over the scripted port, and their lines are
// written as the host library writes them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "entry/messages.h"
#include "entry/slots.h"
#include "health/transaction_trace.h"
#include "holnet/log_line.h"
#include "linetap/report.h"
#include "linetap/trace_log.h"
#include "media/text_media.h"
#include "tests/linetap/linetap_support.h"
#include "tests/serial/fake_serial.h"
#include "tests/support/recording_host.h"
#include "transactions/transactions.h"

namespace {

using zor::MessageId;

// The driver's message as it formats it with these arguments.
template <typename... Args>
std::string Said(MessageId id, Args... args) {
    char text[512];
    // The format is known only at run time and the arguments pass through C varargs, so each
    // caller must give the exact types it expects: a const char* for %s, not a std::string. Text
    // beyond 511 characters is cut.
    std::snprintf(text, sizeof text, zor::MessageOf(id).format, args...);
    return text;
}

// Microseconds since the epoch for an RFC 3339 stamp. A stamp that does not parse fails the test
// but does not stop it, and whatever was stored in t is used.
int64_t Micros(const char* stamp) {
    int64_t t = 0;
    EXPECT_TRUE(zorhealth::ParseRfc3339(stamp, &t)) << stamp;
    return t;
}

// A line of the host library's log.
std::string LogLine(const char* stamp, int32_t level, const std::string& text) {
    return hostlog::FormatLogLine(Micros(stamp), level, text);
}

TEST(LogLine, ParsesTheHostLibraryFormatOnly) {
    const auto line = linetap::ParseLogLine("2026-12-18T17:51:42.917Z  8 ZORLW: x \\x02\\\\y");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->level, 8);
    EXPECT_EQ(line->text, "ZORLW: x \x02\\y");
    EXPECT_EQ(linetap::UtcText(line->time), "2026-12-18T17:51:42.917Z");
    // In turn: an empty line, no structure at all, a space where the T belongs, a month 13, and no
    // level after the stamp.
    for (const char* bad : {"", "garbage", "2026-12-18 17:51:42.917Z  8 ZORLW",
                            "2026-13-18T17:51:42.917Z  8 ZORLW: x", "2026-12-18T17:51:42.917Z x"}) {
        EXPECT_FALSE(linetap::ParseLogLine(bad).has_value()) << bad;
    }
}

// What a log can carry of each attempt: "call function tag attempt outcome [pause]".
std::string Carried(const linetap::Exchange& x) {
    // "?" stands for a function the log did not name and "-" for a missing tag; "a?" means that
    // the attempts cannot be told apart. An unknown result is tested before the empty failure
    // name, which would otherwise show it as accepted.
    std::string s = std::to_string(x.call) + " " + (x.function.empty() ? "?" : x.function) + " " +
                    (x.requestInfo.tag.empty() ? "-" : x.requestInfo.tag) + " a" +
                    (x.attemptsUnknown ? "?" : std::to_string(x.attempt)) + " " +
                    (x.resultUnknown         ? "unknown"
                     : x.failureName.empty() ? "accepted"
                                             : x.failureName);
    // Said of failures only, where it separates a reply that was judged and rejected from one that
    // never came complete. An accepted attempt was answered anyway.
    if (x.answered && !x.failureName.empty()) {
        s += " answered";
    }
    if (!x.received.empty()) {
        s += " got " + x.received;
    }
    if (x.pauseMs > 0) {
        s += " p" + std::to_string(x.pauseMs);
    }
    return s;
}

// Runs the texts through one decoder and returns a Carried string per attempt, with the count of
// lines it could not use in *skipped. All generated lines bear the same stamp, so the grouping
// into calls rests on the order of the lines and not on their times.
std::vector<std::string> Decode(const std::vector<std::string>& texts, uint64_t* skipped) {
    tapt::RecordingSink sink;
    linetap::TraceDecoder decoder(sink);
    for (const std::string& t : texts) {
        // Most lines are the driver's at the trace level; a line that begins with '!' is
        // given as it is.
        decoder.Feed(t[0] == '!' ? t.substr(1) : LogLine("2026-12-18T17:51:42.917Z", 8, t));
    }
    // The last call may still be open here, since the log has no line for a call's end. Finish
    // closes it, so the exchanges are read only afterwards.
    decoder.Finish();
    *skipped = decoder.Skipped();
    std::vector<std::string> out;
    for (const auto& x : sink.exchanges) {
        out.push_back(Carried(x));
    }
    return out;
}

// The entry message takes the function's number less one, here as in Replay::Run.
const std::string kRead = Said(MessageId::kEntered, ZOR_FN_SINGLE_READ - 1);
const std::string kWrite = Said(MessageId::kEntered, ZOR_FN_SINGLE_WRITE - 1);
const std::string kSilent = Said(MessageId::kNoFirstByte);

TEST(TraceDecoder, CallsAttemptsFailuresAndPausesAsTheDriverLogsThem) {
    struct Case {
        const char* name;
        // Driver texts, which Decode wraps as trace lines. An entry with a leading '!' is passed
        // on without it and unwrapped, to give a line its own level and stamp or no valid form at
        // all.
        std::vector<std::string> log;
        std::vector<std::string> carried;
        // Lines that are not the driver's. In the case that expects 4, the warm start's two
        // messages are recognized and not counted although they yield no exchange; "garbage"
        // counts because its text is unknown, even inside a well-formed line.
        uint64_t skipped = 0;
    };
    // How a log is read, by the third case: kRead opens call 1, kNotStx fails its attempt 1, which
    // is followed by a 50 ms pause, and kWrite then shows that call 1 ended with no further
    // failure, so attempt 2 was accepted. Call 2 has nothing after its entry, so its attempt 1 is
    // unknown. A judged reply such as a wrong checksum ends the call at once, with no pause and no
    // attempt 2.
    const std::vector<Case> cases = {
        {"a call with no failure message was answered at its first attempt; the last call's "
         "end is not in the log",
         {kRead, kRead},
         {"1 SingleRead - a1 accepted", "2 SingleRead - a1 unknown"}},
        {"a silent controller: five attempts, five pauses, the tag at the end",
         {kRead, kSilent, kSilent, kSilent, kSilent, kSilent, Said(MessageId::kReadFailed, "151")},
         {"1 SingleRead 151 a1 no_reply p50", "1 SingleRead 151 a2 no_reply p50",
          "1 SingleRead 151 a3 no_reply p50", "1 SingleRead 151 a4 no_reply p50",
          "1 SingleRead 151 a5 no_reply p50"}},
        {"a failed attempt and then the call's end: the next attempt was accepted",
         {kRead, Said(MessageId::kNotStx), kWrite},
         {"1 SingleRead - a1 bad_first_byte p50", "1 SingleRead - a2 accepted",
          "2 SingleWrite - a1 unknown"}},
        {"a reply cut short, with the bytes it held",
         {kRead, Said(MessageId::kReplyStopped), Said(MessageId::kNoEnd),
          Said(MessageId::kReceivedText,
               "\x02"
               "1\x1b")},
         {"1 SingleRead - a1 incomplete_reply got \x02"
          "1\x1b p50",
          "1 SingleRead - a2 unknown"}},
        {"judged replies end the call without a pause",
         {kRead, Said(MessageId::kWrongChecksum), kWrite, Said(MessageId::kWriteRefused, "101"),
          kRead, Said(MessageId::kNotANumber, "9x")},
         {"1 SingleRead - a1 bad_checksum answered", "2 SingleWrite 101 a1 refused answered",
          "3 SingleRead - a1 not_a_number answered"}},
        {"a tag that holds another message's words is still the tag",
         {kRead,
          Said(MessageId::kReadFailed, "1 not opened: all 5 ports of the port table are in use")},
         {"1 SingleRead 1 not opened: all 5 ports of the port table are in use a1 unexplained "
          "p50"}},
        {"a write the driver would not send",
         {kWrite, Said(MessageId::kWriteReadOnly, "151")},
         {"1 SingleWrite 151 a0 not_sent"}},
        {"the drain: a failed flush still sends, a line that kept talking fails the attempt",
         {kRead, Said(MessageId::kFlushFailed), kRead,
          "!" + LogLine("2026-12-18T17:51:45.190Z", 32, Said(MessageId::kLineTalking, 1200u))},
         {"1 SingleRead - a1 accepted", "2 SingleRead - a1 port_error p50",
          "2 SingleRead - a2 unknown"}},
        {"other functions are calls without exchanges; other lines are skipped",
         {Said(MessageId::kEntered, ZOR_FN_WARM_START - 1), Said(MessageId::kWarmStart), "garbage",
          "!some other program's line", "ZORLW: a message the driver never wrote",
          "!2026-12-18T17:51:45.231Z 32 Something else entirely"},
         {},
         4},
        {"a log that begins within a call",
         {kSilent, Said(MessageId::kWriteFailed)},
         {"1 ? - a1 no_reply p50"}},
        {"a sixth failure without an entry line begins a call of its own",
         {kRead, kSilent, kSilent, kSilent, kSilent, kSilent, kSilent},
         {"1 SingleRead - a1 no_reply p50", "1 SingleRead - a2 no_reply p50",
          "1 SingleRead - a3 no_reply p50", "1 SingleRead - a4 no_reply p50",
          "1 SingleRead - a5 no_reply p50", "2 ? - a1 no_reply p50", "2 ? - a2 unknown"}},
    };
    for (const Case& c : cases) {
        uint64_t skipped = 0;
        // A failed expectation lets the loop go on, so one run reports all the cases that break,
        // by name.
        EXPECT_EQ(Decode(c.log, &skipped), c.carried) << c.name;
        EXPECT_EQ(skipped, c.skipped) << c.name;
    }
}

TEST(TraceDecoder, TheLinesSayWhatTheLogCannotAndKeepItsBytesEscaped) {
    tapt::RecordingSink sink;
    linetap::TraceDecoder decoder(sink);
    // The first call has no failure, so its exchange bears the stamp of its entry, 42.900. The
    // second bears that of its failure, 43.100, not of its entry at 43.000. Its tag comes only
    // with the last line, yet must appear on attempt 1. The "\r" is what a log with CRLF line ends
    // leaves on a line, and it must not show up among the received bytes.
    for (const std::string& line : {
             LogLine("2026-12-18T17:51:42.900Z", 8, kRead),
             LogLine("2026-12-18T17:51:43.000Z", 8, kRead),
             LogLine("2026-12-18T17:51:43.100Z", 8, Said(MessageId::kNoEnd)),
             LogLine("2026-12-18T17:51:43.100Z", 8, Said(MessageId::kReceivedText, "\x02\x1b[2J")) +
                 "\r",
             LogLine("2026-12-18T17:51:43.200Z", 32, Said(MessageId::kReadFailed, "1\x1b")),
         }) {
        decoder.Feed(line);
    }
    decoder.Finish();
    EXPECT_EQ(decoder.Calls(), 2u);
    // Fatal, because the checks below index the first two exchanges.
    ASSERT_GE(sink.exchanges.size(), 2u);
    EXPECT_EQ(linetap::ExchangeLine(sink.exchanges[0]),
              "2026-12-18T17:51:42.900Z #1 call 1 SingleRead (tag not logged) attempt 1 -> "
              "answered and accepted (the log shows no frames)");
    EXPECT_EQ(linetap::ExchangeLine(sink.exchanges[1]),
              "2026-12-18T17:51:43.100Z #2 call 2 SingleRead 1\\x1b attempt 1 -> "
              "incomplete_reply: \"\\x02\\x1b[2J\"; pause 50 ms");
    // What the log does not hold is null, not an empty string. "answered" is true beside a null
    // reply because the answer is inferred from the absence of a failure message, and the kind
    // comes from the function's name.
    EXPECT_EQ(linetap::ExchangeJson(sink.exchanges[0]),
              "{\"type\":\"exchange\",\"n\":1,\"time\":\"2026-12-18T17:51:42.900Z\",\"call\":1,"
              "\"function\":\"SingleRead\",\"attempt\":1,\"request\":{\"hex\":null,\"kind\":"
              "\"read\",\"tag\":null},\"reply\":null,\"answered\":true,\"failure\":null,"
              "\"detail\":null}");
    // The escape byte was in both the tag and the received bytes of the second call, so both paths
    // to the output are covered.
    for (const auto& x : sink.exchanges) {
        EXPECT_EQ(linetap::ExchangeLine(x).find('\x1b'), std::string::npos);
        EXPECT_EQ(linetap::ExchangeJson(x).find('\x1b'), std::string::npos);
    }
}

// The real driver's calls over the scripted port, logged as the host library writes its
// log, at the trace level and at the events-only level a log has by default. The poll's
// classifier, fed the same messages, must name the failure the trace names for the call.
class Replay : public ::testing::Test {
  protected:
    struct Call {
        uint32_t function;
        const char* tag;
        uint32_t dataType;
        float value;                       // a write's
        std::vector<std::string> replies;  // one per attempt; "" is no answer
        // Lets the port take 4 bytes of a write. The frame for tag 101 and 12.5 has 15: STX, the
        // 12 characters of 10112.500000, the checksum and ETX.
        bool writeTimesOut = false;
    };

    // Runs the calls in order and writes their log at lowestLevel.
    void Run(const std::vector<Call>& calls) {
        // A made-up clock, in microseconds: 1 ms for each message and 100 ms between calls, so the
        // stamps rise through the log without any waiting.
        int64_t t = Micros("2026-12-18T17:51:42.000Z");
        for (const Call& c : calls) {
            // A fresh host log and port for each call: Logs() below then holds this call's
            // messages alone, and a reply left over from one call cannot answer the next.
            zortest::ResetHost();
            zortest::FakeSerial fake;
            InstanceArea instance{};
            instance.port = fake.Open("COM1");
            for (const std::string& r : c.replies) {
                fake.QueueReply(r);
            }
            if (c.writeTimesOut) {
                fake.LimitWrite(4);
            }
            ValueArea value{};
            std::memcpy(value.bytes, &c.value, sizeof c.value);
            IoBlock io{};
            io.address = c.tag;
            io.dataType = c.dataType;
            // A write is sent as a Float write whatever the call's dataType, so the calls given to
            // Run must write Float tags.
            io.tagKind = c.function == ZOR_FN_SINGLE_WRITE ? ZOR_KIND_WRITE_FLOAT : 0;
            io.value = &value;
            RequestBlock request{&instance, c.function, {}, &io};
            const zor::HostResult result = c.function == ZOR_FN_SINGLE_READ
                                               ? zor::SingleRead(fake, &request)
                                               : zor::SingleWrite(fake, &request);

            // SingleRead and SingleWrite do not log the entry themselves, so the test writes the
            // line. The trace decoder needs it to know the function and where a call begins.
            Write(t, ZOR_LOG_TRACE, Said(MessageId::kEntered, c.function - 1));
            zorhealth::TransactionTrace classifier;
            classifier.Begin();
            for (const zortest::LogEntry& e : zortest::Logs()) {
                t += 1000;
                Write(t, e.level, e.text);
                // The classifier sees the live message with its format, while the decoder has only
                // the finished text from the log. That both reach the same failure is what the
                // tests compare.
                classifier.OnMessage(e.level, e.format.c_str(), e.text.c_str());
            }
            kinds.push_back(
                zorhealth::FailureName(classifier.Finish(zor::ToHostCode(result), true).failure));
            t += 100000;
        }
    }

    void Write(int64_t t, int32_t level, const std::string& text) {
        // Both logs get the identical line, stamp included, so the event log is the trace with its
        // lower levels left out and the order kept.
        traceLog.push_back(hostlog::FormatLogLine(t, level, text));
        if (level >= ZOR_LOG_EVENT) {
            eventLog.push_back(traceLog.back());
        }
    }

    // Unlike the free Decode, which this one hides inside the fixture, it takes complete log lines
    // and returns the exchanges themselves, so that tests can look at fields Carried leaves out.
    static std::vector<linetap::Exchange> Decode(const std::vector<std::string>& log) {
        tapt::RecordingSink sink;
        linetap::TraceDecoder decoder(sink);
        for (const std::string& line : log) {
            decoder.Feed(line);
        }
        decoder.Finish();
        return sink.exchanges;
    }

    static std::vector<std::string> CarriedAll(const std::vector<linetap::Exchange>& xs) {
        std::vector<std::string> out;
        for (const auto& x : xs) {
            out.push_back(Carried(x));
        }
        return out;
    }

    std::vector<std::string> traceLog;
    std::vector<std::string> eventLog;
    std::vector<std::string> kinds;  // the classifier's, per call
};

TEST_F(Replay, TheTraceAndTheClassifierTellTheDriversCallsAlike) {
    const std::string ok = tapt::Frame("12.5");
    // Six calls, six endings: a byte that is not STX and then a good reply; 70000, above the 65535
    // an Unsigned16 holds; a reply cut short and then four silences; a write that times out at
    // each attempt; a value the driver will not send, so that no attempt is made; and five
    // silences.
    Run({
        {ZOR_FN_SINGLE_READ, "151", ZOR_TYPE_FLOAT, 0, {"x", ok}},
        {ZOR_FN_SINGLE_READ, "155", ZOR_TYPE_UNSIGNED16, 0, {tapt::Frame("70000")}},
        {ZOR_FN_SINGLE_READ,
         "151",
         ZOR_TYPE_FLOAT,
         0,
         {"\x02"
          "12",
          "", "", "", ""}},
        {ZOR_FN_SINGLE_WRITE, "101", ZOR_TYPE_FLOAT, 12.5f, {}, true},
        {ZOR_FN_SINGLE_WRITE, "101", ZOR_TYPE_FLOAT, 1e12f, {}},
        {ZOR_FN_SINGLE_READ, "151", ZOR_TYPE_FLOAT, 0, {"", "", "", "", ""}},
    });
    // A call is named after its last attempt. The third began with a reply cut short but ended in
    // silence, so it is no_reply, not incomplete_reply.
    EXPECT_EQ(kinds, (std::vector<std::string>{"none", "out_of_range", "no_reply", "port_error",
                                               "not_sent", "no_reply"}));

    const std::vector<linetap::Exchange> traced = Decode(traceLog);
    // The tag shows only where a message names it, as the one for a failed read does at the end of
    // calls 3 and 6. The timed-out write of call 4 fails five times without naming 101. Attempt 0
    // in call 5 marks a request that was never sent.
    EXPECT_EQ(CarriedAll(traced), (std::vector<std::string>{
                                      "1 SingleRead - a1 bad_first_byte p50",
                                      "1 SingleRead - a2 accepted",
                                      "2 SingleRead - a1 out_of_range answered",
                                      "3 SingleRead 151 a1 incomplete_reply got \x02"
                                      "12 p50",
                                      "3 SingleRead 151 a2 no_reply p50",
                                      "3 SingleRead 151 a3 no_reply p50",
                                      "3 SingleRead 151 a4 no_reply p50",
                                      "3 SingleRead 151 a5 no_reply p50",
                                      "4 SingleWrite - a1 port_error p50",
                                      "4 SingleWrite - a2 port_error p50",
                                      "4 SingleWrite - a3 port_error p50",
                                      "4 SingleWrite - a4 port_error p50",
                                      "4 SingleWrite - a5 port_error p50",
                                      "5 SingleWrite - a0 not_sent",
                                      "6 SingleRead 151 a1 no_reply p50",
                                      "6 SingleRead 151 a2 no_reply p50",
                                      "6 SingleRead 151 a3 no_reply p50",
                                      "6 SingleRead 151 a4 no_reply p50",
                                      "6 SingleRead 151 a5 no_reply p50",
                                  }));
    // The last attempt of each call, as the trace tells it, is the classifier's kind.
    std::vector<std::string> lastOfCall(kinds.size());
    for (const auto& x : traced) {
        // Calls count from 1. The attempts come in order, so a later one overwrites an earlier one
        // and the last remains.
        lastOfCall[x.call - 1] = x.failureName.empty() ? "none" : x.failureName;
    }
    EXPECT_EQ(lastOfCall, kinds);
    // Index 8 is the first attempt of call 4: calls 1 to 3 take 2, 1 and 5 exchanges before it.
    EXPECT_EQ(traced[8].failure, "the write timed out: the rest of the frame was discarded");
}

// A log of events only holds no attempt's reason: each read that gave up is a call of its
// own that failed, never an attempt answered and accepted.
TEST_F(Replay, ALogOfEventsShowsAFailedReadAsFailed) {
    // The middle call succeeds and logs no event, so three calls leave two lines, and the decoder
    // numbers the failed ones 1 and 2. A successful call cannot be seen in such a log.
    Run({
        {ZOR_FN_SINGLE_READ, "151", ZOR_TYPE_FLOAT, 0, {"", "", "", "", ""}},
        {ZOR_FN_SINGLE_READ, "151", ZOR_TYPE_FLOAT, 0, {tapt::Frame("12.5")}},
        {ZOR_FN_SINGLE_READ, "251", ZOR_TYPE_FLOAT, 0, {"", "", "", "", ""}},
    });
    ASSERT_EQ(eventLog.size(), 2u);
    // The 32 is the level in the line: the message for a failed read is an event, while the
    // reasons of its attempts are logged below that level.
    EXPECT_NE(eventLog[0].find(" 32 " + Said(MessageId::kReadFailed, "151")), std::string::npos)
        << eventLog[0];
    const std::vector<linetap::Exchange> events = Decode(eventLog);
    // Nor which attempt gave up, nor the pauses: only the call and its result.
    EXPECT_EQ(CarriedAll(events),
              (std::vector<std::string>{"1 ? 151 a? unexplained", "2 ? 251 a? unexplained"}));
    // With the attempts unknown, the line leaves the word out altogether and the JSON has null, so
    // that a reader does not take the failure for that of attempt 1.
    for (const auto& x : events) {
        EXPECT_EQ(linetap::ExchangeLine(x).find("accepted"), std::string::npos)
            << linetap::ExchangeLine(x);
        EXPECT_EQ(linetap::ExchangeLine(x).find("attempt"), std::string::npos)
            << linetap::ExchangeLine(x);
        EXPECT_NE(linetap::ExchangeJson(x).find("\"attempt\":null"), std::string::npos);
    }
    // The trace of the same run holds the attempts: every call's lines are traced ones.
    tapt::RecordingSink sink;
    // Built here and not through Decode, because SawTrace is asked of the decoder itself.
    linetap::TraceDecoder decoder(sink);
    for (const std::string& line : traceLog) {
        decoder.Feed(line);
    }
    decoder.Finish();
    EXPECT_TRUE(decoder.SawTrace());
    for (const auto& x : sink.exchanges) {
        // The flag belongs to each exchange, so the loop also covers the middle call, which left
        // no line in the event log.
        EXPECT_FALSE(x.attemptsUnknown) << Carried(x);
    }
}

}  // namespace
