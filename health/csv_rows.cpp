/*
 * Formats readings and port changes as lines under one ten-column header, whose order and number
 * of columns both row builders must keep.
 */
#include "health/csv_rows.h"

#include <cstdio>

#include "media/text_media.h"

namespace zorhealth {

std::string CsvHeader() {
    return "time,sweep,tag,result,value,rtt_ms,attempts,failure,detail,event\r\n";
}

std::string CsvRow(const Reading& r) {
    char rtt[32];
    std::snprintf(rtt, sizeof rtt, "%.3f", r.rttMs);
    // A missing value or failure leaves its field empty but keeps the comma.
    return Rfc3339(r.timeUs) + "," + std::to_string(r.sweep) + "," + CsvText(r.tag) + "," +
           std::to_string(r.result) + "," +
           (r.hasValue ? CsvField(VisibleBytes(r.valueText)) : "") + "," + rtt + "," +
           std::to_string(r.attempts) + "," +
           (r.failure == FailureKind::kNone ? "" : FailureName(r.failure)) + "," +
           CsvText(r.detail) + ",\r\n";
}

std::string CsvRow(const PortChange& c) {
    // The eight commas pass over seven empty fields to detail, the ninth column.
    return Rfc3339(c.timeUs) + ",,,,,,,," + CsvText(c.reason) + "," + PortEventName(c.event) +
           "\r\n";
}

}  // namespace zorhealth
