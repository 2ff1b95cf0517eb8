// The benchmark's rows of `zorlw gateway`: the zorlw beside the benchmark serving a
// simulated controller on a paced pseudo-terminal line to Modbus TCP clients (libmodbus)
// on loopback. Reads served and their latency with 1, 16 and 64 clients; the line's poll
// rate with 64 clients against none, in one run; the age of a value as a client reads
// it; the gateway's memory after a run of 16 clients against its memory at start.
#ifndef ZORBENCH_GATEWAY_ROWS_H
#define ZORBENCH_GATEWAY_ROWS_H

#include <string>
#include <vector>

namespace zorbench {

inline constexpr double kGatewayReadsTarget = 20000;  // reads/s with 16 clients
inline constexpr double kGatewayP99TargetMs = 2;
inline constexpr double kGatewayPollRatioTarget = 0.98;  // 64 clients against none

// seconds: each measured phase; memorySeconds: the run of 16 clients between the two
// memory readings. Appends a row per measure to *rows; sets *met false when a target is
// missed.
bool GatewayRows(double seconds, double memorySeconds, std::vector<std::string>* rows, bool* met,
                 std::string* error);

}  // namespace zorbench

#endif
