// The benchmark's report as markdown: the machine, the command, and a table a section.
#include "bench/sections.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <thread>

namespace zorbench {
namespace {

// Joins three sources into one line: the CPU's name from /proc/cpuinfo, two processor counts, and
// the kernel's name, release and architecture. A cpuinfo that cannot be opened, or has no model
// name line, leaves the name at its default, because the loop then runs out without a match.
std::string Machine() {
    std::string cpu = "unknown CPU";
    std::ifstream info("/proc/cpuinfo");
    for (std::string line; std::getline(info, line);) {
        // cpuinfo repeats this line for each logical CPU, so the first match is enough and ends
        // the loop.
        if (line.rfind("model name", 0) == 0) {
            // The value follows a colon and one space, hence the 2: from "model name : X" the text
            // kept is "X".
            cpu = line.substr(line.find(':') + 2);
            break;
        }
    }
    // Zeroed first, so that a failing uname leaves empty strings to print and not stray memory.
    utsname u{};
    uname(&u);
    // The two counts come from different calls and may differ. hardware_concurrency is only a hint
    // and gives 0 when the number is not known.
    return cpu + ", " + std::to_string(std::thread::hardware_concurrency()) + " CPUs (nproc " +
           std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + "), " + u.sysname + " " + u.release +
           " " + u.machine;
}

// A markdown table: its header line, its alignment line and the rows made before.
void PrintTable(const char* header, const char* alignment, const std::vector<std::string>& rows) {
    // Rows must arrive as complete lines with their own bars and as many cells as the header,
    // since nothing is checked or padded here. All text goes through %s, so a percent sign in a
    // row prints as it is. With no rows the header and alignment lines still appear.
    std::printf("%s\n%s\n", header, alignment);
    for (const std::string& row : rows) {
        std::printf("%s\n", row.c_str());
    }
}

}  // namespace

// Prints what the sections have already gathered and measures nothing itself. Paced, unpaced,
// silent, ports and allocations get their heading even with no rows; measuring, bounds, tap,
// tools, gateway and mqtt are left out when their rows are empty. Much of the prose repeats
// constants of the code that made the rows, so a change there needs the matching change here.
void PrintReport(const Settings& s, const Report& r, double totalSeconds) {
    std::printf("# Driver benchmark\n\n");
    std::printf("- Machine: %s\n", Machine().c_str());
    std::printf(
        "- Driver: libzorlwdv.so through ZorMain (dlopen), host library stand-in logging "
        "at level 32 to /dev/null\n");
    std::printf("- Simulator: in this process, one pseudo-terminal per port, zero turnaround\n");
    // Turns the chosen sections back into options: "a" and "b" become " --only a --only b". Each
    // piece brings its own leading space, so an empty list adds nothing to the command.
    std::string only;
    for (const std::string& section : s.only) {
        only += " --only " + section;
    }
    // Both times are rounded to whole seconds, so a row length of 0.4 s would show as 0 s.
    std::printf("- Command: `scripts/bench%s%s%s` (%.0f s per measured row; took %.0f s)\n",
                s.quick ? " --quick" : "", s.realtime ? " --realtime" : "", only.c_str(), s.seconds,
                totalSeconds);
    std::printf("- Scheduling: %s\n", s.realtime ? "every thread under SCHED_FIFO (--realtime)"
                                                 : "the default time-sharing policy");

    std::printf("\n## Paced line: back-to-back transactions\n\n");
    // For example, a 6-byte request and a 15-byte reply at 9600 baud make 21 x 10 / 9600 = 21.9
    // ms, a limit of 45.7 transactions per second. A ratio of 1 would mean that the line was never
    // idle.
    std::printf(
        "The simulator paces its replies at the baud rate (10 bits a byte). Line-time "
        "limit: (request bytes + reply bytes) x 10 / baud, from the bytes the simulator "
        "logged; ratio: rate / limit rate.\n\n");
    // The alignment line needs one cell for each header cell, eleven here, or markdown does not
    // take it as a table. Figures are set to the right and words to the left.
    PrintTable(
        "| baud | transaction | count | not 0 | per second | mean latency ms | max ms | "
        "line time ms | limit per second | ratio | target |",
        "|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|---|", r.paced);
    std::printf(
        "\nWhere the time beyond the line goes, mean per transaction in microseconds: "
        "until the simulator has the request (the driver's drain and write, the "
        "pseudo-terminal, the simulator's wake-up), the simulator's reply finishing "
        "late against its schedule, and from the reply's last byte to the call's "
        "return (the pseudo-terminal, the driver's wake-up and decoding).\n\n");
    PrintTable(
        "| baud | transaction | beyond the line | to the simulator | simulator late | "
        "back to the caller | beyond the floor |",
        "|---:|---|---:|---:|---:|---:|---:|", r.breakdown);
    // The floor is held in seconds and printed in microseconds: 0.000012 becomes 12.0.
    std::printf(
        "\nThe floor of this machine, without the driver: a byte over a pseudo-terminal "
        "and back between two threads waiting in poll takes %.1f us; a timed wait of "
        "the kind that paces the simulator wakes %.1f us late. A transaction pays one "
        "of each; \"beyond the floor\" is what is left for the driver (its drain, "
        "write, one read per byte and decoding) and for the extra wake-ups of a "
        "byte-by-byte reply.\n",
        r.floor.roundTrip * 1e6, r.floor.wakeLate * 1e6);
    // A 16-bit field ends at 65535, which is below 115200 but leaves room for 57600.
    std::printf(
        "\nThe driver's baud field is 16 bits wide, so at 115200 it opens its side of "
        "the pseudo-terminal at 57600; a pseudo-terminal does not pace, the simulator "
        "does.\n");

    std::printf("\n## Unpaced line: one port\n\n");
    std::printf(
        "The simulator answers at once. CPU: the calling thread's "
        "CLOCK_THREAD_CPUTIME_ID, user and kernel time, over the run.\n\n");
    // Latencies are in microseconds from here, where the paced table has milliseconds, because no
    // line time hides the small differences.
    PrintTable(
        "| transaction | count | not 0 | per second | mean latency us | max us | "
        "CPU per transaction us | wall per transaction us |",
        "|---|---:|---:|---:|---:|---:|---:|---:|", r.unpaced);

    // The verdict belongs to these rows and is printed only along with them.
    if (!r.measuring.empty()) {
        std::printf("\n## Measuring a transaction as zorlw poll does\n\n");
        std::printf(
            "The read of 152 on the unpaced line (the simulator answering at once), in rounds "
            "that alternate the plain call with the call "
            "measured the way `zorlw poll` measures each reading: the host library's log sink "
            "at the trace level, the failure kind and attempts read from the driver's "
            "messages, the call timed from the host's side and the reading counted. Spread: "
            "the largest minus the smallest round's mean.\n\n");
        // The two spread columns share a name: each belongs to the column on its left, first wall
        // time, then CPU time.
        PrintTable(
            "| transaction | count | not 0 | wall per transaction us | spread us | "
            "CPU per transaction us | spread us |",
            "|---|---:|---:|---:|---:|---:|---:|", r.measuring);
        std::printf("\n%s\n", r.measuringVerdict.c_str());
    }

    std::printf("\n## Silent controller\n\n");
    // The 7 ms is 6 x 10 / 9600 = 6.25 ms rounded up, the same rounding SilentRows uses for its
    // bound. With T at 100 ms the bound is 5 x (100 + 7 + 50) = 785 ms. Both the baud and the
    // request's length are fixed text here, so they must follow SilentRows.
    std::printf(
        "Every request is lost (fault `silence`); T is the read timeout given to "
        "Init. Bound: 5 x (T + L + 50 ms), L the 6-byte request's line time at 9600 "
        "baud (7 ms, in whole milliseconds): the wait for a reply starts once the request "
        "has left. The drain is free (nothing pending) and the write does not wait on a "
        "pseudo-terminal.\n\n");
    // The last column is the slowest call over its bound, so a value up to 1 means that the bound
    // held.
    PrintTable(
        "| T | transactions | result | mean ms | max ms | 5 x (T + L + 50 ms) | max / "
        "bound |",
        "|---|---:|---|---:|---:|---:|---:|", r.silent);

    if (!r.bounds.empty()) {
        std::printf("\n## Bounded calls\n\n");
        // A gap of 0.9 T stays below T, so a timeout for each byte alone would not end such a
        // call; the limit on the rest of the reply has to. With T at 100 ms the bound is 5 x (450
        // + 116 + 116 + 231 + 50) = 4815 ms.
        std::printf(
            "Reads of 152 at 9600 baud on a pseudo-terminal whose far end is the benchmark's "
            "own: one that answers every request with STX and then a byte every 0.9 T, never "
            "an ETX (it starts over at the next request), and one that takes nothing (its "
            "line filled before each call). Call bound: the driver's 5 x (450 ms drain + "
            "write bound (L15 + T) + first byte (T + L15) + rest of the reply (2 T + L29) + "
            "50 ms), L15 and L29 the line time of 15 and 29 bytes (16 and 31 ms). A call "
            "not returned after ten times its bound is let go on by the far end (\">\").\n\n");
        PrintTable(
            "| far end | T | calls | results | mean ms | max ms | call bound ms | max / "
            "bound |",
            "|---|---:|---:|---|---:|---:|---:|---:|", r.bounds);
    }

    std::printf("\n## Ports polled at once\n\n");
    // The baud is filled in from the settings, unlike the fixed 9600 of other sections. Linear
    // scaling from 40 per second on one port would be 160 on four.
    std::printf(
        "One thread per port, each with its own InstanceArea and its own simulator "
        "and pseudo-terminal, paced at %d baud, reading 152 back to back. Linear: the "
        "one-port rate times the number of ports.\n\n",
        s.multiportBaud);
    PrintTable(
        "| ports | transactions | not 0 | aggregate per second | linear | ratio | "
        "target |",
        "|---:|---:|---:|---:|---:|---:|---|", r.ports);

    if (!r.tap.empty()) {
        std::printf("\n## Through the line tap\n\n");
        // These are the three paths that OpenPath builds, in the same order. The difference is
        // halved because a transaction crosses the tap twice, once with the request and once with
        // the reply.
        std::printf(
            "Mean time of a read of 152, back to back, on three paths in one run: straight "
            "to the simulator's pseudo-terminal; over two pseudo-terminals joined by a relay "
            "thread to a simulator on the far end (the cable a tap is put into); and over the "
            "same pair into zorlw tap's forwarding (linetap::Tap, decoding as it forwards), "
            "which passes each byte on to the simulator's own terminal. Added per "
            "direction: (tap - pair) / 2. Target: under one byte time at 115200 baud.\n\n");
        PrintTable(
            "| baud | direct us | over the pair us | through the tap us | reads | added per "
            "direction us | target |",
            "|---|---:|---:|---:|---:|---:|---|", r.tap);
        // The same floor figures as in the paced section, repeated so that the added time can be
        // judged against one hop and one wake-up.
        std::printf(
            "\nThe tap's share of each direction is one more pseudo-terminal hop and one more "
            "thread woken by a byte: this machine's floor is %.1f us for a byte over a "
            "pseudo-terminal and back, and a timed wait wakes %.1f us late. The paths take "
            "turns, a few reads each, so that the machine's load falls on all three alike.\n",
            r.floor.roundTrip * 1e6, r.floor.wakeLate * 1e6);
    }

    if (!r.tools.empty()) {
        std::printf("\n## The tools in bounded memory\n\n");
        // The 20 ms, the 60 tags, the 1 in 97 and the first second are constants in Reap, WriteLog
        // and RunFlood.
        std::printf(
            "Each a process of its own, the zorlw beside the benchmark; peak: the kernel's "
            "peak resident memory of it (VmHWM, read every 20 ms while it runs). `zorlw report` "
            "reads a poll log written "
            "for it (the 60 readable tags in turn, 1 reading in 97 a bad checksum) and writes "
            "the HTML report. `zorlw tap` sits between two pseudo-terminals whose far ends the "
            "benchmark holds: the device's end floods, the host's end is drained; growth: the "
            "peak at the end less the peak after the first second.\n\n");
        // A report row leaves the growth cell empty, as only the tap runs have a peak after the
        // first second to compare with.
        PrintTable("| run | time | peak | growth | target |", "|---|---:|---:|---:|---|", r.tools);
    }

    if (!r.gateway.empty()) {
        std::printf("\n## The gateway on loopback\n\n");
        std::printf(
            "`zorlw gateway` (the zorlw beside the benchmark) in front of the simulated "
            "controller on a pseudo-terminal paced at 9600 baud, polling the 60 readable tags "
            "of four feeders with `--timeout 100`; clients are libmodbus's, each on its own "
            "connection and thread, reading input registers 0-1 of units 1-4 back to back on "
            "127.0.0.1. The poll rate is the gateway's own count of readings from its JSON "
            "status lines, first with no client, then with 64, in the same run. The age is "
            "the status block's age of 151 as one client reads it every 2 ms. The memory run "
            "is shortened from the field's hour to the time the row states.\n\n");
        PrintTable("| run | figure | detail | errors | target |", "|---|---:|---|---|---|",
                   r.gateway);
    }
    if (!r.mqtt.empty()) {
        std::printf("\n## The gateway over MQTT\n\n");
        // The prose is itself the format string, so the percent sign of %U has to be doubled.
        std::printf(
            "`zorlw gateway --mqtt` in front of the simulator on a pseudo-terminal, paced at "
            "9600 baud as a real line is, then unpaced (feeder 1's 15 tags, deadband 0: every "
            "reading a message, QoS 1), a mosquitto of the benchmark's own on loopback, and "
            "mosquitto_sub as the plant. Latency: from the moment the simulator holds a new "
            "setpoint to mosquitto_sub's receipt of its read-back (its own clock, %%U): the "
            "rest of the sweep, the reading, the publish and the broker. Messages: what the "
            "gateway handed to the broker, per second of the run.\n\n");
        PrintTable("| line | changes | p50 ms | p99 ms | messages per second |",
                   "|---|---:|---:|---:|---:|", r.mqtt);
    }

    std::printf("\n## Heap allocations inside ZorMain\n\n");
    // Counting by thread and by call keeps the simulator's work, which runs in the same process,
    // out of the driver's figures.
    std::printf(
        "malloc and its family are replaced in the benchmark and count on the calling "
        "thread only while a ZorMain call is in progress (the simulator's threads "
        "never count). Warm-up calls before each run are not counted.\n\n");
    PrintTable("| transactions | count | allocations | per transaction | target 0 |",
               "|---|---:|---:|---:|---|", r.allocations);
    // One flag covers the run. SilentRows only clears it, so a miss there lasts until this line.
    // The outcome is text only: this function returns nothing, so a caller that wants an exit code
    // must look at allMet itself.
    std::printf("\nAll targets %s.\n", r.allMet ? "met" : "NOT met: see the rows marked");
}

}  // namespace zorbench
