// The benchmark's tap rows: what zorlw tap adds to a transaction, measured side by side
// with the direct path in one run.
#ifndef ZORBENCH_TAP_ROWS_H
#define ZORBENCH_TAP_ROWS_H

#include <string>
#include <vector>

#include "driverhost/driver.h"
#include "driverhost/session.h"

namespace zorbench {

// One byte time at 115200 baud (10 bits), the most the tap may add per direction.
inline constexpr double kTapTargetPerDirection = 10.0 / 115200;

// Reads `tag` back to back for `seconds` on each of three paths, unpaced and at 9600
// baud: straight to the simulator's pseudo-terminal; over a joined pair of
// pseudo-terminals to a simulator on the far end (the cable a tap is put into); and over
// the same pair into the line tap, which forwards to the simulator's own terminal.
// Appends a table row per speed to *rows; sets *met false when a target is missed.
bool TapRows(const zordriverhost::Driver& driver, const zordriverhost::Tag& tag, double seconds,
             std::vector<std::string>* rows, bool* met, std::string* error);

}  // namespace zorbench

#endif
