// Captures: the file layout, and Debian's tshark reading the project's captures with the
// project's dissector, field for field what the tap decoded.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "linetap/decoder.h"
#include "linetap/escape.h"
#include "linetap/pcap.h"
#include "tests/linetap/linetap_support.h"

namespace {

using linetap::Direction;

// Binary mode keeps Windows from translating line ends, which would change both the bytes and the
// size. A file that cannot be opened gives an empty string.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Pcap, HeaderAndRecordLayout) {
    // Little-endian fields: the magic a1b2c3d4 for stamps in microseconds, version 2.4, two zero
    // words, a snapshot length of 65535, and link type 0x93 = 147, the first of those set aside
    // for private use.
    EXPECT_EQ(linetap::Hex(linetap::PcapFileHeader()),
              "d4 c3 b2 a1 02 00 04 00 00 00 00 00 00 00 00 00 ff ff 00 00 93 00 00 00");
    // The stamp splits into whole seconds, 1766000000 = 0x69430580, and the rest in microseconds,
    // 250001 = 0x0003d091. Both lengths are 5 for a frame of four bytes, because a direction byte,
    // 01 for the host's side, is written ahead of it.
    linetap::Chunk c{Direction::kToHost, 1766000000LL * 1000000 + 250001,
                     "\x02"
                     "1\x31\x03"};
    EXPECT_EQ(linetap::Hex(linetap::PcapRecord(c)),
              "80 05 43 69 91 d0 03 00 05 00 00 00 05 00 00 00 01 02 31 31 03");
}

// A long stray run keeps its start: the record's original length is the run's.
TEST(Pcap, AStrayRunKeepsItsStartAndItsLength) {
    // The captured length is 4, the direction byte and the three bytes kept. The original length
    // is 70000 + 1 = 70001 = 0x11171, so the direction byte is counted there too.
    const linetap::Chunk c{Direction::kToHost, 0, "UUU", 70000};
    EXPECT_EQ(linetap::Hex(linetap::PcapRecord(c)),
              "00 00 00 00 00 00 00 00 04 00 00 00 71 11 01 00 01 55 55 55");
}

TEST(Pcap, WriterFlushesEveryRecordAndReportsAFolderItCannotWrite) {
    const std::string path = "linetap_writer_test.pcap";
    linetap::PcapWriter w;
    std::string error;
    ASSERT_TRUE(w.Open(path, &error)) << error;
    ASSERT_TRUE(w.Write({Direction::kToDevice, 5, tapt::Frame("151")}, &error));
    // Read back while the writer is still open, so bytes held in a buffer would be missing. The
    // sum is the file header, one record header, and the direction byte with the six bytes of the
    // frame.
    EXPECT_EQ(ReadAll(path).size(), 24u + 16u + 7u) << "a written record is in the file";
    EXPECT_TRUE(w.Close(&error));
    std::remove(path.c_str());

    linetap::PcapWriter bad;
    EXPECT_FALSE(bad.Open("no-such-folder/x.pcap", &error));
    // Only the start of the message is compared, as the reason after the colon comes from the
    // system.
    EXPECT_NE(error.find("cannot write no-such-folder/x.pcap: "), std::string::npos) << error;
}

// Passes each chunk to the capture and keeps a copy, so that chunk i in memory is record i in the
// file. The comparison with tshark's rows rests on that.
class RecordingWriter final : public linetap::Sink {
  public:
    explicit RecordingWriter(linetap::PcapWriter& w) : w_(w) {}
    void OnChunk(const linetap::Chunk& c) override {
        std::string error;
        // The result is not looked at here: a record that failed to reach the file shows up later
        // as a row count that differs from chunks.
        w_.Write(c, &error);
        chunks.push_back(c);
    }
    void OnExchange(const linetap::Exchange& x) override { exchanges.push_back(x); }
    std::vector<linetap::Chunk> chunks;
    std::vector<linetap::Exchange> exchanges;

  private:
    // Not owned: the writer has to outlive this sink, so the tests declare it first.
    linetap::PcapWriter& w_;
};

