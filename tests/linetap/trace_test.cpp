// Reading a host library log back as the driver's calls and attempts: its entry trace, its
// failure messages, and lines that are not the driver's.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "linetap/report.h"
#include "linetap/trace_log.h"
#include "tests/linetap/linetap_support.h"

namespace {

TEST(LogLine, ParsesTheHostLibraryFormatOnly) {
    const auto line = linetap::ParseLogLine("2026-12-18T17:51:42.917Z  8 ZORLW: x \\x02\\\\y");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->level, 8);
    EXPECT_EQ(line->text, "ZORLW: x \x02\\y");
    EXPECT_EQ(linetap::UtcText(line->time), "2026-12-18T17:51:42.917Z");
    for (const char* bad : {"", "garbage", "2026-12-18 17:51:42.917Z  8 ZORLW",
                            "2026-13-18T17:51:42.917Z  8 ZORLW: x", "2026-12-18T17:51:42.917Z x"}) {
        EXPECT_FALSE(linetap::ParseLogLine(bad).has_value()) << bad;
    }
}

// What a log can carry of each attempt: "call function tag attempt outcome [pause]".
std::string Carried(const linetap::Exchange& x) {
    std::string s = std::to_string(x.call) + " " + (x.function.empty() ? "?" : x.function) + " " +
                    (x.requestInfo.tag.empty() ? "-" : x.requestInfo.tag) + " a" +
                    std::to_string(x.attempt) + " " +
                    (x.resultUnknown         ? "unknown"
                     : x.failureName.empty() ? "accepted"
                                             : x.failureName);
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

std::vector<std::string> Decode(const std::vector<std::string>& texts, uint64_t* skipped) {
    tapt::RecordingSink sink;
    linetap::TraceDecoder decoder(sink);
    for (const std::string& t : texts) {
        // Most lines are the driver's at the trace level; a line that begins with '!' is
        // given as it is.
        decoder.Feed(t[0] == '!' ? t.substr(1) : "2026-12-18T17:51:42.917Z  8 " + t);
    }
    decoder.Finish();
    *skipped = decoder.Skipped();
    std::vector<std::string> out;
    for (const auto& x : sink.exchanges) {
        out.push_back(Carried(x));
    }
    return out;
}

constexpr const char* kRead = "ZORLW:Entered ZorMain(), with function 4";
constexpr const char* kWrite = "ZORLW:Entered ZorMain(), with function 6";
constexpr const char* kSilent = "ZORLW: Failed to read first character from PLC.";

TEST(TraceDecoder, CallsAttemptsFailuresAndPausesAsTheDriverLogsThem) {
    struct Case {
        const char* name;
        std::vector<std::string> log;
        std::vector<std::string> carried;
        uint64_t skipped = 0;
    };
    const std::vector<Case> cases = {
        {"a call with no failure message was answered at its first attempt; the last call's "
         "end is not in the log",
         {kRead, kRead},
         {"1 SingleRead - a1 accepted", "2 SingleRead - a1 unknown"}},
        {"a silent controller: five attempts, five pauses, the tag at the end",
         {kRead, kSilent, kSilent, kSilent, kSilent, kSilent,
          "ZORLW: Failed to read reply from PLC,GAS:151."},
         {"1 SingleRead 151 a1 no_reply p50", "1 SingleRead 151 a2 no_reply p50",
          "1 SingleRead 151 a3 no_reply p50", "1 SingleRead 151 a4 no_reply p50",
          "1 SingleRead 151 a5 no_reply p50"}},
        {"a failed attempt and then the call's end: the next attempt was accepted",
         {kRead, "ZORLW: Failed - first character isn't STX.", kWrite},
         {"1 SingleRead - a1 bad_first_byte p50", "1 SingleRead - a2 accepted",
          "2 SingleWrite - a1 unknown"}},
        {"a reply cut short, with the bytes it held",
         {kRead, "ZORLW: Failed to read a character from PLC",
          "ZORLW: Could not find end of message!", "ZORLW: The read message is \\x021\\x1b"},
         {"1 SingleRead - a1 incomplete_reply got \x02"
          "1\x1b p50",
          "1 SingleRead - a2 unknown"}},
        {"judged replies end the call without a pause",
         {kRead, "ZORLW: Wrong Check sum.", kWrite, "ZORLW : Fail on writing to PLC,GAS:101.",
          kRead, "ZORLW: Reply text is not a number: 9x"},
         {"1 SingleRead - a1 bad_checksum answered", "2 SingleWrite 101 a1 refused answered",
          "3 SingleRead - a1 not_a_number answered"}},
        {"a write the driver would not send",
         {kWrite, "ZORLW:Error try to operate SingleWrite() on read GAS: 151"},
         {"1 SingleWrite 151 a0 not_sent"}},
        {"the drain: a failed flush still sends, a line that kept talking fails the attempt",
         {kRead, "ZORLW:Fail to flush comm port.", kRead,
          "!2026-12-18T17:51:45.190Z 32 ZORLW: Input kept arriving past the drain's limit of "
          "1200 bytes."},
         {"1 SingleRead - a1 accepted", "2 SingleRead - a1 port_error p50",
          "2 SingleRead - a2 unknown"}},
        {"other functions are calls without exchanges; other lines are skipped",
         {"ZORLW:Entered ZorMain(), with function 1", "ZORLW: Warm Start.", "garbage",
          "!some other program's line", "ZORLW: a message the driver never wrote",
          "!2026-12-18T17:51:45.231Z 32 Something else entirely"},
         {},
         4},
        {"a log that begins within a call",
         {kSilent, "ZORLW: Failed to read reply from PLC"},
         {"1 ? - a1 no_reply p50"}},
        {"a sixth failure without an entry line begins a call of its own",
         {kRead, kSilent, kSilent, kSilent, kSilent, kSilent, kSilent},
         {"1 SingleRead - a1 no_reply p50", "1 SingleRead - a2 no_reply p50",
          "1 SingleRead - a3 no_reply p50", "1 SingleRead - a4 no_reply p50",
          "1 SingleRead - a5 no_reply p50", "2 ? - a1 no_reply p50", "2 ? - a2 unknown"}},
    };
    for (const Case& c : cases) {
        uint64_t skipped = 0;
        EXPECT_EQ(Decode(c.log, &skipped), c.carried) << c.name;
        EXPECT_EQ(skipped, c.skipped) << c.name;
    }
}

TEST(TraceDecoder, TheLinesSayWhatTheLogCannotAndKeepItsBytesEscaped) {
    tapt::RecordingSink sink;
    linetap::TraceDecoder decoder(sink);
    for (const char* line : {
             "2026-12-18T17:51:42.900Z  8 ZORLW:Entered ZorMain(), with function 4",
             "2026-12-18T17:51:43.000Z  8 ZORLW:Entered ZorMain(), with function 4",
             "2026-12-18T17:51:43.100Z  8 ZORLW: Could not find end of message!",
             "2026-12-18T17:51:43.100Z  8 ZORLW: The read message is \\x02\\x1b[2J\r",
             "2026-12-18T17:51:43.200Z 32 ZORLW: Failed to read reply from PLC,GAS:1\\x1b.",
         }) {
        decoder.Feed(line);
    }
    decoder.Finish();
    EXPECT_EQ(decoder.Calls(), 2u);
    ASSERT_GE(sink.exchanges.size(), 2u);
    EXPECT_EQ(linetap::ExchangeLine(sink.exchanges[0]),
              "2026-12-18T17:51:42.900Z #1 call 1 SingleRead (tag not logged) attempt 1 -> "
              "answered and accepted (the log shows no frames)");
    EXPECT_EQ(linetap::ExchangeLine(sink.exchanges[1]),
              "2026-12-18T17:51:43.100Z #2 call 2 SingleRead 1\\x1b attempt 1 -> "
              "incomplete_reply: \"\\x02\\x1b[2J\"; pause 50 ms");
    EXPECT_EQ(linetap::ExchangeJson(sink.exchanges[0]),
              "{\"type\":\"exchange\",\"n\":1,\"time\":\"2026-12-18T17:51:42.900Z\",\"call\":1,"
              "\"function\":\"SingleRead\",\"attempt\":1,\"request\":{\"hex\":null,\"kind\":"
              "\"read\",\"tag\":null},\"reply\":null,\"answered\":true,\"failure\":null,"
              "\"detail\":null}");
    for (const auto& x : sink.exchanges) {
        EXPECT_EQ(linetap::ExchangeLine(x).find('\x1b'), std::string::npos);
        EXPECT_EQ(linetap::ExchangeJson(x).find('\x1b'), std::string::npos);
    }
}

}  // namespace
