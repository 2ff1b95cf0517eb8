#include "programs/zorlw/poll_reading.h"

#include <cmath>

#include "driverhost/value.h"
#include "media/time_stamp.h"
#include "programs/zorlw/tag_checks.h"
#include "tags/operation_text.h"

namespace zorlw {
namespace {

// One reading into the poll's records: its figures, its JSON line and CSV row. A reading
// that failed carries no value; the tag's last good one goes apart, with its age. The
// first reading on a port opened again is no answer time: the device was gone a moment
// ago, and what answers (an adapter, a controller starting up) may not yet answer as it
// will.
bool RecordReading(PollHealth& health, const TagStats& t, zorhealth::Reading& reading,
                   const zorhealth::MeasuredCall& m, double requestLineMs, bool afterReopen,
                   const ValueArea& value, std::string* error) {
    reading.tag = t.tag;
    reading.result = m.result;
    reading.rttMs = m.ms;
    reading.attempts = m.outcome.attempts;
    reading.lost = m.outcome.lost;
    reading.failure = m.outcome.failure;
    reading.hasAnswer =
        !afterReopen && zorhealth::AnswerTimeOf(reading, requestLineMs, &reading.answerMs);
    reading.detail = m.outcome.detail;
    if (m.result == ZOR_OK) {
        reading.hasValue = true;
        reading.valueText = t.value;
        reading.value = t.op->dataType == ZOR_TYPE_FLOAT ? zordriverhost::AsFloat(value)
                                                         : zordriverhost::AsUnsigned16(value);
    }
    zorhealth::ReadingContext context;
    context.hasLast = t.seen;
    context.lastValueText = t.value;
    context.lastAgeS =
        t.seen ? std::chrono::duration<double>(std::chrono::steady_clock::now() - t.when).count()
               : 0;
    context.ok = t.ok;
    context.refused = t.refused;
    context.failed = t.failed;
    return health.Record(reading, context, error);
}

}  // namespace

std::vector<std::string> ReadableTags(const std::vector<int>& feeders) {
    std::vector<std::string> tags;
    for (const int feeder : feeders) {
        for (const zor::Operation& op : zor::kOperations) {
            if (zor::IsRead(op)) {
                tags.push_back(std::to_string(feeder) + op.code);
            }
        }
    }
    return tags;
}

bool PollTag(Session& s, Reconnection& reconnection, PollHealth& health, TagStats& t,
             uint64_t sweep, PolledReading* out, std::string* error) {
    *out = PolledReading{};
    zorhealth::Reading& reading = out->reading;
    reading.sweep = sweep;
    reading.timeUs = zorhealth::NowUnixMicros();
    out->call = s.MeasuredRead(t.tag, t.op->dataType, &out->value);
    const zorhealth::MeasuredCall& m = out->call;
    const int32_t r = m.result;
    t.last = r;
    t.lastKind = m.outcome.failure;
    t.stale = r == ZOR_COMM_FAIL;
    const bool afterReopen = reconnection.JustReopened();
    out->change = reconnection.After(m);
    if (r == ZOR_OK) {
        ++t.ok;
        t.value = ValueText(*t.op, out->value);
        t.finite =
            t.op->dataType != ZOR_TYPE_FLOAT || std::isfinite(zordriverhost::AsFloat(out->value));
        t.when = std::chrono::steady_clock::now();
        t.seen = true;
    } else if (r == ZOR_REFUSED) {
        ++t.refused;
    } else {
        ++t.failed;
    }
    return RecordReading(health, t, reading, m, s.ReadRequestLineMs(), afterReopen, out->value,
                         error) &&
           (!out->change || health.Record(*out->change, error));
}

}  // namespace zorlw