// A session with the shapes a line shows: reads, a write, a command, a refusal, noise,
// a wrong checksum, a checksum byte equal to ETX, a second reply, a reply without end.
void WriteSession(linetap::LineDecoder& decoder) {
    const linetap::Micros t0 = 1766000000LL * 1000000;
    struct Step {
        Direction d;
        std::string bytes;
        // Microseconds from t0, in rising order; the response times checked against tshark are
        // differences between these.
        int us;
    };
    // Each step becomes one chunk, so a step's index is also its row in tshark's output, and its
    // frame number less one. The first reply to 386 holds a quote, an escape byte and a backslash
    // to exercise the escaping.
    const std::vector<Step> steps = {
        {Direction::kToDevice, tapt::Frame("151"), 0},
        {Direction::kToHost, tapt::Frame("99.25"), 14732},
        {Direction::kToDevice, tapt::Frame("10112.500000"), 20000},
        {Direction::kToHost, tapt::Frame("\x06"), 31000},
        {Direction::kToDevice, tapt::Frame("107"), 40000},
        {Direction::kToHost, tapt::Frame("!"), 45500},
        {Direction::kToDevice, tapt::Frame("255"), 50000},
        {Direction::kToHost, "\xa4\xcc", 51000},
        {Direction::kToHost,
         "\x02"
         "1\x85\x03",
         60001},
        {Direction::kToDevice, tapt::Frame("181"), 70000},
        {Direction::kToHost, tapt::Frame("12.99"), 80000},
        {Direction::kToDevice, tapt::Frame("386"), 90000},
        {Direction::kToHost, tapt::Frame("3\"\x1b[2J\\"), 95000},
        {Direction::kToHost, tapt::Frame("3"), 99000},
        {Direction::kToDevice, tapt::Frame("152"), 100000},
        {Direction::kToHost,
         "\x02"
         "38.3",
         101000},
    };
    for (const Step& s : steps) {
        decoder.Feed(s.d, s.bytes.data(), s.bytes.size(), t0 + s.us);
    }
    // The last reply has no ETX and nothing comes after it, so it is Finish that ends it and
    // brings out the sixteenth chunk.
    decoder.Finish(t0 + 200000);
}

#if defined(_WIN32)

// tshark runs natively: the Win32 build leaves this capture for the test after it
// (test_linetap_win32_capture), which reads it with tshark and the dissector.
TEST(PcapWin32, WritesTheSessionForTshark) {
    linetap::PcapWriter w;
    std::string error;
    ASSERT_TRUE(w.Open("linetap_session_win32.pcap", &error)) << error;
    RecordingWriter sink(w);
    linetap::LineDecoder decoder(sink, {});
    WriteSession(decoder);
    ASSERT_TRUE(w.Close(&error));
    // One chunk for each of the sixteen steps, the noise and the unfinished reply included.
    EXPECT_EQ(sink.chunks.size(), 16u);
}

#else

// Runs a command and returns its standard output.
std::string Output(const std::string& command) {
    // Stays empty when the command cannot be started. The exit status is not reported, so a
    // command that fails shows as missing rows in the caller.
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        return out;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    pclose(p);
    return out;
}

// Splits tshark's output into lines and each line at its tabs. Empty fields are kept because
// columns are found by position: "a\t\tb" gives "a", "" and "b".
std::vector<std::vector<std::string> > Rows(const std::string& text) {
    std::vector<std::vector<std::string> > rows;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        size_t start = 0;
        for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
            fields.push_back(line.substr(start, tab - start));
        }
        // What follows the last tab, or the whole line if it has none. An empty last column is
        // thus still counted.
        fields.push_back(line.substr(start));
        rows.push_back(fields);
    }
    return rows;
}

class PcapTshark : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::system("command -v tshark >/dev/null 2>&1") != 0) {
            // A fatal failure in SetUp keeps the test body from running. It fails rather than
            // skips, so a machine without tshark does not look like a pass.
            FAIL() << "tshark is not installed: scripts/setup installs it (Debian package tshark)";
        }
    }
    // Returns one line for each packet, with the columns in the order of the -e options in fields.
    // The source folder is a string literal joined to the command at compile time.
    std::string Tshark(const std::string& path, const std::string& fields) {
        return Output("tshark -X lua_script:" ZOR_SOURCE_DIR "/contrib/wireshark/zorlw.lua -r " +
                      path + " -T fields -E separator=/t " + fields + " 2>/dev/null");
    }
};

