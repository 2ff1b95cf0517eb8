// The host library stand-in itself: log lines, escaping, level filter, client table. Its
// lines are read back by the log's own reader (holnet/log_line.h).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "holnet/holnet_config.h"
#include "holnet/log_line.h"

namespace {

std::string TempPath(const char* name) {
    const char* dir = std::getenv("TMPDIR");
#if defined(_WIN32)
    if (!dir) {
        dir = std::getenv("TEMP");
    }
#endif
    std::string path = std::string(dir ? dir : "/tmp") + "/" + name;
    std::remove(path.c_str());
    return path;
}

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Holnet, WritesOneEscapedLinePerCallAboveTheLevel) {
    std::string path = TempPath("holnet_test.log");
    ASSERT_EQ(HolSetLogFile(path.c_str()), 0);
    HolSetLogLevel(32);
    err(8, "hidden %d", 1);
    err(32, "ZORLW: frame %s end",
        "\x02"
        "151\x97\x03");
    err(32, "back\\slash %d", -7);
    HolSetLogLevel(8);
    err(8, "trace %s", "shown");
    ASSERT_EQ(HolSetLogFile(nullptr), 0);

    std::string log = ReadAll(path);
    EXPECT_EQ(log.find("hidden"), std::string::npos);
    EXPECT_NE(log.find(" 32 ZORLW: frame \\x02151\\x97\\x03 end\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" 32 back\\slash -7\n"), std::string::npos) << log;
    EXPECT_NE(log.find("  8 trace shown\n"), std::string::npos) << log;
    int lines = 0;
    for (char c : log) {
        lines += c == '\n';
        EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "raw byte in log";
    }
    EXPECT_EQ(lines, 3);
    std::remove(path.c_str());
}

// A backslash is doubled only where it would otherwise start an escape, so device names
// stay readable and every line still decodes to exactly the bytes logged.
TEST(Holnet, EscapesOnlyWhatADecoderCouldMisread) {
    struct Case {
        std::string raw;
        std::string logged;
    };
    const Case cases[] = {
        {"\\\\.\\COM12", "\\\\\\.\\COM12"},
        {"a\\b", "a\\b"},
        {"a\\xb", "a\\\\xb"},
        {"end\\", "end\\"},
        {"\\\x02", "\\\\\\x02"},
        {"\\\x97x", "\\\\\\x97x"},
        {"\\\\\\", "\\\\\\\\\\"},
    };
    std::string path = TempPath("holnet_escape_test.log");
    ASSERT_EQ(HolSetLogFile(path.c_str()), 0);
    HolSetLogLevel(32);
    for (const Case& c : cases) {
        err(32, "[%s]", c.raw.c_str());
    }
    // Every byte next to a backslash, and every byte after an escaped one.
    std::string all;
    for (int b = 1; b < 256; ++b) {
        all += '\\';
        all += static_cast<char>(b);
        all += '\x01';
        all += static_cast<char>(b);
    }
    err(32, "[%s]", all.c_str());
    ASSERT_EQ(HolSetLogFile(nullptr), 0);

    std::istringstream log(ReadAll(path));
    std::string line;
    size_t i = 0;
    while (std::getline(log, line)) {
        const std::string text =
            line.substr(line.find('[') + 1, line.rfind(']') - line.find('[') - 1);
        if (i < std::size(cases)) {
            EXPECT_EQ(text, cases[i].logged) << "raw: " << cases[i].raw;
            EXPECT_EQ(hostlog::UnescapeLogText(text), cases[i].raw);
        } else {
            EXPECT_EQ(hostlog::UnescapeLogText(text), all);
        }
        ++i;
    }
    EXPECT_EQ(i, std::size(cases) + 1);
    std::remove(path.c_str());
}

TEST(Holnet, AnUnopenableLogFileKeepsTheOldTarget) {
    EXPECT_EQ(HolSetLogFile("/nonexistent-dir/x/y.log"), 1);
}

TEST(Holnet, ClientsGetIdsAndTheConfiguredVersion) {
    uint8_t id = 0x20;
    ASSERT_EQ(HolMkClient("ZorQk7Tm05", 1, 0, &id), 0);
    EXPECT_NE(id, 0x20);
    EXPECT_EQ(HolClientCount(), 1);
    uint16_t version = 0;
    char text[100] = {};
    HolSetVersion(819);
    EXPECT_EQ(HolGetHolnetVer(id, &version, text), 0);
    EXPECT_EQ(version, 819);
    EXPECT_STRNE(text, "");
    EXPECT_EQ(HolRmClient(id), 0);
    EXPECT_EQ(HolClientCount(), 0);
    EXPECT_NE(HolRmClient(id), 0);  // already removed
    HolSetVersion(820);
}

TEST(Holnet, MkClientCanBeMadeToFail) {
    HolSetMkClientResult(5);
    uint8_t id = 0x20;
    EXPECT_EQ(HolMkClient("x", 1, 0, &id), 5);
    EXPECT_EQ(id, 0x20);
    EXPECT_EQ(HolClientCount(), 0);
    HolSetMkClientResult(0);
}

struct Seen {
    std::vector<std::string> lines;
};

void HOL_API Collect(void* context, int32_t level, const char* format, const char* text) {
    static_cast<Seen*>(context)->lines.push_back(std::to_string(level) + "|" + format + "|" + text);
}

// A host program sees the trace through its sink even while the log file keeps only
// events, and sees the bytes as they were, not the log's escaped form.
TEST(Holnet, TheSinkSeesItsOwnLevelsWithFormatAndRawText) {
    std::string path = TempPath("holnet_sink_test.log");
    ASSERT_EQ(HolSetLogFile(path.c_str()), 0);
    HolSetLogLevel(32);
    Seen seen;
    HolSetLogSink(&Collect, &seen, 8);
    err(8, "frame %s", "\x02\x97");
    err(32, "event %d", 7);
    err(4, "below the sink %d", 1);
    HolSetLogSink(nullptr, &seen, 8);
    err(32, "after removal");
    ASSERT_EQ(HolSetLogFile(nullptr), 0);

    ASSERT_EQ(seen.lines.size(), 2u);
    EXPECT_EQ(seen.lines[0], "8|frame %s|frame \x02\x97");
    EXPECT_EQ(seen.lines[1], "32|event %d|event 7");
    std::string log = ReadAll(path);
    EXPECT_EQ(log.find("frame"), std::string::npos) << log;
    EXPECT_NE(log.find(" 32 event 7\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" 32 after removal\n"), std::string::npos) << log;
    std::remove(path.c_str());
}

// The line the stand-in writes reads back as its time stamp, level and exact bytes.
TEST(LogLine, ReadsBackWhatItWrites) {
    std::string all;
    for (int b = 0; b < 256; ++b) {
        all += '\\';
        all += static_cast<char>(b);
        all += static_cast<char>(b);
    }
    // 2026-12-18T17:51:42.917Z
    const int64_t t = 1797616302917000;
    for (const int32_t level : {8, 32, 1234}) {
        const std::string line = hostlog::FormatLogLine(t, level, all);
        for (const char c : line) {
            ASSERT_TRUE(c >= 0x20 && c < 0x7f) << "raw byte in the line";
        }
        const auto parts = hostlog::ReadLogLine(line);
        ASSERT_TRUE(parts.has_value()) << line;
        EXPECT_EQ(parts->stamp, "2026-12-18T17:51:42.917Z");
        EXPECT_EQ(parts->level, level);
        EXPECT_EQ(parts->text, all);
    }
    EXPECT_EQ(hostlog::FormatLogLine(t, 8, "x"), "2026-12-18T17:51:42.917Z  8 x");
    // The host library's own form, on its stack: the same line, and a buffer too small
    // for it holds its start, terminated.
    char line[hostlog::LogLineCapacity(1024)];
    const size_t n = hostlog::FormatLogLineInto(line, sizeof line, t, 32, all);
    EXPECT_EQ(std::string(line, n), hostlog::FormatLogLine(t, 32, all));
    char small[12];
    EXPECT_EQ(hostlog::FormatLogLineInto(small, sizeof small, t, 8, "x"), 11u);
    EXPECT_STREQ(small, "2026-12-18T");
    for (const char* bad : {"", "2026-12-18T17:51:42.917Z", "2026-12-18 17:51:42.917Z  8 x",
                            "2026-12-18T17:51:42.917Z x", "2026-12-18T17:51:42.917Z  8"}) {
        EXPECT_FALSE(hostlog::ReadLogLine(bad).has_value()) << bad;
    }
}

}  // namespace
