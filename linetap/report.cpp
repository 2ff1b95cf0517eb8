/*
 * Renders exchanges and anomalies, each as a text line or as a JSON object, and tallies them for a
 * closing summary. ExchangeLine and ExchangeJson first split on fromLog: a record from a host log
 * holds no frames and goes to LoggedLine or LoggedJson, while one from the line is described from
 * its decoded request and reply. AnomalyText builds the sentence that both anomaly forms carry.
 * The rendering functions keep no state; only Summary does, and its Text and Json report whatever
 * has been added so far.
 */
#include "linetap/report.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "linetap/escape.h"
#include "media/text_media.h"

namespace linetap {

// These names also appear in JSON, as the value of "anomaly" and as keys of the summary's counts,
// so renaming one changes the output that programs read. The switch has no default, which lets a
// compiler warn about an enumerator without a name.
const char* AnomalyName(AnomalyKind kind) {
    switch (kind) {
        case AnomalyKind::kUnsolicitedReply:
            return "unsolicited-reply";
        case AnomalyKind::kLateReply:
            return "late-reply";
        case AnomalyKind::kDuplicateReply:
            return "duplicate-reply";
        case AnomalyKind::kBytesBeforeStx:
            return "bytes-before-stx";
        case AnomalyKind::kNoEtx:
            return "no-etx";
        case AnomalyKind::kBadChecksum:
            return "bad-checksum";
        case AnomalyKind::kChecksumIsEtx:
            return "checksum-is-etx";
        case AnomalyKind::kIncompleteRequest:
            return "incomplete-request";
    }
    return "?";
}

namespace {

// The format must consume exactly one double. snprintf cuts the result to 63 characters rather
// than overrun buf.
std::string Printf(const char* format, double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, value);
    return buf;
}

std::string Ms(double ms) {
    return Printf("%.3f", ms);
}

// Gives one of three forms: "no sum" for a frame too short to carry one, "sum ok", or both bytes,
// as in "sum BAD 0x96, expected 0x97".
std::string SumText(const Checksum& c) {
    if (!c.present) {
        return "no sum";
    }
    char buf[64];
    if (c.Ok()) {
        std::snprintf(buf, sizeof buf, "sum ok");
    } else {
        std::snprintf(buf, sizeof buf, "sum BAD 0x%02x, expected 0x%02x", c.carried, c.expected);
    }
    return buf;
}

// Writes one value, so the caller must have written the key just before. Null means that the frame
// was too short to have a checksum, which differs from an object whose ok is false.
void SumJson(zorhealth::JsonWriter& w, const Checksum& c) {
    if (!c.present) {
        w.Null();
        return;
    }
    w.Object().Key("ok").Bool(c.Ok());
    w.Key("carried").Int(unsigned{c.carried}).Key("expected").Int(unsigned{c.expected}).End();
}

// EscapeText turns a quote inside the bytes into \x22, so the closing quote is unambiguous. The
// frame 02 31 35 31 97 03 comes out as "\x02151\x97\x03".
std::string Quoted(const std::string& bytes) {
    return "\"" + EscapeText(bytes) + "\"";
}

std::string RequestRef(uint64_t number, const std::string& tag) {
    return "#" + std::to_string(number) + " (" + EscapeText(tag) + ")";
}

std::string RequestText(const Exchange& x) {
    const RequestInfo& r = x.requestInfo;
    std::string s = RequestKindName(r.kind);
    // With no operation the tag may be junk, so the whole frame is quoted instead. A known tag in
    // a frame of unexpected length still takes the first branch: it reads "unknown" but names the
    // operation, and its value field is not shown.
    if (r.op != nullptr) {
        s += " " + r.tag + " feeder " + std::to_string(r.feeder) + " " + r.op->label;
        if (r.kind == RequestKind::kWrite) {
            s += " " + Quoted(r.valueText);
        }
    } else {
        s += " " + Quoted(x.request);
    }
    return s + ", " + SumText(r.checksum);
}

std::string ReplyText(const Exchange& x) {
    if (!x.answered) {
        std::string s = "no reply";
        if (!x.failure.empty()) {
            s += " (" + x.failure + ")";
        }
        return s;
    }
    const ReplyInfo& r = x.replyInfo;
    std::string s;
    switch (r.kind) {
        case ReplyKind::kAck:
            s = "ACK";
            break;
        case ReplyKind::kRefusal:
            s = "\"!\" refusal";
            break;
        case ReplyKind::kEmpty:
            // DecodeReply leaves text empty for a reply under four bytes, so the raw reply is
            // quoted here to show what did arrive.
            s = "empty " + Quoted(x.reply);
            break;
        case ReplyKind::kValue:
            s = "value " + Quoted(r.text) +
                (r.hasNumber ? " = " + NumberText(r.number) : std::string(" (not a number)"));
            break;
    }
    s += ", " + SumText(r.checksum);
    if (r.checksumIsEtx) {
        s += " (the ETX value)";
    }
    // An unjudged reply keeps the default verdict kAccepted, so judged is tested too. A reply can
    // have a good checksum and still be refused by the driver's rules, which is why this comes in
    // addition to the sum.
    if (r.judged && r.verdict != zor::ReplyVerdict::kAccepted) {
        s += std::string(", the driver refuses it: ") + zor::ReplyVerdictName(r.verdict);
    }
    return s + ", " + Ms(x.ResponseMs()) + " ms";
}

const char* DirectionJson(Direction d) {
    return d == Direction::kToDevice ? "to-device" : "to-host";
}

// A member whose value is a string, or null when the string is empty.
void TextOrNull(zorhealth::JsonWriter& w, std::string_view key, const std::string& text) {
    w.Key(key);
    // Exactly one value must follow the key, so an empty string becomes null rather than being
    // left out.
    text.empty() ? w.Null() : w.String(text);
}

}  // namespace

