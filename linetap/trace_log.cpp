#include "linetap/trace_log.h"

#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>

#include "entry/functions.h"
#include "entry/messages.h"
#include "holnet/log_line.h"
#include "media/text_media.h"
#include "outcomes/failure_kind.h"
#include "outcomes/message_meaning.h"
#include "transactions/transactions.h"

namespace linetap {
namespace {

using zorhealth::FailureKind;

using zorhealth::MessageAct;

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

}  // namespace

std::optional<LogLine> ParseLogLine(const std::string& line) {
    std::optional<hostlog::LogLineParts> parts = hostlog::ReadLogLine(line);
    int64_t time = 0;
    if (!parts || !zorhealth::ParseRfc3339(parts->stamp, &time)) {
        return std::nullopt;
    }
    LogLine out;
    out.time = time;
    out.level = parts->level;
    out.text = std::move(parts->text);
    return out;
}

void TraceDecoder::Feed(const std::string& raw) {
    ++lines_;
    std::string line = raw;
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    const std::optional<LogLine> parsed = ParseLogLine(line);
    if (!parsed) {
        ++skipped_;
        return;
    }
    ++hostLines_;
    const bool traced = parsed->level < ZOR_LOG_EVENT;
    if (!OnDriverText(parsed->text, parsed->time, traced)) {
        ++skipped_;
        return;
    }
    sawTrace_ = sawTrace_ || traced;
    if (callDone_) {
        // The driver's verdict is the call's last word: the call is shown now, not when
        // the next one begins, so that a log still being written shows it at once.
        EndCall(false);
    }
}

bool TraceDecoder::OnDriverText(const std::string& text, Micros time, bool traced) {
    if (text.rfind(zor::kMessagePrefix, 0) != 0) {
        return false;
    }
    // Where a text fits several formats (a %s holds anything, another message's words
    // too), the one whose literal beginning is longest logged it: the driver's text
    // begins with its format's words.
    const zorhealth::MessageMeaning* message = nullptr;
    std::string arg;
    size_t matchedHead = 0;
    for (const zor::Message& m : zor::kMessages) {
        const size_t head = std::strcspn(m.format, "%");
        std::string first;
        if ((message == nullptr || head > matchedHead) && MatchFormat(m.format, text, &first)) {
            message = &zorhealth::MeaningOf(m.id);
            matchedHead = head;
            arg = std::move(first);
        }
    }
    if (message == nullptr) {
        return false;
    }
    if (message->act == MessageAct::kCallBegins) {
        // Any digits may stand there: a number no slot has is a call of no known function.
        int64_t logged = kUnknownFunction;
        const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), logged);
        if (ec != std::errc() || end != arg.data() + arg.size() || logged < 0) {
            logged = kUnknownFunction;
        }
        BeginCall(logged, time);
        callTraced_ = traced;
        return true;
    }
    if (message->act == MessageAct::kNoExchange) {
        return true;
    }
    if (!inTransaction_ || callDone_) {
        // The log began within the call, or was written above the trace level: the call
        // is there, its function is not. After a call's last word any message is the
        // next call's.
        BeginCall(kNoEntry, time);
    }
    if (message->namesTag) {
        tag_ = arg;
    }
    const char* failureName = zorhealth::FailureName(message->kind);
    switch (message->act) {
        case MessageAct::kAttemptFailed:
            Current(time).failureName = failureName;
            if (message->kind == FailureKind::kIncompleteReply && replyStopped_) {
                attempts_.back().failure =
                    zorhealth::MeaningOf(zor::MessageId::kReplyStopped).account;
            }
            FailAttempt(time);
            break;
        case MessageAct::kReplyStopped:
            Current(time);
            replyStopped_ = true;
            break;
        case MessageAct::kReceivedText:
            // It follows the attempt's failure, which closed the attempt.
            if (!attempts_.empty()) {
                attempts_.back().received = arg;
            }
            break;
        case MessageAct::kDrainFailed:
            Current(time).failure = message->account;
            break;
        case MessageAct::kAbandoned: {
            Exchange& x = Current(time);
            x.failureName = failureName;
            x.failure = message->account;
            FailAttempt(time);
            break;
        }
        case MessageAct::kAllFailed:
            // An attempt the log tells nothing else of (a log above the trace level) did
            // not succeed: the call says so, if not why.
            if (attemptOpen_ && attempts_.back().failureName.empty()) {
                attempts_.back().failureName = failureName;
                FailAttempt(time);
            }
            callDone_ = true;
            break;
        case MessageAct::kVerdict: {
            Exchange& x = Current(time);
            x.answered = true;
            x.failureName = failureName;
            x.failure = text;
            attemptOpen_ = false;
            callDone_ = true;
            break;
        }
        case MessageAct::kNotSent: {
            Exchange& x = Current(time);
            x.attempt = 0;  // nothing went out
            x.failureName = failureName;
            x.failure = text;
            attemptOpen_ = false;
            callDone_ = true;
            break;
        }
        case MessageAct::kCallBegins:
        case MessageAct::kNoExchange:
            break;
    }
    // After the switch: an attempt past the fifth begins a call of its own there.
    callTraced_ = callTraced_ || traced;
    return true;
}

void TraceDecoder::BeginCall(int64_t logged, Micros time) {
    EndCall(false);
    ++call_;
    // The entry trace numbers a function by its slot less one.
    const int64_t slot = logged + 1;
    const char* name =
        slot > 0 && slot <= ZOR_FN_COUNT ? zor::FunctionName(static_cast<uint32_t>(slot)) : nullptr;
    function_ = name ? name : "";
    entryMissing_ = logged == kNoEntry;
    inTransaction_ =
        logged == kNoEntry || slot == ZOR_FN_SINGLE_READ || slot == ZOR_FN_SINGLE_WRITE;
    if (inTransaction_) {
        kind_ = slot == ZOR_FN_SINGLE_READ    ? RequestKind::kRead
                : slot == ZOR_FN_SINGLE_WRITE ? RequestKind::kWrite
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
            if (!callTraced_) {
                // Without the trace, one line tells of the whole call: which attempt failed
                // last, and whether the driver paused, the log does not say.
                x.attemptsUnknown = true;
                x.pauseMs = 0;
            }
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
    callTraced_ = false;
}

void TraceDecoder::Finish() {
    EndCall(true);
}

}  // namespace linetap
