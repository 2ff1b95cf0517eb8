// What the tap and the trace decoder print: every line byte escaped for its medium, and
// the summary's figures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "tests/support/heap_in_use.h"

#include "holnet/log_line.h"
#include "linetap/escape.h"
#include "linetap/report.h"
#include "media/text_media.h"
#include "media/time_stamp.h"
#include "tests/linetap/linetap_support.h"

namespace {

// All 256 byte values in order, the zero byte included. The counter is an int because an unsigned
// char could not reach 256 and the loop would not end.
std::string AllBytes() {
    std::string s;
    for (int b = 0; b < 256; ++b) {
        s.push_back(static_cast<char>(b));
    }
    return s;
}

// Accepts 0x20 to 0x7e. Line breaks and tabs fail as well, so a string that passes also stays on
// one line. An empty string passes.
bool PrintableAscii(const std::string& s) {
    for (unsigned char c : s) {
        if (c < 0x20 || c >= 0x7f) {
            return false;
        }
    }
    return true;
}

TEST(Escaping, EveryByteComesOutAsPrintableAsciiAndReadsBack) {
    const std::string all = AllBytes();
    const std::string text = linetap::EscapeText(all);
    EXPECT_TRUE(PrintableAscii(text));
    // A quote comes out as \x22, so the text can stand between quotes in a line without ending
    // them early.
    EXPECT_EQ(text.find('"'), std::string::npos);
    // The host log's reader decodes this form too (it doubles every backslash).
    EXPECT_EQ(hostlog::UnescapeLogText(text), all);
    const std::string json = zorhealth::JsonString(all);
    EXPECT_TRUE(PrintableAscii(json));
    EXPECT_NE(json.find("\\u0000"), std::string::npos);
    EXPECT_NE(json.find("\\u00FF"), std::string::npos);
    EXPECT_NE(json.find("\\\""), std::string::npos);
    EXPECT_NE(json.find("\\\\"), std::string::npos);
    // The literal is split after \x02 because a hex escape takes every hex digit that follows:
    // "\x021" would be one escape, not 0x02 and then '1'.
    EXPECT_EQ(linetap::EscapeText("\x02"
                                  "1\\\"\x1b[2J"),
              "\\x021\\\\\\x22\\x1b[2J");
}

// A controller that sends terminal escapes, quotes and bytes that are not UTF-8 in its
// text reaches neither the terminal nor the JSON raw.
TEST(Reports, HostileReplyTextIsEscapedInLinesAndJson) {
    linetap::Exchange x;
    x.number = 1;
    x.request = tapt::Frame("151");
    x.requestInfo = linetap::DecodeRequest(x.request);
    x.answered = true;
    x.reply = tapt::Frame("\x1b]0;owned\x07\"\\\xff");
    x.replyInfo = linetap::DecodeReply(x.reply, &x.requestInfo);
    x.requestEnd = 1000;
    // 13345 - 1000 = 12345 microseconds between the end of the request and the end of the reply,
    // printed as 12.345 ms.
    x.replyEnd = 13345;
    const std::string line = linetap::ExchangeLine(x);
    EXPECT_TRUE(PrintableAscii(line)) << line;
    EXPECT_NE(line.find("\\x1b]0;owned\\x07\\x22\\\\\\xff"), std::string::npos) << line;
    EXPECT_NE(line.find("12.345 ms"), std::string::npos) << line;
    const std::string json = linetap::ExchangeJson(x);
    EXPECT_TRUE(PrintableAscii(json)) << json;
    EXPECT_NE(json.find("\"text\":\"\\u001B]0;owned\\u0007\\\"\\\\\\u00FF\""), std::string::npos)
        << json;

    linetap::Anomaly a;
    a.kind = linetap::AnomalyKind::kBytesBeforeStx;
    // A raw CR or LF here would break one anomaly into two lines of output.
    a.bytes = "\x1b[31m\r\n";
    EXPECT_TRUE(PrintableAscii(linetap::AnomalyLine(a)));
    EXPECT_TRUE(PrintableAscii(linetap::AnomalyJson(a)));
}

TEST(Reports, ExchangeLineNamesTheRequestAndTheReply) {
    linetap::Exchange x;
    x.number = 7;
    // The request's text is the tag 101 followed directly by the value 12.500000; the expected
    // line below shows the two apart again.
    x.request = tapt::Frame("10112.500000");
    x.requestInfo = linetap::DecodeRequest(x.request);
    x.answered = true;
    x.reply = tapt::Frame("\x06");
    x.replyInfo = linetap::DecodeReply(x.reply, &x.requestInfo);
    // Microseconds since the Unix epoch. The LL keeps the product from overflowing a 32-bit int,
    // and the .123456 s is printed as .123.
    x.requestEnd = 1766000000LL * 1000000 + 123456;
    x.replyEnd = x.requestEnd + 25000;
    EXPECT_EQ(linetap::ExchangeLine(x),
              "2025-12-17T19:33:20.123Z #7 write 101 feeder 1 feed rate setpoint \"12.500000\", "
              "sum ok -> ACK, sum ok, 25.000 ms");
    // The text "1" sums to 0x31 but the frame carries 0x85. It is no ACK either, and for a write
    // that decides the verdict: not-acknowledged, not bad-checksum.
    x.reply =
        "\x02"
        "1\x85\x03";
    x.replyInfo = linetap::DecodeReply(x.reply, &x.requestInfo);
    EXPECT_NE(linetap::ExchangeLine(x).find("sum BAD 0x85, expected 0x31"), std::string::npos);
    // What the driver makes of it: a write is accepted by its ACK alone.
    EXPECT_NE(linetap::ExchangeLine(x).find("the driver refuses it: not-acknowledged"),
              std::string::npos);
    EXPECT_NE(linetap::ExchangeJson(x).find("\"verdict\":\"not-acknowledged\""), std::string::npos);
}

// With --local-time the line shows the local time with its offset; the JSON stays UTC.
TEST(Reports, LocalTimeIsForTheLineOnly) {
#if defined(_WIN32)
    GTEST_SKIP() << "the local zone on Windows is the system's, not TZ's";
#else
    const char* was = std::getenv("TZ");
    // Copied before setenv, which may invalidate what getenv returned. Afterwards the old pointer
    // serves only to tell whether TZ was set at all.
    const std::string saved = was ? was : "";
    setenv("TZ", "Europe/Paris", 1);
    linetap::Exchange x;
    x.number = 7;
    x.request = tapt::Frame("151");
    x.requestInfo = linetap::DecodeRequest(x.request);
    x.requestEnd = 1766000000LL * 1000000 + 123456;
    linetap::Anomaly a;
    a.time = x.requestEnd;
    // A setting for the whole process. All four strings are made while it is on, and it and TZ are
    // put back before the first check, so later tests print UTC again.
    zorhealth::ShowLocalTime(true);
    const std::string line = linetap::ExchangeLine(x);
    const std::string anomaly = linetap::AnomalyLine(a);
    const std::string json = linetap::ExchangeJson(x);
    const std::string anomalyJson = linetap::AnomalyJson(a);
    zorhealth::ShowLocalTime(false);
    was ? setenv("TZ", saved.c_str(), 1) : unsetenv("TZ");
    tzset();
    EXPECT_EQ(line.rfind("2025-12-17 20:33:20.123+01:00 #7 read 151", 0), 0u) << line;
    EXPECT_EQ(anomaly.rfind("2025-12-17 20:33:20.123+01:00 ! ", 0), 0u) << anomaly;
    EXPECT_NE(json.find("\"time\":\"2025-12-17T19:33:20.123Z\""), std::string::npos) << json;
    EXPECT_NE(anomalyJson.find("\"time\":\"2025-12-17T19:33:20.123Z\""), std::string::npos)
        << anomalyJson;
#endif
}

TEST(Summary, CountsAndResponseQuantiles) {
    linetap::Summary s;
    for (int i = 1; i <= 20; ++i) {
        linetap::Exchange x;
        // The twentieth exchange is unanswered, so its 20 ms must stay out of the quantiles: the
        // sample is 1 to 19 ms, with its median at 10.
        x.answered = i != 20;
        x.requestEnd = 0;
        x.replyEnd = i * 1000;
        s.Add(x);
    }
    linetap::Anomaly a;
    a.kind = linetap::AnomalyKind::kLateReply;
    s.Add(a);
    s.Add(a);
    EXPECT_EQ(s.Exchanges(), 20u);
    EXPECT_EQ(s.Answered(), 19u);
    EXPECT_EQ(s.Anomalies(linetap::AnomalyKind::kLateReply), 2u);
    EXPECT_DOUBLE_EQ(s.ResponseMs(0), 1.0);
    EXPECT_DOUBLE_EQ(s.ResponseMs(0.5), 10.0);
    // The result is one of the measured times; linear interpolation between 18 and 19 would give
    // 18.1.
    EXPECT_DOUBLE_EQ(s.ResponseMs(0.95), 19.0);
    EXPECT_DOUBLE_EQ(s.ResponseMs(1), 19.0);
    EXPECT_NE(s.Text().find("late-reply 2"), std::string::npos);
    EXPECT_NE(s.Json().find("\"median\":10.000"), std::string::npos);
}

#if defined(__GLIBC__)
// The summary of a tap of any length is kept in flat memory.
TEST(Summary, CountsAnyNumberOfExchangesInFlatMemory) {
    linetap::Summary summary;
    linetap::Exchange x;
    x.answered = true;
    // A first thousand before the heap is measured, so that what the summary allocates once does
    // not count as growth.
    for (int i = 0; i < 1000; ++i) {
        x.replyEnd = x.requestEnd + 1000 + i;
        summary.Add(x);
    }
    const int64_t before = zortest::HeapInUse();
    for (int i = 0; i < 1000000; ++i) {
        // 7000 different response times, from 0.5 ms to about 259 ms. Keeping even eight bytes for
        // each exchange would take 8 MB, far over the 64 KiB allowed below.
        x.replyEnd = x.requestEnd + 500 + (i % 7000) * 37;
        summary.Add(x);
    }
    EXPECT_LT(zortest::HeapInUse() - before, 64 * 1024) << "bytes for a million exchanges";
    EXPECT_EQ(summary.Exchanges(), 1001000u);
}
#endif

}  // namespace