// The JSON records carry this form of the time, while the text lines use zorhealth::HumanTime.
std::string UtcText(Micros t) {
    return zorhealth::Rfc3339(t);
}

namespace {

// A host log's attempt: the call, what the driver said of it, never a frame.
std::string LoggedLine(const Exchange& x) {
    std::string s =
        zorhealth::HumanTime(x.requestEnd) + " #" + std::to_string(x.number) + " call " +
        std::to_string(x.call) + " " +
        // Without the trace no call has an entry line: none is missing.
        (x.entryMissing && !x.attemptsUnknown ? "(entry line missing)"
         : x.function.empty()                 ? "(function not logged)"
                                              : x.function) +
        " " + (x.requestInfo.tag.empty() ? "(tag not logged)" : EscapeText(x.requestInfo.tag));
    // Three cases: an attempt was made but its number is not known, so none is printed; a numbered
    // attempt; or attempt 0, a call that sent nothing. The first test must come before the second,
    // or an unknown number would be printed as if it were known.
    if (x.attemptsUnknown && x.attempt > 0) {
        s += " -> ";
    } else if (x.attempt > 0) {
        s += " attempt " + std::to_string(x.attempt) + " -> ";
    } else {
        s += " -> nothing sent: ";
    }
    // Tested first because an attempt without a known result may also have an empty failureName,
    // which the next branch reads as success.
    if (x.resultUnknown) {
        s += "result not in the log";
    } else if (x.failureName.empty()) {
        s += "answered and accepted (the log shows no frames)";
        // On an accepted attempt, failure does not mean that it failed; it is added as what came
        // before the acceptance.
        if (!x.failure.empty()) {
            s += " after " + x.failure;
        }
    } else if (x.attempt == 0) {
        s += EscapeText(x.failure);
    } else {
        // The "answered, " prefix separates a reply that arrived but was not accepted from an
        // attempt that got no reply.
        s += std::string(x.answered ? "answered, " : "") + x.failureName;
        if (!x.failure.empty()) {
            s += " (" + EscapeText(x.failure) + ")";
        }
        if (!x.received.empty()) {
            s += ": " + Quoted(x.received);
        }
    }
    if (x.pauseMs > 0) {
        s += "; pause " + std::to_string(x.pauseMs) + " ms";
    }
    return s;
}

// Null marks what the log cannot tell: the request's hex and the reply are null in each record, as
// a log holds no frames. The optional members received_hex, pause_ms and entry_line_missing are
// left out when they do not apply.
std::string LoggedJson(const Exchange& x) {
    zorhealth::JsonWriter w;
    w.Object().Key("type").String("exchange").Key("n").Int(x.number);
    w.Key("time").String(UtcText(x.requestEnd)).Key("call").Int(x.call);
    TextOrNull(w, "function", x.function);
    w.Key("attempt");
    x.attemptsUnknown ? w.Null() : w.Int(x.attempt);
    w.Key("request").Object().Key("hex").Null();
    w.Key("kind").String(RequestKindName(x.requestInfo.kind));
    TextOrNull(w, "tag", x.requestInfo.tag);
    w.End().Key("reply").Null().Key("answered");
    // False would claim that no reply came; null says that the log ends before telling.
    x.resultUnknown ? w.Null() : w.Bool(x.answered);
    TextOrNull(w, "failure", x.failureName);
    TextOrNull(w, "detail", x.failure);
    if (!x.received.empty()) {
        w.Key("received_hex").String(Hex(x.received));
    }
    if (x.pauseMs > 0) {
        w.Key("pause_ms").Int(x.pauseMs);
    }
    if (x.entryMissing && !x.attemptsUnknown) {
        w.Key("entry_line_missing").Bool(true);
    }
    w.End();
    return w.Text();
}

}  // namespace

