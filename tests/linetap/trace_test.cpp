// Reading a host library log back as exchanges: the driver's attempt trace, its failure
// messages, and lines that are not the driver's.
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

TEST(TraceDecoder, AttemptsPausesAndFailuresBecomeExchanges) {
    const std::vector<std::string> log = {
        "2026-12-18T17:51:42.900Z  8 ZORLW:Entered ZorMain(), with function 4",
        "2026-12-18T17:51:42.917Z  8 ZORLW: Attempt 1 sends \\x02151\\x97\\x03",
        "2026-12-18T17:51:42.934Z  8 ZORLW: Attempt 1 received 8 bytes: \\x0299.25\\x07\\x03",
        "some other program's line",
        "2026-12-18T17:51:43.000Z  8 ZORLW: Attempt 1 sends \\x02186\\x9f\\x03",
        "2026-12-18T17:51:44.001Z  8 ZORLW: Failed to read first character from PLC.",
        "2026-12-18T17:51:44.001Z  8 ZORLW: Attempt 1 failed, pause 50 ms",
        "2026-12-18T17:51:44.051Z  8 ZORLW: Attempt 2 sends \\x02186\\x9f\\x03",
        "2026-12-18T17:51:44.060Z  8 ZORLW: Failed - first character isn't STX.",
        "2026-12-18T17:51:44.060Z  8 ZORLW: Attempt 2 failed, pause 50 ms\r",
        "2026-12-18T17:51:44.110Z  8 ZORLW: Attempt 3 sends \\x02186\\x9f\\x03",
        "2026-12-18T17:51:45.111Z  8 ZORLW: Failed to read a character from PLC",
        "2026-12-18T17:51:45.111Z  8 ZORLW: Could not find end of message!",
        "2026-12-18T17:51:45.111Z  8 ZORLW: The read message is \\x021\\x1b",
        "2026-12-18T17:51:45.111Z  8 ZORLW: Attempt 3 failed, pause 50 ms",
        "2026-12-18T17:51:45.161Z  8 ZORLW: Attempt 4 sends \\x02186\\x9f\\x03",
        "2026-12-18T17:51:45.170Z  8 ZORLW: Attempt 4 received 4 bytes: \\x021\\x85\\x03",
        "2026-12-18T17:51:45.171Z  8 ZORLW: Wrong Check sum.",
        "2026-12-18T17:51:45.180Z  8 ZORLW: Attempt 1 sends \\x02151\\x97\\x03",
        "2026-12-18T17:51:45.190Z 32 ZORLW: Input kept arriving past the drain's limit of 1200 "
        "bytes.",
        "2026-12-18T17:51:45.190Z  8 ZORLW: Attempt 1 failed, pause 50 ms",
        "2026-12-18T17:51:45.200Z  8 ZORLW: Attempt 1 sends \\x0210112.500000H\\x03",
        "2026-12-18T17:51:45.230Z  8 ZORLW: Attempt 1 received 4 bytes: \\x02\\x06\\x06\\x03",
        "2026-12-18T17:51:45.231Z 32 Something else entirely",
    };
    tapt::RecordingSink sink;
    linetap::TraceDecoder decoder(sink);
    for (const std::string& line : log) {
        decoder.Feed(line);
    }
    decoder.Finish();
    EXPECT_EQ(decoder.Lines(), log.size());
    EXPECT_EQ(decoder.Skipped(), 2u);
    ASSERT_EQ(sink.exchanges.size(), 7u);
    const auto& x = sink.exchanges;
    EXPECT_EQ(linetap::ExchangeLine(x[0]),
              "2026-12-18T17:51:42.917Z #1 attempt 1 read 151 feeder 1 present feed rate, sum ok "
              "-> value \"99.25\" = 99.25, sum ok, 17.000 ms");
    EXPECT_EQ(x[1].attempt, 1);
    EXPECT_FALSE(x[1].answered);
    EXPECT_EQ(x[1].failure, "no first byte");
    EXPECT_EQ(x[1].pauseMs, 50);
    EXPECT_EQ(x[2].failure, "first byte not STX");
    EXPECT_EQ(x[3].failure, "the reply stopped: \\x021\\x1b");
    EXPECT_EQ(x[4].attempt, 4);
    EXPECT_FALSE(x[4].replyInfo.checksum.Ok());
    EXPECT_EQ(x[5].failure, "the line kept talking through the drain: nothing sent");
    EXPECT_EQ(x[6].requestInfo.kind, linetap::RequestKind::kWrite);
    EXPECT_EQ(x[6].replyInfo.kind, linetap::ReplyKind::kAck);
    EXPECT_EQ(sink.AnomalyNames(),
              (std::vector<std::string>{"bytes-before-stx", "no-etx", "bad-checksum"}));
    const std::string line = linetap::ExchangeLine(x[3]);
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << "the log's bytes stay escaped";
}

}  // namespace
