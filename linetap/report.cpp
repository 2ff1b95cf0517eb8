#include "linetap/report.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "linetap/escape.h"
#include "media/text_media.h"

namespace linetap {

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

std::string Printf(const char* format, double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, value);
    return buf;
}

std::string Ms(double ms) {
    return Printf("%.3f", ms);
}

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

std::string SumJson(const Checksum& c) {
    if (!c.present) {
        return "null";
    }
    char buf[96];
    std::snprintf(buf, sizeof buf, "{\"ok\":%s,\"carried\":%u,\"expected\":%u}",
                  c.Ok() ? "true" : "false", c.carried, c.expected);
    return buf;
}

std::string Quoted(const std::string& bytes) {
    return "\"" + EscapeText(bytes) + "\"";
}

std::string JsonText(const std::string& bytes) {
    return zorhealth::JsonString(bytes);
}

std::string RequestRef(uint64_t number, const std::string& tag) {
    return "#" + std::to_string(number) + " (" + EscapeText(tag) + ")";
}

std::string RequestText(const Exchange& x) {
    const RequestInfo& r = x.requestInfo;
    std::string s = RequestKindName(r.kind);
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
    if (r.judged && r.verdict != zor::ReplyVerdict::kAccepted) {
        s += std::string(", the driver refuses it: ") + zor::ReplyVerdictName(r.verdict);
    }
    return s + ", " + Ms(x.ResponseMs()) + " ms";
}

const char* DirectionJson(Direction d) {
    return d == Direction::kToDevice ? "to-device" : "to-host";
}

}  // namespace

std::string UtcText(Micros t) {
    return zorhealth::Rfc3339(t);
}

