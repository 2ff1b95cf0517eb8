// The figures the integrator's guide works out from the driver's rules (a silent
// controller's cost, the drain's and a call's bounds, line times), computed here from the
// driver's own constants and formulas: a rule that changes makes the guide's figure fail.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "protocol/frames.h"
#include "protocol/reply.h"
#include "serial/lifecycle.h"
#include "serial/port.h"
#include "transactions/transactions.h"

namespace {

// The guide with every run of blanks and line ends as one space, so that a sentence
// reads the same wherever the text wraps.
std::string GuideText() {
    std::ifstream in(ZOR_GUIDE);
    std::stringstream raw;
    raw << in.rdbuf();
    std::string text;
    for (const char c : raw.str()) {
        const bool blank = c == ' ' || c == '\n' || c == '\t';
        if (!blank || (!text.empty() && text.back() != ' ')) {
            text += blank ? ' ' : c;
        }
    }
    return text;
}

std::string Seconds(uint64_t ms, int decimals) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f s", decimals, static_cast<double>(ms) / 1000.0);
    return buf;
}

constexpr LineParams Line8N1(uint16_t baud) {
    return {baud, 8, 0, 0};
}

// What a silent controller costs a call: every attempt waits T from when the request has
// left the port, then pauses.
uint64_t SilentCallMs(const LineParams& line, uint32_t timeoutMs) {
    return zor::kAttempts *
           (timeoutMs + zor::LineTimeMs(line, zor::kReadRequestLength) + zor::kAttemptPauseMs);
}

TEST(GuideFiguresTest, EachComputedFigureIsTheDriversOwn) {
    const std::string guide = GuideText();
    const LineParams b2400 = Line8N1(2400), b9600 = Line8N1(9600), b50 = Line8N1(50);
    // Init hands the port the block's timeout unchanged: 20 units are 200 ms.
    const uint32_t t200 = 20 * 10;
    const uint32_t defaultT = zor::kOpenReadTimeoutMs;
    const std::string drainBytes = std::to_string(zor::kDrainMaxBlocks * zor::kDrainChunk);
    const struct {
        const char* what;
        std::string text;
    } figures[] = {
        {"a silent controller at the default timeout",
         Seconds(SilentCallMs(b2400, defaultT), 3) +
             " with the default 1 s at 2400 baud (6 bytes take " +
             std::to_string(zor::LineTimeMs(b2400, zor::kReadRequestLength)) + " ms)"},
        {"the drain's bound",
         "(at most " + drainBytes + " bytes, about " + std::to_string(zor::kDrainBoundMs) + " ms)"},
        {"L15 and L29", "(" + std::to_string(zor::LineTimeMs(b9600, zor::kFloatFrameLength)) +
                            " and " + std::to_string(zor::LineTimeMs(b9600, zor::kMaxReplyTail)) +
                            " ms at 9600 baud 8N1)"},
        {"a call's bound", Seconds(zor::CallBoundMs(b9600, 100), 1) + " at T = 100 ms and " +
                               Seconds(zor::CallBoundMs(b9600, 1000), 1) +
                               " at T = 1 s at 9600 baud"},
        {"the longest a gateway's write waits: one poll call, then its own",
         "twice the bound of a call (\"Every call is bounded\" above): " +
             Seconds(2 * zor::CallBoundMs(b9600, 100), 1) + " at `--timeout 100` and " +
             Seconds(2 * zor::CallBoundMs(b9600, 1000), 1) +
             " at the default 1000 ms, at 9600 baud"},
        {"a request's line time at 50 baud",
         "at 50 baud a 6-byte request takes " +
             Seconds(zor::LineTimeMs(b50, zor::kReadRequestLength), 1)},
        {"attempts on a silent controller at --timeout 200",
         "`zorlw --timeout 200` at 2400 baud makes the attempts on a silent controller " +
             std::to_string(SilentCallMs(b2400, t200) / zor::kAttempts) +
             " ms apart (T, the request's " +
             std::to_string(zor::LineTimeMs(b2400, zor::kReadRequestLength)) + " ms and the " +
             std::to_string(zor::kAttemptPauseMs) + " ms pause), not " +
             std::to_string(SilentCallMs(b2400, defaultT) / zor::kAttempts) + " ms"},
        {"the bench row of a silent controller at T = 100 ms",
         "against " + std::to_string(SilentCallMs(b9600, 100)) + " ms for 5 x (T + " +
             std::to_string(zor::LineTimeMs(b9600, zor::kReadRequestLength)) + " ms + " +
             std::to_string(zor::kAttemptPauseMs) + " ms) and " +
             std::to_string(SilentCallMs(b9600, defaultT)) + " ms had Init made T 1 s"},
        {"the line flags Init records",
         "Init always records the word " + std::to_string(zor::kInitLineFlags) + " (line flags " +
             std::to_string(zor::kInitLineFlags) + "), which asks for none of them"},
    };
    for (const auto& f : figures) {
        EXPECT_NE(guide.find(f.text), std::string::npos)
            << f.what << ": the guide should say \"" << f.text << "\"";
    }
    // The word 8 asks for no mode of either line, as the guide says of it.
    EXPECT_EQ(zor::DtrControlFor(zor::kInitLineFlags), zor::DtrControlFor(0));
    EXPECT_EQ(zor::RtsControlFor(zor::kInitLineFlags), zor::RtsControlFor(0));
}

}  // namespace
