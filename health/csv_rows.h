// One CSV row per reading, for spreadsheets (RFC 4180: CRLF line ends, a header row,
// fields quoted where they must be; times in RFC 3339, UTC).
#ifndef ZOR_HEALTH_CSV_ROWS_H
#define ZOR_HEALTH_CSV_ROWS_H

#include <string>

#include "health/line_health.h"

namespace zorhealth {

std::string CsvHeader();
std::string CsvRow(const Reading& reading);

}  // namespace zorhealth

#endif