// The time shown is that of the request's last byte, the same point from which the response time
// at the end of the line is measured.
std::string ExchangeLine(const Exchange& x) {
    if (x.fromLog) {
        return LoggedLine(x);
    }
    std::string s = zorhealth::HumanTime(x.requestEnd) + " #" + std::to_string(x.number);
    // Attempt 0 means not known for an exchange seen on the line, so nothing is printed for it.
    if (x.attempt > 0) {
        s += " attempt " + std::to_string(x.attempt);
    }
    s += " " + RequestText(x) + " -> " + ReplyText(x);
    if (x.pauseMs > 0) {
        s += "; pause " + std::to_string(x.pauseMs) + " ms";
    }
    return s;
}

// The request's hex, kind and tag are present even when the frame could not be decoded; feeder,
// operation and name need a known operation, and value_text needs a recognized write.
std::string ExchangeJson(const Exchange& x) {
    if (x.fromLog) {
        return LoggedJson(x);
    }
    const RequestInfo& q = x.requestInfo;
    zorhealth::JsonWriter w;
    w.Object().Key("type").String("exchange").Key("n").Int(x.number);
    w.Key("time").String(UtcText(x.requestEnd));
    if (x.attempt > 0) {
        w.Key("attempt").Int(x.attempt);
    }
    w.Key("request").Object().Key("hex").String(Hex(x.request));
    w.Key("kind").String(RequestKindName(q.kind)).Key("tag").String(q.tag);
    if (q.op != nullptr) {
        w.Key("feeder").Int(q.feeder).Key("operation").String(q.op->code);
        w.Key("name").String(q.op->label);
    }
    if (q.kind == RequestKind::kWrite) {
        w.Key("value_text").String(q.valueText);
    }
    w.Key("checksum");
    SumJson(w, q.checksum);
    w.End();
    if (x.answered) {
        const ReplyInfo& r = x.replyInfo;
        w.Key("reply").Object().Key("hex").String(Hex(x.reply));
        w.Key("kind").String(ReplyKindName(r.kind)).Key("text").String(r.text);
        // Only a value reply has the "value" member. Null there means that the text did not read
        // as a number; the text itself is still given above.
        if (r.kind == ReplyKind::kValue) {
            w.Key("value");
            r.hasNumber ? w.Number(NumberText(r.number)) : w.Null();
        }
        w.Key("checksum");
        SumJson(w, r.checksum);
        w.Key("checksum_is_etx").Bool(r.checksumIsEtx).Key("verdict");
        r.judged ? w.String(zor::ReplyVerdictName(r.verdict)) : w.Null();
        // End closes the reply object, so response_ms is a member of the exchange, beside "reply"
        // and not inside it.
        w.End().Key("response_ms").Fixed(x.ResponseMs(), 3);
    } else {
        w.Key("reply").Null();
        if (!x.failure.empty()) {
            w.Key("failure").String(x.failure);
        }
    }
    if (x.pauseMs > 0) {
        w.Key("pause_ms").Int(x.pauseMs);
    }
    w.End();
    return w.Text();
}

