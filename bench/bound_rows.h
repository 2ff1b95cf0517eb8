// The benchmark's bound rows: calls against a far end that misbehaves in time, each
// against the driver's bound on a call (CallBoundMs).
#ifndef ZORBENCH_BOUND_ROWS_H
#define ZORBENCH_BOUND_ROWS_H

#include <string>
#include <vector>

#include "driverhost/driver.h"
#include "driverhost/session.h"

namespace zorbench {

// Reads `tag` a few times on a pseudo-terminal at 9600 baud whose far end is the
// benchmark's own: one that answers every request with STX and then a byte just within T
// (0.9 T apart, never an ETX), at T = 100 ms and 1 s; and one that takes no more bytes
// (its line filled before each call). A call that has not returned after ten times its
// bound is let go on by the far end and shown as not returned. Appends a table row per
// case to *rows; sets *met false when a call outlasts its bound.
bool BoundRows(const zordriverhost::Driver& driver, const zordriverhost::Tag& tag, bool quick,
               std::vector<std::string>* rows, bool* met, std::string* error);

}  // namespace zorbench

#endif