namespace {

// A host log's attempt: the call, what the driver said of it, never a frame.
std::string LoggedLine(const Exchange& x) {
    std::string s =
        UtcText(x.requestEnd) + " #" + std::to_string(x.number) + " call " +
        std::to_string(x.call) + " " +
        // Without the trace no call has an entry line: none is missing.
        (x.entryMissing && !x.attemptsUnknown ? "(entry line missing)"
         : x.function.empty()                 ? "(function not logged)"
                                              : x.function) +
        " " + (x.requestInfo.tag.empty() ? "(tag not logged)" : EscapeText(x.requestInfo.tag));
    if (x.attemptsUnknown && x.attempt > 0) {
        s += " -> ";
    } else if (x.attempt > 0) {
        s += " attempt " + std::to_string(x.attempt) + " -> ";
    } else {
        s += " -> nothing sent: ";
    }
    if (x.resultUnknown) {
        s += "result not in the log";
    } else if (x.failureName.empty()) {
        s += "answered and accepted (the log shows no frames)";
        if (!x.failure.empty()) {
            s += " after " + x.failure;
        }
    } else if (x.attempt == 0) {
        s += EscapeText(x.failure);
    } else {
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

std::string LoggedJson(const Exchange& x) {
    std::string s =
        "{\"type\":\"exchange\",\"n\":" + std::to_string(x.number) + ",\"time\":\"" +
        UtcText(x.requestEnd) + "\",\"call\":" + std::to_string(x.call) +
        ",\"function\":" + (x.function.empty() ? "null" : JsonText(x.function)) +
        ",\"attempt\":" + (x.attemptsUnknown ? "null" : std::to_string(x.attempt)) +
        ",\"request\":{\"hex\":null,\"kind\":\"" + RequestKindName(x.requestInfo.kind) +
        "\",\"tag\":" + (x.requestInfo.tag.empty() ? "null" : JsonText(x.requestInfo.tag)) +
        "},\"reply\":null,\"answered\":" +
        (x.resultUnknown ? "null"
         : x.answered    ? "true"
                         : "false") +
        ",\"failure\":" + (x.failureName.empty() ? "null" : JsonText(x.failureName)) +
        ",\"detail\":" + (x.failure.empty() ? "null" : JsonText(x.failure));
    if (!x.received.empty()) {
        s += ",\"received_hex\":\"" + Hex(x.received) + "\"";
    }
    if (x.pauseMs > 0) {
        s += ",\"pause_ms\":" + std::to_string(x.pauseMs);
    }
    if (x.entryMissing && !x.attemptsUnknown) {
        s += ",\"entry_line_missing\":true";
    }
    return s + "}";
}

}  // namespace

std::string ExchangeLine(const Exchange& x) {
    if (x.fromLog) {
        return LoggedLine(x);
    }
    std::string s = UtcText(x.requestEnd) + " #" + std::to_string(x.number);
    if (x.attempt > 0) {
        s += " attempt " + std::to_string(x.attempt);
    }
    s += " " + RequestText(x) + " -> " + ReplyText(x);
    if (x.pauseMs > 0) {
        s += "; pause " + std::to_string(x.pauseMs) + " ms";
    }
    return s;
}

std::string ExchangeJson(const Exchange& x) {
    if (x.fromLog) {
        return LoggedJson(x);
    }
    const RequestInfo& q = x.requestInfo;
    std::string s = "{\"type\":\"exchange\",\"n\":" + std::to_string(x.number) + ",\"time\":\"" +
                    UtcText(x.requestEnd) + "\"";
    if (x.attempt > 0) {
        s += ",\"attempt\":" + std::to_string(x.attempt);
    }
    s += ",\"request\":{\"hex\":\"" + Hex(x.request) + "\",\"kind\":\"" + RequestKindName(q.kind) +
         "\",\"tag\":" + JsonText(q.tag);
    if (q.op != nullptr) {
        s += ",\"feeder\":" + std::to_string(q.feeder) + ",\"operation\":\"" + q.op->code +
             "\",\"name\":" + JsonText(q.op->label);
    }
    if (q.kind == RequestKind::kWrite) {
        s += ",\"value_text\":" + JsonText(q.valueText);
    }
    s += ",\"checksum\":" + SumJson(q.checksum) + "}";
    if (x.answered) {
        const ReplyInfo& r = x.replyInfo;
        s += ",\"reply\":{\"hex\":\"" + Hex(x.reply) + "\",\"kind\":\"" + ReplyKindName(r.kind) +
             "\",\"text\":" + JsonText(r.text);
        if (r.kind == ReplyKind::kValue) {
            s += ",\"value\":" +
                 (r.hasNumber && std::isfinite(r.number) ? NumberText(r.number) : "null");
        }
        s += ",\"checksum\":" + SumJson(r.checksum) +
             ",\"checksum_is_etx\":" + (r.checksumIsEtx ? "true" : "false") + ",\"verdict\":" +
             (r.judged ? "\"" + std::string(zor::ReplyVerdictName(r.verdict)) + "\"" : "null") +
             "},\"response_ms\":" + Ms(x.ResponseMs());
    } else {
        s += ",\"reply\":null";
        if (!x.failure.empty()) {
            s += ",\"failure\":" + JsonText(x.failure);
        }
    }
    if (x.pauseMs > 0) {
        s += ",\"pause_ms\":" + std::to_string(x.pauseMs);
    }
    return s + "}";
}

std::string AnomalyText(const Anomaly& a) {
    const std::string side = a.direction == Direction::kToDevice ? "the host" : "the controller";
    const std::string bytes = Quoted(a.bytes);
    const std::string frameOf = a.direction == Direction::kToDevice ? "request" : "reply";
    switch (a.kind) {
        case AnomalyKind::kUnsolicitedReply:
            return "a reply with no request pending: " + bytes;
        case AnomalyKind::kLateReply: {
            std::string s = "the reply to " + RequestRef(a.request, a.requestTag) + " came " +
                            Ms(a.ms) + " ms after it, past the host timeout of " +
                            std::to_string(a.hostTimeoutMs) + " ms: ";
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
    return bytes;
}

std::string AnomalyLine(const Anomaly& a) {
    return UtcText(a.time) + " ! " + AnomalyName(a.kind) + ": " + AnomalyText(a);
}

std::string AnomalyJson(const Anomaly& a) {
    std::string s = std::string("{\"type\":\"anomaly\",\"anomaly\":\"") + AnomalyName(a.kind) +
                    "\",\"time\":\"" + UtcText(a.time) + "\",\"direction\":\"" +
                    DirectionJson(a.direction) + "\",\"hex\":\"" + Hex(a.bytes) + "\"";
    if (a.request != 0) {
        s += ",\"request\":" + std::to_string(a.request) +
             ",\"request_tag\":" + JsonText(a.requestTag);
    }
    if (a.kind == AnomalyKind::kLateReply) {
        s += ",\"response_ms\":" + Ms(a.ms) +
             ",\"host_timeout_ms\":" + std::to_string(a.hostTimeoutMs);
        if (a.mistakenFor != 0) {
            s += ",\"mistaken_for\":" + std::to_string(a.mistakenFor) +
                 ",\"mistaken_tag\":" + JsonText(a.mistakenTag);
        }
    }
    if (a.kind == AnomalyKind::kBadChecksum) {
        s += ",\"checksum\":" + SumJson(a.checksum);
    }
    if (a.length > a.bytes.size()) {
        s += ",\"length\":" + std::to_string(a.length);  // hex holds the run's start
    }
    return s + ",\"message\":" + JsonText(AnomalyText(a)) + "}";
}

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
    ++anomalies_[static_cast<size_t>(a.kind)];
}

double Summary::ResponseMs(double q) const {
    return responses_.Quantile(q);
}

std::string Summary::Text(const std::string& extra) const {
    std::string s = "exchanges: " + std::to_string(exchanges_) + " (" + std::to_string(answered_) +
                    " answered, " + std::to_string(exchanges_ - answered_) + " without reply)\n";
    uint64_t total = 0;
    std::string kinds;
    for (size_t k = 0; k < kAnomalyKinds; ++k) {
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
    return s + extra;
}

std::string Summary::Json(const std::string& extra) const {
    std::string s = "{\"type\":\"summary\",\"exchanges\":" + std::to_string(exchanges_) +
                    ",\"answered\":" + std::to_string(answered_) + ",\"anomalies\":{";
    bool first = true;
    for (size_t k = 0; k < kAnomalyKinds; ++k) {
        s += std::string(first ? "" : ",") + "\"" + AnomalyName(static_cast<AnomalyKind>(k)) +
             "\":" + std::to_string(anomalies_[k]);
        first = false;
    }
    s += "},\"response_ms\":";
    if (responses_.Count() == 0) {
        s += "null";
    } else {
        s += "{\"min\":" + Ms(ResponseMs(0)) + ",\"median\":" + Ms(ResponseMs(0.5)) +
             ",\"p95\":" + Ms(ResponseMs(0.95)) + ",\"max\":" + Ms(ResponseMs(1)) + "}";
    }
    if (!extra.empty()) {
        s += "," + extra;
    }
    return s + "}";
}

}  // namespace linetap
