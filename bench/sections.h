// The benchmark's own sections, each filling in its rows of the report: the machine's
// floor, the paced and unpaced line, measuring as zorlw poll does, the silent controller
// and ports polled at once; and the report printed as markdown.
#ifndef ZORBENCH_SECTIONS_H
#define ZORBENCH_SECTIONS_H

#include <string>

#include "bench/bench_run.h"

namespace zorbench {

// What this machine costs before any driver code runs: one byte over a pseudo-terminal
// and back between two threads that wait in poll, and how late a timed wait wakes.
bool MeasureFloor(int rounds, Floor* floor, std::string* error);

// Each appends its rows to the report; false, with *error, when a line cannot be set up.
bool PacedRows(const zordriverhost::Driver& driver, const Tags& tags, const Settings& s,
               Report& report, std::string* error);
bool UnpacedRows(const zordriverhost::Driver& driver, const Tags& tags, const Settings& s,
                 Report& report, std::string* error);
bool MeasuringRows(const zordriverhost::Driver& driver, const Tags& tags, const Settings& s,
                   Report& report, std::string* error);
bool SilentRows(const zordriverhost::Driver& driver, const Tags& tags, const Settings& s,
                Report& report, std::string* error);
bool PortRows(const zordriverhost::Driver& driver, const Tags& tags, const Settings& s,
              Report& report, std::string* error);

// The report on standard output; `totalSeconds` is how long the run took.
void PrintReport(const Settings& s, const Report& r, double totalSeconds);

}  // namespace zorbench

#endif
