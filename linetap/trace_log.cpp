#include "linetap/trace_log.h"

#include <charconv>
#include <cstring>
#include <string_view>

#include "health/failure_kind.h"
#include "health/text_media.h"
#include "linetap/escape.h"
#include "transactions/transactions.h"

namespace linetap {
namespace {

using zorhealth::FailureKind;

enum class Act : uint8_t {
    kEntry,          // a ZorMain call begins; the number is its function less one
    kAttemptFailed,  // one attempt's reception failed, of the kind given
    kReplyStopped,   // a byte of the reply did not come (the attempt's failure follows)
    kReceived,       // what an incomplete reply held
    kFlushFailed,    // the attempt's drain failed; it still sends and waits
    kLineTalking,    // the drain never ended: the attempt sent nothing and failed
    kAllFailed,      // the call gave up after its last attempt
    kVerdict,        // the reply (or the request) was judged: no further attempt
    kNotSent,        // the driver would not build the frame: no attempt at all
    kOther,          // the driver's, but about no exchange
};

struct Message {
    const char* format;
    Act act;
    FailureKind kind;
    bool namesTag;  // its %s is the tag
};

constexpr FailureKind kNone = FailureKind::kNone;

// The driver's messages, exactly as it passes them to err.
constexpr Message kMessages[] = {
    {"ZORLW:Entered ZorMain(), with function %d", Act::kEntry, kNone, false},
    {"ZORLW: Failed to read first character from PLC.", Act::kAttemptFailed, FailureKind::kNoReply,
     false},
    {"ZORLW: Failed - first character isn't STX.", Act::kAttemptFailed, FailureKind::kBadFirstByte,
     false},
    {"ZORLW: Failed to read a character from PLC", Act::kReplyStopped, kNone, false},
    {"ZORLW: Could not find end of message!", Act::kAttemptFailed, FailureKind::kIncompleteReply,
     false},
    {"ZORLW: The read message is %s", Act::kReceived, kNone, false},
    {"ZORLW:Fail to flush comm port.", Act::kFlushFailed, kNone, false},
    {"ZORLW: Input kept arriving past the drain's limit of %u bytes.", Act::kLineTalking,
     FailureKind::kPortError, false},
    {"ZORLW: Failed to read reply from PLC,GAS:%s.", Act::kAllFailed, kNone, true},
    {"ZORLW: Failed to read reply from PLC", Act::kAllFailed, kNone, false},
    {"ZORLW: Wrong sent message to PLC.", Act::kVerdict, FailureKind::kRefused, false},
    {"ZORLW : Fail on writing to PLC,GAS:%s.", Act::kVerdict, FailureKind::kRefused, true},
    {"ZORLW: Wrong Check sum.", Act::kVerdict, FailureKind::kBadChecksum, false},
    {"ZORLW: Reply text holds a zero byte.", Act::kVerdict, FailureKind::kNotANumber, false},
    {"ZORLW: Reply text is not a number: %s", Act::kVerdict, FailureKind::kNotANumber, false},
    {"ZORLW: Reply value is out of range for Unsigned16: %s", Act::kVerdict,
     FailureKind::kOutOfRange, false},
    {"ZORLW: Float value %f does not fit in a write frame.", Act::kNotSent, FailureKind::kNotSent,
     false},
    {"ZORLW: No write frame for tag kind %u.", Act::kNotSent, FailureKind::kNotSent, false},
    {"ZORLW:Error try to operate SingleWrite() on read GAS: %s", Act::kNotSent,
     FailureKind::kNotSent, true},
    {"ZORLW: SingleWrite() refused, GAS %s has no writable tag kind (%d)", Act::kNotSent,
     FailureKind::kNotSent, true},
    {"ZORLW :Block Parse failed Tag '%s', No block Support", Act::kOther, kNone, false},
    {"ZORLW: %s not opened: all %u ports of the port table are in use.", Act::kOther, kNone, false},
    {"ZORLW: Block Write not supported!", Act::kOther, kNone, false},
    {"ZORLW: ZOR does not support block read.", Act::kOther, kNone, false},
    {"ZORLW: GAS %s pass the Parse function.", Act::kOther, kNone, false},
    {"ZORLW: Parse failed. Invalid GAS : %s.", Act::kOther, kNone, false},
    {"ZORLW: Parse failed. Tag %s, type should be 'Float'", Act::kOther, kNone, false},
    {"ZORLW: Parse failed. Tag %s, type should be 'Unsigned16'", Act::kOther, kNone, false},
    {"ZORLW: LW Driver loaded successfully", Act::kOther, kNone, false},
    {"ZORLW: Warm Start.", Act::kOther, kNone, false},
    {"ZORLW:Exited ZorMain() invalid function number", Act::kOther, kNone, false},
    {"ZORLW:Exited ZorMain() pointer in ZorFunc[] is NULL", Act::kOther, kNone, false},
    {"ZORLW:Fail to close comm.", Act::kOther, kNone, false},
    {"ZORLW:Fail to open COMM port %s", Act::kOther, kNone, false},
};

// Whether text is what format makes of some arguments; the first argument in *first (the
// text of a %s, the digits of a number). A %s spans to the format's next literal text, or
// to the last place that text ends the line when nothing follows it, since a tag or a
// reply may hold anything, the literal included.
bool MatchFormat(std::string_view format, std::string_view text, std::string* first) {
    bool haveFirst = false;
    size_t f = 0, t = 0;
    while (f < format.size()) {
        if (format[f] != '%' || f + 1 >= format.size()) {
            if (t >= text.size() || text[t] != format[f]) {
                return false;
            }
            ++f, ++t;
            continue;
        }
        const char conv = format[f + 1];
        f += 2;
        size_t end = t;
        if (conv == 's') {
            const size_t next = format.find('%', f);
            const std::string_view literal = format.substr(f, next - f);
            if (next == std::string_view::npos) {
                if (text.size() - t < literal.size() ||
                    text.substr(text.size() - literal.size()) != literal) {
                    return false;
                }
                end = text.size() - literal.size();
            } else {
                end = text.find(literal, t);
                if (end == std::string_view::npos) {
                    return false;
                }
            }
        } else {
            // %d, %u, %f: a sign, digits and, for %f, a point.
            if (end < text.size() && text[end] == '-') {
                ++end;
            }
            while (end < text.size() &&
                   ((text[end] >= '0' && text[end] <= '9') || (conv == 'f' && text[end] == '.'))) {
                ++end;
            }
            if (end == t) {
                return false;
            }
        }
        if (!haveFirst) {
            first->assign(text.substr(t, end - t));
            haveFirst = true;
        }
        t = end;
    }
    return t == text.size();
}

// "SingleRead": the name of the function the entry trace numbers (its slot less one).
const char* FunctionName(int64_t logged) {
    if (logged < 0 || logged > 16) {
        return nullptr;
    }
    switch (logged + 1) {
        case 1:
            return "Init";
        case 2:
            return "WarmStart";
        case 3:
            return "Parse";
        case 4:
            return "BlockParse";
        case 5:
            return "SingleRead";
        case 6:
            return "BlockRead";
        case 7:
            return "SingleWrite";
        case 10:
            return "BlockWrite";
        case 11:
            return "Close";
        case 12:
            return "ClosePort";
        case 13:
            return "ReopenPort";
        case 14:
            return "GetInfo";
        case 15:
            return "Reconfigure";
        case 16:
            return "TagFormat";
    }
    return nullptr;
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

void TraceDecoder::Feed(const std::string& raw) {
    ++lines_;
    std::string line = raw;
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    const std::optional<LogLine> parsed = ParseLogLine(line);
    if (!parsed || !OnDriverText(parsed->text, parsed->time)) {
        ++skipped_;
    }
}

bool TraceDecoder::OnDriverText(const std::string& text, Micros time) {
    if (text.rfind("ZORLW", 0) != 0) {
        return false;
    }
    const Message* message = nullptr;
    std::string arg;
    for (const Message& m : kMessages) {
        if (MatchFormat(m.format, text, &arg)) {
            message = &m;
            break;
        }
    }
    if (message == nullptr) {
        return false;
    }
    if (message->act == Act::kEntry) {
        // Any digits may stand there: a number no slot has is a call of no known function.
        int64_t logged = kUnknownFunction;
        const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), logged);
        if (ec != std::errc() || end != arg.data() + arg.size() || logged < 0) {
            logged = kUnknownFunction;
        }
        BeginCall(logged, time);
        return true;
    }
    if (message->act == Act::kOther) {
        return true;
    }
    if (!inTransaction_) {
        // The log began within the call, or was written above the trace level: the call
        // is there, its function is not.
        BeginCall(kNoEntry, time);
    }
    if (message->namesTag) {
        tag_ = arg;
    }
    switch (message->act) {
        case Act::kAttemptFailed:
            Current(time).failureName = zorhealth::FailureName(message->kind);
            if (message->kind == FailureKind::kIncompleteReply && replyStopped_) {
                attempts_.back().failure = "the reply stopped";
            }
            FailAttempt(time);
            break;
        case Act::kReplyStopped:
            Current(time);
            replyStopped_ = true;
            break;
        case Act::kReceived:
            // It follows the attempt's failure, which closed the attempt.
            if (!attempts_.empty()) {
                attempts_.back().received = arg;
            }
            break;
        case Act::kFlushFailed:
            Current(time).failure = "the drain failed";
            break;
        case Act::kLineTalking: {
            Exchange& x = Current(time);
            x.failureName = zorhealth::FailureName(message->kind);
            x.failure = "the line kept talking through the drain: nothing sent";
            FailAttempt(time);
            break;
        }
        case Act::kAllFailed:
            callDone_ = true;
            break;
        case Act::kVerdict: {
            Exchange& x = Current(time);
            x.answered = true;
            x.failureName = zorhealth::FailureName(message->kind);
            x.failure = text;
            attemptOpen_ = false;
            callDone_ = true;
            break;
        }
        case Act::kNotSent: {
            Exchange& x = Current(time);
            x.attempt = 0;  // nothing went out
            x.failureName = zorhealth::FailureName(message->kind);
            x.failure = text;
            attemptOpen_ = false;
            callDone_ = true;
            break;
        }
        case Act::kEntry:
        case Act::kOther:
            break;
    }
    return true;
}

void TraceDecoder::BeginCall(int64_t logged, Micros time) {
    EndCall(false);
    ++call_;
    const char* name = FunctionName(logged);
    function_ = name ? name : "";
    entryMissing_ = logged == kNoEntry;
    const int64_t slot = logged + 1;
    inTransaction_ = logged == kNoEntry || slot == 5 || slot == 7;
    if (inTransaction_) {
        kind_ = slot == 5   ? RequestKind::kRead
                : slot == 7 ? RequestKind::kWrite
                            : RequestKind::kUnknown;
        Current(time);  // the first attempt, which leaves no line when it succeeds
    }
}

Exchange& TraceDecoder::Current(Micros time) {
    if (!attemptOpen_ && attempts_.size() >= static_cast<size_t>(zor::kAttempts)) {
        // A call makes at most five attempts: one more is a call whose entry line is
        // missing.
        BeginCall(kNoEntry, time);
    }
    if (!attemptOpen_) {
        Exchange x;
        x.fromLog = true;
        x.call = call_;
        x.function = function_;
        x.entryMissing = entryMissing_;
        x.attempt = static_cast<int>(attempts_.size()) + 1;
        x.requestInfo.kind = kind_;
        x.requestStart = x.requestEnd = time;
        attempts_.push_back(x);
        attemptOpen_ = true;
        replyStopped_ = false;
    }
    // The time of the last line that tells of the attempt.
    attempts_.back().requestEnd = time;
    return attempts_.back();
}

void TraceDecoder::FailAttempt(Micros time) {
    Exchange& x = attempts_.back();
    x.requestEnd = time;
    // The driver pauses after every attempt that failed, the last one too.
    x.pauseMs = static_cast<int>(zor::kAttemptPauseMs);
    attemptOpen_ = false;
}

void TraceDecoder::EndCall(bool logEnded) {
    if (inTransaction_) {
        // A failed attempt followed by the call's end, with no word that it gave up: the
        // next attempt was answered and accepted, and left no line. Where the log ends
        // instead, that attempt's end is not in it.
        if (!callDone_ && !attemptOpen_ && attempts_.size() < static_cast<size_t>(zor::kAttempts)) {
            Current(attempts_.empty() ? 0 : attempts_.back().requestEnd);
        }
        for (Exchange& x : attempts_) {
            const bool last = x.failureName.empty() && &x == &attempts_.back() && !callDone_;
            if (last && logEnded) {
                x.resultUnknown = true;
            } else if (last) {
                x.answered = true;  // no message after the attempt: its reply was accepted
            }
            x.requestInfo.tag = tag_;
            x.number = next_++;
            sink_.OnExchange(x);
        }
    }
    inTransaction_ = false;
    entryMissing_ = false;
    attempts_.clear();
    attemptOpen_ = false;
    callDone_ = false;
    replyStopped_ = false;
    tag_.clear();
}

void TraceDecoder::Finish() {
    EndCall(true);
}

}  // namespace linetap
