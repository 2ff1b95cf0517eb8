// One CSV row per reading, for spreadsheets (RFC 4180: CRLF line ends, a header row,
// fields quoted where they must be; times in RFC 3339, UTC). The last column, "event",
// is empty on a reading's row; a port change has a row of its own with its time, the
// event ("port_lost", "port_back") and its reason in "detail", every other field empty.
#ifndef ZOR_HEALTH_CSV_ROWS_H
#define ZOR_HEALTH_CSV_ROWS_H

#include <string>

#include "health/line_health.h"

namespace zorhealth {

std::string CsvHeader();
std::string CsvRow(const Reading& reading);
std::string CsvRow(const PortChange& change);

}  // namespace zorhealth

#endif
