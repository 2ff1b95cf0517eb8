#include "linetap/trace_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "health/text_media.h"
#include "linetap/decoder.h"
#include "linetap/escape.h"

namespace linetap {
namespace {

// "prefix" followed by a decimal number and then `after`; the rest after it in *rest.
bool Match(const std::string& text, const char* prefix, int* number, const char* after,
           std::string* rest) {
    const size_t n = std::strlen(prefix);
    if (text.compare(0, n, prefix) != 0) {
        return false;
    }
    size_t i = n;
    int v = 0;
    const size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 9) {
        v = v * 10 + (text[i++] - '0');
    }
    if (i == start) {
        return false;
    }
    const size_t m = std::strlen(after);
    if (text.compare(i, m, after) != 0) {
        return false;
    }
    *number = v;
    *rest = text.substr(i + m);
    return true;
}

}  // namespace

std::optional<LogLine> ParseLogLine(const std::string& line) {
    // 2026-12-18T17:40:01.123Z, a blank, the level right-aligned in two, a blank, text.
    int64_t time = 0;
    if (line.size() < 28 || line[10] != 'T' || line[19] != '.' || line[23] != 'Z' ||
        line[24] != ' ' || !zorhealth::ParseRfc3339(std::string_view(line).substr(0, 24), &time)) {
        return std::nullopt;
    }
    size_t i = 25;
    while (i < line.size() && line[i] == ' ') {
        ++i;
    }
    int level = 0;
    const size_t levelStart = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9' && i - levelStart < 4) {
        level = level * 10 + (line[i++] - '0');
    }
    if (i == levelStart || i >= line.size() || line[i] != ' ') {
        return std::nullopt;
    }
    LogLine out;
    out.time = time;
    out.level = level;
    out.text = UnescapeLogText(std::string_view(line).substr(i + 1));
    return out;
}

void TraceDecoder::EmitOpen() {
    if (haveOpen_) {
        sink_.OnExchange(open_);
        haveOpen_ = false;
    }
}

void TraceDecoder::Feed(const std::string& raw) {
    ++lines_;
    std::string line = raw;
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    const std::optional<LogLine> parsed = ParseLogLine(line);
    if (!parsed || parsed->text.rfind("ZORLW", 0) != 0) {
        ++skipped_;
        return;
    }
    const std::string& text = parsed->text;
    const Micros t = parsed->time;
    int n = 0;
    std::string rest;
    if (Match(text, "ZORLW: Attempt ", &n, " sends ", &rest)) {
        EmitOpen();
        open_ = Exchange{};
        open_.number = next_++;
        open_.attempt = n;
        open_.requestStart = open_.requestEnd = t;
        open_.request = rest;
        open_.requestInfo = DecodeRequest(rest);
        haveOpen_ = true;
        if (!open_.requestInfo.checksum.Ok()) {
            ReportChecksum(sink_, open_, Direction::kToDevice, rest, open_.requestInfo.checksum,
                           false, t);
        }
        return;
    }
    int count = 0;
    if (Match(text, "ZORLW: Attempt ", &n, " received ", &rest)) {
        std::string bytes;
        if (!haveOpen_ || !Match(rest, "", &count, " bytes: ", &bytes)) {
            ++skipped_;
            return;
        }
        // A zero byte ended the logged text: the rest of the frame is not in the log.
        if (static_cast<size_t>(count) > bytes.size()) {
            open_.failure = "the log shows " + std::to_string(bytes.size()) + " of its " +
                            std::to_string(count) + " bytes";
        }
        open_.answered = true;
        open_.replyEnd = t;
        open_.reply = bytes;
        open_.replyInfo = DecodeReply(bytes, &open_.requestInfo);
        const Exchange done = open_;
        EmitOpen();
        ReportChecksum(sink_, done, Direction::kToHost, bytes, done.replyInfo.checksum,
                       done.replyInfo.checksumIsEtx, t);
        return;
    }
    if (Match(text, "ZORLW: Attempt ", &n, " failed, pause ", &rest)) {
        if (haveOpen_) {
            open_.pauseMs = std::atoi(rest.c_str());
            EmitOpen();
        }
        return;
    }
    if (!haveOpen_) {
        return;  // the driver's other messages carry no exchange
    }
    if (text == "ZORLW:Fail to flush comm port.") {
        open_.failure = "the drain failed";
    } else if (text.rfind("ZORLW: Input kept arriving past the drain's limit", 0) == 0) {
        open_.failure = "the line kept talking through the drain: nothing sent";
    } else if (text == "ZORLW: Failed to read first character from PLC.") {
        open_.failure = "no first byte";
    } else if (text == "ZORLW: Failed - first character isn't STX.") {
        open_.failure = "first byte not STX";
        Anomaly an;
        an.kind = AnomalyKind::kBytesBeforeStx;
        an.time = t;
        an.direction = Direction::kToHost;
        an.request = open_.number;
        an.requestTag = open_.requestInfo.tag;
        sink_.OnAnomaly(an);
    } else if (text == "ZORLW: Failed to read a character from PLC") {
        open_.failure = "the reply stopped";
    } else if (text == "ZORLW: Could not find end of message!") {
        if (open_.failure.empty()) {
            open_.failure = "no ETX";
        }
    } else if (text.rfind("ZORLW: The read message is ", 0) == 0) {
        Anomaly an;
        an.kind = AnomalyKind::kNoEtx;
        an.time = t;
        an.direction = Direction::kToHost;
        an.bytes = text.substr(std::strlen("ZORLW: The read message is "));
        an.request = open_.number;
        an.requestTag = open_.requestInfo.tag;
        sink_.OnAnomaly(an);
        open_.failure += ": " + EscapeText(an.bytes);
    }
}

void TraceDecoder::Finish() {
    EmitOpen();
}

}  // namespace linetap
