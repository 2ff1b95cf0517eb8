// zorlw trace: a host's log read back as the driver's calls and attempts.
#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "linetap/report.h"
#include "linetap/trace_log.h"
#include "programs/zorlw/exit_codes.h"
#include "programs/zorlw/line_commands.h"

namespace zorlw {
namespace {

class PrintingSink final : public linetap::Sink {
  public:
    PrintingSink(bool json, linetap::Summary& summary) : json_(json), summary_(summary) {}
    void OnExchange(const linetap::Exchange& x) override {
        summary_.Add(x);
        std::printf("%s\n", (json_ ? linetap::ExchangeJson(x) : linetap::ExchangeLine(x)).c_str());
    }
    void OnAnomaly(const linetap::Anomaly& a) override {
        summary_.Add(a);
        std::printf("%s\n", (json_ ? linetap::AnomalyJson(a) : linetap::AnomalyLine(a)).c_str());
    }

  private:
    bool json_;
    linetap::Summary& summary_;
};

}  // namespace

int RunTraceCommand(const std::vector<std::string>& args) {
    CLI::App app{
        "zorlw trace: read a host library log written at the trace level (--log-level trace, "
        "HOLNET_LOG_LEVEL=8) back as the driver's calls and their attempts: each failed "
        "attempt's failure and pause, and the tag or the bytes where the driver logged them. "
        "The driver logs no frame, so an attempt that was answered and accepted shows as such "
        "and no more; zorlw tap shows the line itself"};
    app.name("zorlw trace");
    std::string path;
    bool json = false;
    app.add_option("LOGFILE", path, "the log; - reads standard input")->required();
    app.add_flag("--json", json, "one JSON object per attempt");
    app.footer(ExitHelp("trace"));
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        const int rc = app.exit(e);
        return rc == 0 ? kExitOk : kExitUsage;
    }
    std::ifstream file;
    std::istream* in = &std::cin;
    if (path != "-") {
        file.open(path, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "zorlw: trace: cannot read %s: %s\n", path.c_str(),
                         std::strerror(errno));
            return kExitUsage;
        }
        in = &file;
    }
    linetap::Summary summary;
    PrintingSink sink(json, summary);
    linetap::TraceDecoder decoder(sink);
    // A host library's line is a few kilobytes at most; a longer one is no line of its
    // and is skipped, so that a log without line ends costs no more than its bound.
    constexpr size_t kMaxLine = 64 * 1024;
    std::string line;
    bool tooLong = false;
    char block[8192];
    while (in->read(block, sizeof block) || in->gcount() > 0) {
        const std::streamsize got = in->gcount();
        for (std::streamsize i = 0; i < got; ++i) {
            if (block[i] != '\n') {
                if (line.size() < kMaxLine) {
                    line.push_back(block[i]);
                } else {
                    tooLong = true;
                }
                continue;
            }
            decoder.Feed(tooLong ? std::string() : line);
            line.clear();
            tooLong = false;
        }
    }
    if (!line.empty() || tooLong) {
        decoder.Feed(tooLong ? std::string() : line);
    }
    decoder.Finish();
    const std::string skipped = std::to_string(decoder.Skipped());
    if (json) {
        std::printf("%s\n", summary
                                .Json("\"calls\":" + std::to_string(decoder.Calls()) +
                                      ",\"lines\":" + std::to_string(decoder.Lines()) +
                                      ",\"skipped\":" + skipped)
                                .c_str());
    } else {
        std::printf("%s", summary
                              .Text("calls: " + std::to_string(decoder.Calls()) +
                                    "\nlines: " + std::to_string(decoder.Lines()) + ", skipped " +
                                    skipped + " (not the driver's trace)\n")
                              .c_str());
    }
    return kExitOk;
}

}  // namespace zorlw
