#include "linetap/trace_log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "linetap/decoder.h"
#include "linetap/escape.h"

namespace linetap {
namespace {

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool Digits(const std::string& s, size_t at, size_t n, int* out) {
    if (at + n > s.size()) {
        return false;
    }
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') {
            return false;
        }
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
}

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
    int y, mo, d, h, mi, s, ms;
    if (line.size() < 28 || !Digits(line, 0, 4, &y) || line[4] != '-' || !Digits(line, 5, 2, &mo) ||
        line[7] != '-' || !Digits(line, 8, 2, &d) || line[10] != 'T' || !Digits(line, 11, 2, &h) ||
        line[13] != ':' || !Digits(line, 14, 2, &mi) || line[16] != ':' ||
        !Digits(line, 17, 2, &s) || line[19] != '.' || !Digits(line, 20, 3, &ms) ||
        line[23] != 'Z' || line[24] != ' ') {
        return std::nullopt;
    }
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) {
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
    const int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    out.time = ((days * 86400 + h * 3600 + mi * 60 + s) * 1000 + ms) * 1000;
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