TEST_F(PcapTshark, FieldsEqualWhatTheTapDecoded) {
    const std::string path = "linetap_tshark_test.pcap";
    linetap::PcapWriter w;
    std::string error;
    ASSERT_TRUE(w.Open(path, &error)) << error;
    RecordingWriter sink(w);
    linetap::LineDecoder decoder(sink, {});
    WriteSession(decoder);
    // Closed before tshark is started, so that it reads a finished file.
    ASSERT_TRUE(w.Close(&error));

    // Without the dissector: the file reads whole.
    const std::string plain = Output("tshark -r " + path + " -T fields -e frame.len 2>/dev/null");
    EXPECT_EQ(Rows(plain).size(), sink.chunks.size()) << plain;

    const auto rows = Rows(Tshark(path,
                                  "-e zorlw.direction -e zorlw.kind -e zorlw.tag -e zorlw.feeder "
                                  "-e zorlw.operation_name -e zorlw.value_text -e "
                                  "zorlw.checksum.status -e zorlw.stray -e zorlw.partial"));
    // Fatal, since from here on a row and a chunk are matched by index.
    ASSERT_EQ(rows.size(), sink.chunks.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        ASSERT_EQ(rows[i].size(), 9u) << i;
        EXPECT_EQ(rows[i][0], std::to_string(static_cast<int>(sink.chunks[i].direction))) << i;
    }
    // Each exchange's request and reply, as the tap decoded them.
    size_t row = 0;
    for (const linetap::Exchange& x : sink.exchanges) {
        // Moves forward only, as exchanges come in the order of their requests. The row stays on
        // its match, which is enough because the session sends no request twice.
        while (row < rows.size() && !(sink.chunks[row].direction == Direction::kToDevice &&
                                      sink.chunks[row].bytes == x.request)) {
            ++row;
        }
        ASSERT_LT(row, rows.size()) << x.number;
        const auto& q = rows[row];
        EXPECT_EQ(q[1], linetap::RequestKindName(x.requestInfo.kind)) << x.number;
        EXPECT_EQ(q[2], x.requestInfo.tag);
        EXPECT_EQ(q[3], std::to_string(x.requestInfo.feeder));
        EXPECT_EQ(q[4], x.requestInfo.op->label);
        EXPECT_EQ(q[5], linetap::EscapeText(x.requestInfo.valueText));
        EXPECT_EQ(q[6], x.requestInfo.checksum.Ok() ? "good" : "bad");
        // The request for 152 gets only a reply without end, which does not count as an answer, so
        // there is no reply row to compare.
        if (!x.answered) {
            continue;
        }
        // The reply need not be the next row: after the request for 255 come the noise and then
        // the reply, so the search passes over one row.
        size_t reply = row + 1;
        while (reply < rows.size() && sink.chunks[reply].bytes != x.reply) {
            ++reply;
        }
        ASSERT_LT(reply, rows.size()) << x.number;
        const auto& r = rows[reply];
        EXPECT_EQ(r[1], linetap::ReplyKindName(x.replyInfo.kind)) << x.number;
        EXPECT_EQ(r[5], linetap::EscapeText(x.replyInfo.text)) << x.number;
        EXPECT_EQ(r[6], x.replyInfo.checksum.Ok() ? "good" : "bad") << x.number;
    }
    // Stray bytes and the frame without end, escaped.
    EXPECT_EQ(rows[7][1], "stray");
    // Row 7 is the eighth step, the two noise bytes sent before the reply to 255.
    EXPECT_EQ(rows[7][7], "\\xa4\\xcc");
    EXPECT_EQ(rows.back()[1], "partial");
    EXPECT_EQ(rows.back()[8], "\\x0238.3");

    // Pairing and response times, to the microsecond.
    const auto times = Rows(Tshark(path,
                                   "-e frame.number -e zorlw.request_in -e "
                                   "zorlw.response_time"));
    ASSERT_EQ(times.size(), rows.size());
    // tshark counts frames from 1, so row 1 is frame 2 and answers frame 1. The reply was fed at
    // 14732 microseconds and the request at 0.
    EXPECT_EQ(times[1][1], "1");
    EXPECT_EQ(times[1][2], "0.014732000");
    // The write went out at 20000 microseconds and its acknowledgement came at 31000.
    EXPECT_EQ(times[3][2], "0.011000000");
    // The second reply to 386 is marked as such.
    const std::string dup = Tshark(path, "-e zorlw.duplicate_of");
    // Frame 13 is the first reply to 386, at index 12 of the steps; the second reply is frame 14
    // and points back to it.
    EXPECT_NE(dup.find("13"), std::string::npos) << dup;
    // Nothing of the controller's escape sequence reaches tshark's output raw.
    const std::string all =
        Output("tshark -X lua_script:" ZOR_SOURCE_DIR "/contrib/wireshark/zorlw.lua -r " + path +
               " -V 2>/dev/null");
    EXPECT_EQ(all.find('\x1b'), std::string::npos);
    // The quote and the escape byte appear as hex escapes and the backslash is doubled.
    EXPECT_NE(all.find("3\\x22\\x1b[2J\\\\"), std::string::npos);
    std::remove(path.c_str());
}

// The dissector cannot link the operations table; its copy of the names is held to it.
TEST(PcapDissector, NamesEveryOperationAsTheTableDoes) {
    // If the script cannot be opened the text stays empty, and the search fails for every
    // operation.
    std::ifstream in(ZOR_SOURCE_DIR "/contrib/wireshark/zorlw.lua");
    std::stringstream lua;
    lua << in.rdbuf();
    // Checked in one direction: an operation absent from the script fails, while an extra entry in
    // the script goes unnoticed.
    for (const zor::Operation& op : zor::kOperations) {
        // The search is for this exact spelling, brackets, quotes and single spaces included, so
        // reformatting the script's table breaks the test even with the names unchanged.
        const std::string entry = "[\"" + std::string(op.code) + "\"] = \"" + op.label + "\"";
        EXPECT_NE(lua.str().find(entry), std::string::npos) << entry;
    }
}

#endif

}  // namespace
