// The benchmark's rows of the tools in bounded memory: `zorlw report` over a poll log of
// millions of readings, and `zorlw tap` under a flood without STX and under a flood of
// frames whose lines nobody reads. Each runs as its own process, the zorlw beside the
// benchmark; its peak resident memory is the kernel's VmHWM, read while it runs.
#ifndef ZORBENCH_TOOL_ROWS_H
#define ZORBENCH_TOOL_ROWS_H

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace zorbench {

// The report's targets for 10 M readings.
inline constexpr double kReportTargetSeconds = 10;
inline constexpr double kReportTargetMiB = 100;
// How much more a tap may hold after its first second of a flood: its bounds are fixed.
inline constexpr double kTapGrowthTargetMiB = 8;

// Starts the zorlw beside the benchmark with its output on `out` (a descriptor) and
// standard error to /dev/null; -1 when it did not start.
pid_t StartZorlw(const std::vector<std::string>& args, int out);
// A process's memory by its /proc status field ("VmRSS", "VmHWM"), MiB; 0 when unknown.
double MemoryMiB(pid_t pid, const char* field);
// Its peak resident memory so far, MiB (VmHWM).
double PeakMiB(pid_t pid);

// Appends a row per run to *rows; sets *met false when a target is missed. `folder` is
// where the log is written (and removed); empty: the build's folder.
bool ToolRows(size_t readings, double floodSeconds, const std::string& folder,
              std::vector<std::string>* rows, bool* met, std::string* error);

}  // namespace zorbench

#endif
