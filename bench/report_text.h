// Figures as the benchmark's and the soak's tables print them.
#ifndef ZOR_BENCH_REPORT_TEXT_H
#define ZOR_BENCH_REPORT_TEXT_H

#include <chrono>
#include <cstdio>
#include <string>

namespace zorbench {

inline double Seconds(std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// v with a fixed number of decimals.
inline std::string Fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

}  // namespace zorbench

#endif