// AnomalyLine puts this text after the name and AnomalyJson stores it as "message", so a change of
// wording shows in both.
std::string AnomalyText(const Anomaly& a) {
    const std::string side = a.direction == Direction::kToDevice ? "the host" : "the controller";
    const std::string bytes = Quoted(a.bytes);
    const std::string frameOf = a.direction == Direction::kToDevice ? "request" : "reply";
    switch (a.kind) {
        case AnomalyKind::kUnsolicitedReply:
            return "a reply with no request pending: " + bytes;
        // The reply's bytes are left out of this sentence; the JSON form still has them under
        // "hex".
        case AnomalyKind::kLateReply: {
            std::string s = "the reply to " + RequestRef(a.request, a.requestTag) + " came " +
                            Ms(a.ms) + " ms after it, past the host timeout of " +
                            std::to_string(a.hostTimeoutMs) + " ms: ";
            // With mistakenFor at 0 no later request has gone out yet, so the sentence speaks of
            // the host's next one.
            if (a.mistakenFor != 0) {
                s += "the host takes it for the answer to " +
                     RequestRef(a.mistakenFor, a.mistakenTag);
            } else {
                s += "the host takes it for the answer to its next request";
            }
            return s;
        }
        case AnomalyKind::kDuplicateReply:
            return "a second reply to " + RequestRef(a.request, a.requestTag) + ", " + Ms(a.ms) +
                   " ms after the first: " + bytes;
        case AnomalyKind::kBytesBeforeStx:
            if (a.bytes.empty()) {
                // A host log says that it happened, not which bytes they were.
                return "the reply to " + RequestRef(a.request, a.requestTag) +
                       " began with a byte other than STX (the log does not show it)";
            }
            // Only a stray run cut for storage has a length above bytes.size(). With 5000 bytes on
            // the line and 64 kept, the text gives both counts; a length of 0 falls through to the
            // plain form.
            if (a.length > a.bytes.size()) {
                return std::to_string(a.length) + " bytes from " + side +
                       " outside a frame (before STX), the first " +
                       std::to_string(a.bytes.size()) + ": " + bytes;
            }
            return std::to_string(a.bytes.size()) + " bytes from " + side +
                   " outside a frame (before STX): " + bytes;
        case AnomalyKind::kNoEtx: {
            std::string s = "a " + frameOf;
            if (a.direction == Direction::kToHost && a.request != 0) {
                s += " to " + RequestRef(a.request, a.requestTag);
            }
            // The bound depends on the direction, since requests and replies have different
            // longest frames. A run that reached it is reported as having no ETX within the bound,
            // a shorter one as having stopped early.
            const size_t bound =
                a.direction == Direction::kToDevice ? kMaxRequestLength : kMaxReplyLength;
            if (a.bytes.size() >= bound) {
                s += " without ETX within " + std::to_string(bound) + " bytes: ";
            } else {
                s += " without ETX (it stopped after " + std::to_string(a.bytes.size()) +
                     " bytes): ";
            }
            return s + bytes;
        }
        case AnomalyKind::kBadChecksum: {
            char buf[64];
            std::snprintf(buf, sizeof buf, "checksum 0x%02x, expected 0x%02x", a.checksum.carried,
                          a.checksum.expected);
            // Request 0 means that the frame belongs to no exchange, so it is called unpaired
            // instead of being given a number.
            std::string s = a.request != 0 ? frameOf + " of " + RequestRef(a.request, a.requestTag)
                                           : "unpaired " + frameOf;
            return s + ": " + buf + ": " + bytes;
        }
        case AnomalyKind::kChecksumIsEtx:
            return (a.request != 0 ? "the reply to " + RequestRef(a.request, a.requestTag)
                                   : std::string("an unpaired reply")) +
                   " has the checksum byte 0x03, the ETX value: a receiver that stops at the "
                   "first ETX loses it: " +
                   bytes;
        case AnomalyKind::kIncompleteRequest:
            return "a request that stopped before its ETX: " + bytes;
    }
    // Reached only by a value outside the enumerators, as each case above returns.
    return bytes;
}

// The " ! " stands where an exchange's line has " #" and its number, so the two kinds of line can
// be told apart when mixed.
std::string AnomalyLine(const Anomaly& a) {
    return zorhealth::HumanTime(a.time) + " ! " + AnomalyName(a.kind) + ": " + AnomalyText(a);
}

