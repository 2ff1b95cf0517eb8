/*
 * Lets a command take --local-time; parsing the flag calls zorhealth::ShowLocalTime at once, so no
 * option struct carries the choice.
 */
#include "programs/zorlw/cli.h"

#include <CLI/CLI.hpp>

#include "media/time_stamp.h"

namespace zorlw {

void AddLocalTimeFlag(CLI::App& c) {
    c.add_flag_callback(
        "--local-time", [] { zorhealth::ShowLocalTime(true); },
        "show the times of the live table, the lines, the trace and the report in local "
        "time with its offset (on Windows the system's time zone); JSON, CSV and captures "
        "stay in UTC");
}

}  // namespace zorlw
