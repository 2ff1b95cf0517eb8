// zorlw trace: a host's log read back as the driver's calls and attempts.
#include <CLI/CLI.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "entry/messages.h"
#include "linetap/report.h"
#include "linetap/trace_log.h"
#include "media/json_writer.h"
#include "media/text_media.h"
#include "programs/zorlw/exit_codes.h"
#include "programs/zorlw/line_commands.h"

namespace zorlw {
namespace {

// Said once, where a log was written above the trace level: what it cannot show, and how
// to get a log that does.
constexpr char kNoTraceNote[] =
    "this log has no trace lines: attempts and pauses are not shown, only each call the "
    "driver logged an event of, with its result; set HOLNET_LOG_LEVEL=8 (zorlw: --log-level "
    "trace) for a log that shows them";

// Receives what the decoder makes of the log and, for each item, adds it to the summary and prints
// it at once. The summary is held by reference and must outlive the sink; RunTraceCommand prints
// the totals from it at the end.
class PrintingSink final : public linetap::Sink {
  public:
    PrintingSink(bool json, linetap::Summary& summary) : json_(json), summary_(summary) {}
    void OnExchange(const linetap::Exchange& x) override {
        // The note comes ahead of the first exchange it explains, and Note sees to it that later
        // ones do not repeat it.
        if (x.attemptsUnknown) {
            Note();
        }
        summary_.Add(x);
        std::printf("%s\n", (json_ ? linetap::ExchangeJson(x) : linetap::ExchangeLine(x)).c_str());
    }
    void OnAnomaly(const linetap::Anomaly& a) override {
        summary_.Add(a);
        std::printf("%s\n", (json_ ? linetap::AnomalyJson(a) : linetap::AnomalyLine(a)).c_str());
    }
    void Note() {
        if (noted_) {
            return;
        }
        noted_ = true;
        if (json_) {
            zorhealth::JsonWriter w;
            w.Object().Key("type").String("note").Key("note").String("no_trace_lines");
            w.Key("message").String(kNoTraceNote).End();
            std::printf("%s\n", w.Text().c_str());
        } else {
            std::printf("note: %s\n", kNoTraceNote);
        }
    }

  private:
    bool json_;
    linetap::Summary& summary_;
    bool noted_ = false;
};

// What the start of an input that holds no line of the host library's log is, for the
// message that refuses it.
class InputSniffer {
  public:
    // A line of input before the first line of the log's form.
    void Line(const std::string& line) {
        // Blank lines count for nothing, so a file of empty lines is still told as empty. The
        // first other line is kept, cut to 60 characters, to be quoted in the message.
        if (line.find_first_not_of(" \t\r") == std::string::npos) {
            return;
        }
        ++lines_;
        if (first_.empty()) {
            first_ = line.substr(0, 60);
        }
    }
    // Bytes no text log holds: the host library escapes every byte outside printable ASCII.
    void Bytes(const char* bytes, size_t count) {
        for (size_t i = 0; i < count && !binary_; ++i) {
            binary_ = bytes[i] == '\0';
        }
        // File signatures stand at the very start, so they are looked for in the first block
        // alone: classic pcap in either byte order, and pcapng.
        if (!sawAny_ && count >= 4) {
            const unsigned char* b = reinterpret_cast<const unsigned char*>(bytes);
            pcap_ = (b[0] == 0xd4 && b[1] == 0xc3 && b[2] == 0xb2 && b[3] == 0xa1) ||
                    (b[0] == 0xa1 && b[1] == 0xb2 && b[2] == 0xc3 && b[3] == 0xd4) ||
                    (b[0] == 0x0a && b[1] == 0x0d && b[2] == 0x0d && b[3] == 0x0a);
        }
        sawAny_ = sawAny_ || count > 0;
    }
    // Enough seen to say that this is no host log: binary data, or this many lines of
    // another form (a log may begin with a cut line or a few of another program's).
    bool Decided() const { return binary_ || pcap_ || lines_ >= 16; }
    bool Empty() const { return lines_ == 0 && !binary_ && !pcap_; }
    // Goes from the surest sign to the vaguest. A capture is tested before binary data because it
    // commonly holds zero bytes as well and would get the less useful answer.
    std::string What() const {
        if (pcap_) {
            return "a packet capture (zorlw tap --pcap writes these: open it in Wireshark or "
                   "tshark)";
        }
        if (binary_) {
            return "binary data (it holds zero bytes)";
        }
        if (!sawAny_ || lines_ == 0) {
            return "no lines (it is empty)";
        }
        const std::string first = "; its first line: \"" + zorhealth::VisibleBytes(first_) + "\"";
        if (first_[first_.find_first_not_of(" \t")] == '{') {
            return "lines of JSON (a zorlw poll --json log? zorlw report reads those)" + first;
        }
        if (first_.find(zor::kMessagePrefix) != std::string::npos) {
            return "the driver's messages in another line format (another host's log?)" + first;
        }
        return "text of another form" + first;
    }