std::string AnomalyJson(const Anomaly& a) {
    zorhealth::JsonWriter w;
    w.Object().Key("type").String("anomaly").Key("anomaly").String(AnomalyName(a.kind));
    w.Key("time").String(UtcText(a.time)).Key("direction").String(DirectionJson(a.direction));
    w.Key("hex").String(Hex(a.bytes));
    // Exchange numbers start at 1, so 0 means none and both members are left out.
    if (a.request != 0) {
        w.Key("request").Int(a.request).Key("request_tag").String(a.requestTag);
    }
    if (a.kind == AnomalyKind::kLateReply) {
        w.Key("response_ms").Fixed(a.ms, 3).Key("host_timeout_ms").Int(a.hostTimeoutMs);
        if (a.mistakenFor != 0) {
            w.Key("mistaken_for").Int(a.mistakenFor).Key("mistaken_tag").String(a.mistakenTag);
        }
    }
    if (a.kind == AnomalyKind::kBadChecksum) {
        w.Key("checksum");
        SumJson(w, a.checksum);
    }
    if (a.length > a.bytes.size()) {
        w.Key("length").Int(a.length);  // hex holds the run's start
    }
    w.Key("message").String(AnomalyText(a)).End();
    return w.Text();
}

// An answered exchange from a host log counts as answered but adds no response time, so answered_
// can exceed responses_.Count(). Text has a separate message for the case where no time is known
// at all.
void Summary::Add(const Exchange& x) {
    ++exchanges_;
    if (x.answered) {
        ++answered_;
        if (!x.fromLog) {  // a host log holds no reply's time
            responses_.Add(x.ResponseMs());
        }
    }
}

void Summary::Add(const Anomaly& a) {
    // The enumerator's value is the index, so the values must stay contiguous from 0. Text and
    // Json loop up to kAnomalyKinds, which must grow with the enum or a new kind would be missing
    // from both.
    ++anomalies_[static_cast<size_t>(a.kind)];
}

// q runs from 0 to 1: the summaries use 0 for the minimum, 0.5 for the median and 1 for the
// maximum. Both check Count() before calling this.
double Summary::ResponseMs(double q) const {
    return responses_.Quantile(q);
}

std::string Summary::Text(const std::string& extra) const {
    // The subtraction cannot wrap, because Add raises answered_ only after raising exchanges_.
    // With 10 exchanges and 8 answered it gives 2 without reply.
    std::string s = "exchanges: " + std::to_string(exchanges_) + " (" + std::to_string(answered_) +
                    " answered, " + std::to_string(exchanges_ - answered_) + " without reply)\n";
    uint64_t total = 0;
    std::string kinds;
    for (size_t k = 0; k < kAnomalyKinds; ++k) {
        // Kinds that never occurred are skipped, and with none at all the parentheses go too,
        // leaving "anomalies: 0".
        if (anomalies_[k] != 0) {
            total += anomalies_[k];
            kinds += std::string(kinds.empty() ? "" : ", ") +
                     AnomalyName(static_cast<AnomalyKind>(k)) + " " + std::to_string(anomalies_[k]);
        }
    }
    s += "anomalies: " + std::to_string(total) + (kinds.empty() ? "" : " (" + kinds + ")") + "\n";
    if (responses_.Count() > 0) {
        s += "response ms: min " + Ms(ResponseMs(0)) + ", median " + Ms(ResponseMs(0.5)) +
             ", p95 " + Ms(ResponseMs(0.95)) + ", max " + Ms(ResponseMs(1)) + "\n";
    } else if (answered_ > 0) {
        s += "response ms: none known (a host log holds no reply times)\n";
    } else {
        s += "response ms: none answered\n";
    }
    // The text so far ends with a newline, so extra starts on a line of its own and must bring its
    // own line end.
    return s + extra;
}

std::string Summary::Json(const std::function<void(zorhealth::JsonWriter&)>& extra) const {
    zorhealth::JsonWriter w;
    w.Object().Key("type").String("summary").Key("exchanges").Int(exchanges_);
    w.Key("answered").Int(answered_).Key("anomalies").Object();
    // Unlike Text, this writes the zero counts too, so a reader finds the same keys in each
    // summary.
    for (size_t k = 0; k < kAnomalyKinds; ++k) {
        w.Key(AnomalyName(static_cast<AnomalyKind>(k))).Int(anomalies_[k]);
    }
    w.End().Key("response_ms");
    if (responses_.Count() == 0) {
        w.Null();
    } else {
        w.Object().Key("min").Fixed(ResponseMs(0), 3).Key("median").Fixed(ResponseMs(0.5), 3);
        w.Key("p95").Fixed(ResponseMs(0.95), 3).Key("max").Fixed(ResponseMs(1), 3).End();
    }
    // The summary object is still open here, so extra can add members to it; it must close what it
    // opens and leave the outer End to this method. The test matters because calling an empty
    // std::function throws.
    if (extra) {
        extra(w);
    }
    w.End();
    return w.Text();
}

}  // namespace linetap