  private:
    uint64_t lines_ = 0;
    std::string first_;
    bool sawAny_ = false;
    bool binary_ = false;
    bool pcap_ = false;
};

// Set by the signal handler, which is installed for --follow alone; without it Ctrl-C ends the
// program in the usual way.
std::atomic<bool> gStop{false};

void OnStopSignal(int) {
    gStop.store(true);
}

}  // namespace

// Reads the input in blocks, cuts it into lines and feeds them to the decoder, which reports to
// the sink; the sniffer looks on until the first host line is found. At the end of the file
// --follow waits and reads on; otherwise, or after a stop, the decoder is finished and the totals
// are printed.
int RunTraceCommand(const std::vector<std::string>& args) {
    CLI::App app{
        "zorlw trace: read a host library log written at the trace level (--log-level trace, "
        "HOLNET_LOG_LEVEL=8) back as the driver's calls and their attempts: each failed "
        "attempt's failure and pause, and the tag or the bytes where the driver logged them. "
        "The driver logs no frame, so an attempt that was answered and accepted shows as such "
        "and no more; zorlw tap shows the line itself. A log of events only shows each call "
        "that logged an event, with its result"};
    app.name("zorlw trace");
    std::string path;
    bool json = false;
    bool follow = false;
    app.add_option("LOGFILE", path, "the log; - reads standard input")->required();
    app.add_flag("--json", json, "one JSON object per attempt");
    app.add_flag("-f,--follow", follow,
                 "go on reading what is added to the log, as tail -f does, until Ctrl-C");
    app.footer(ExitHelp("trace"));
    if (int rc = 0; !ParseOwnCommandLine(app, args, &rc)) {
        return rc;
    }
    if (follow && path == "-") {
        std::fprintf(stderr,
                     "zorlw: trace: --follow reads a file as it grows; standard input is read to "
                     "its end without it\n");
        return kExitUsage;
    }
    const std::string shown = path == "-" ? "standard input" : zorhealth::VisibleBytes(path);
    std::ifstream file;
    std::istream* in = &std::cin;
    if (path != "-") {
        std::error_code ec;
        // On POSIX systems opening a directory for reading can succeed and fail only at the first
        // read, so it is refused here with a clear message.
        if (std::filesystem::is_directory(path, ec)) {
            std::fprintf(stderr, "zorlw: trace: %s is a directory, not a log\n", shown.c_str());
            return kExitNoInput;
        }
        // Binary, so that the stream's position is a plain byte offset that can be compared with
        // the file's size when following.
        file.open(path, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "zorlw: trace: cannot read %s: %s\n", shown.c_str(),
                         std::strerror(errno));
            return kExitNoInput;
        }
        in = &file;
    }
    gStop.store(false);
    if (follow) {
        std::signal(SIGINT, OnStopSignal);
        std::signal(SIGTERM, OnStopSignal);
        std::fprintf(stderr, "zorlw: trace: following %s as it grows; Ctrl-C stops\n",
                     shown.c_str());
    }
    linetap::Summary summary;
    PrintingSink sink(json, summary);
    linetap::TraceDecoder decoder(sink);
    InputSniffer sniffer;
    auto notALog = [&] {
        std::fprintf(stderr,
                     "zorlw: trace: %s is not a host library log: it holds %s. zorlw trace reads "
                     "the log the host library writes, one message a line: the UTC time, the "
                     "level and the text, as in \"2026-12-18T17:51:42.917Z  8 ZORLW:Entered "
                     "ZorMain(), with function 3\"\n",
                     shown.c_str(), sniffer.What().c_str());
        return kExitBadInput;
    };
    // A host library's line is a few kilobytes at most; a longer one is no line of its
    // and is skipped, so that a log without line ends costs no more than its bound.
    constexpr size_t kMaxLine = 64 * 1024;
    std::string line;
    bool tooLong = false;
    // The decoder sees the line first: once it has counted a host line, the sniffer is shown
    // neither that line nor a later one.
    auto feed = [&](const std::string& text) {
        decoder.Feed(text);
        if (decoder.HostLines() == 0) {
            sniffer.Line(text);
        }
    };
    char block[8192];
    for (;;) {
        // The last read of a file comes up short and reports failure, yet its bytes still count,
        // hence the gcount test. A file of 10000 bytes gives 8192, then 1808 with a failed read,
        // then 0, which ends the loop.
        while (in->read(block, sizeof block) || in->gcount() > 0) {
            const std::streamsize got = in->gcount();
            if (decoder.HostLines() == 0) {
                sniffer.Bytes(block, static_cast<size_t>(got));
            }
            for (std::streamsize i = 0; i < got; ++i) {
                if (block[i] != '\n') {
                    // The line stops growing at 65536 characters; the next one marks it too long,
                    // and the rest is read past up to the line end.
                    if (line.size() < kMaxLine) {
                        line.push_back(block[i]);
                    } else {
                        tooLong = true;
                    }
                    continue;
                }
                // An over-long line goes in as an empty one, so the decoder still gets one Feed
                // per line.
                feed(tooLong ? std::string() : line);
                line.clear();
                tooLong = false;
            }
            // Refuses early, so that a huge file of another kind is not read to its end.
            if (decoder.HostLines() == 0 && sniffer.Decided()) {
                return notALog();
            }
            // Standard output is normally fully buffered when it is a pipe or a file; without a
            // flush per block its reader would not see new lines as they come.
            if (follow) {
                std::fflush(stdout);
            }
        }
        if (in->bad()) {
            std::fprintf(stderr, "zorlw: trace: cannot read %s: %s\n", shown.c_str(),
                         std::strerror(errno));
            return kExitNoInput;
        }
        // The stop is looked at after the file has been read to its present end, so what was
        // logged up to then is still decoded.
        if (!follow || gStop.load()) {
            break;
        }
        // At the log's end: wait for more, as tail -f does. A line still being written
        // stays in `line` until its end comes.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Reaching the end set the end and fail bits; until they are cleared each read fails at
        // once and tellg gives -1.
        in->clear();
        if (file.is_open()) {
            std::error_code ec;
            const auto size = std::filesystem::file_size(path, ec);
            const std::streamoff at = file.tellg();
            // A size below the position read up to means the file was cut: at 5000 with a size of
            // 1200, reading starts over at 0. The summary keeps what it has counted so far.
            if (!ec && at > 0 && size < static_cast<uintmax_t>(at)) {
                std::fprintf(stderr, "zorlw: trace: %s was truncated: reading it from its start\n",
                             shown.c_str());
                file.seekg(0);
                line.clear();
            }
        }
    }
    // The last line may have no line end; it is fed all the same.
    if (!line.empty() || tooLong) {
        feed(tooLong ? std::string() : line);
    }
    // A log still empty when a follow is stopped is a log yet to be written.
    if (decoder.HostLines() == 0 && !(follow && sniffer.Empty())) {
        return notALog();
    }
    // Finish comes before the totals are printed, so that anything it still hands to the sink is
    // in them.
    decoder.Finish();
    if (!decoder.SawTrace()) {
        sink.Note();
    }
    const std::string skipped = std::to_string(decoder.Skipped());
    if (json) {
        const std::string text = summary.Json([&](zorhealth::JsonWriter& w) {
            w.Key("calls").Int(decoder.Calls()).Key("lines").Int(decoder.Lines());
            w.Key("skipped").Int(decoder.Skipped()).Key("trace_lines").Bool(decoder.SawTrace());
        });
        std::printf("%s\n", text.c_str());
    } else {
        std::printf("%s", summary
                              .Text("calls: " + std::to_string(decoder.Calls()) +
                                    "\nlines: " + std::to_string(decoder.Lines()) + ", skipped " +
                                    skipped + " (not the driver's trace)\n")
                              .c_str());
    }
    // Failed calls in the log do not change the exit code: it tells whether the log could be read.
    return kExitOk;
}

}  // namespace zorlw
