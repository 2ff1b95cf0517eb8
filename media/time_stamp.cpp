/*
 * Turns microseconds since 1970 into text and back, with integer arithmetic for UTC and the
 * platform's own calls for local time. A count is first split into whole seconds and a remainder,
 * rounded down so that times before 1970 still have a nonnegative fraction. UTC text then takes
 * its date from CivilFromDays, while parsing goes the other way through DaysFromCivil. HumanTime
 * chooses between the two zones by one process-wide flag, which ShowLocalTime sets.
 */
#include "media/time_stamp.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace zorhealth {
namespace {

// Days since 1970-01-01 of a civil date, and back (proleptic Gregorian).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // The year is counted from March, so January and February belong to the year before and a leap
    // day falls at the year's end, where it shifts no other month.
    y -= m <= 2;
    // The calendar repeats every 400 years, or 146097 days. Negative years are rounded down, so
    // yoe stays within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 2000-03-01 era is 5 and doe is 0, which gives 5 * 146097 - 719468 = 11017 days.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil: the same shift to a March-based count, then the era, the year in
// it and the month.
void CivilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Taking out the leap days passed so far leaves years of 365 days, so the division gives the
    // year of the era.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<int64_t>(yoe) + era * 400 + (*m <= 2);
}

// Checks the length itself, so the caller may index any position inside the range once this
// returns true. On failure out is left untouched.
bool Digits(std::string_view t, size_t at, size_t n, int* out) {
    if (at + n > t.size()) {
        return false;
    }
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (t[i] < '0' || t[i] > '9') {
            return false;
        }
        v = v * 10 + (t[i] - '0');
    }
    *out = v;
    return true;
}

// Whole seconds, rounded down, and the microseconds past them.
void SplitMicros(int64_t us, int64_t* secs, int64_t* micros) {
    *secs = us >= 0 ? us / 1000000 : -((-us + 999999) / 1000000);
    *micros = us - *secs * 1000000;
}

// Atomic, so the zone can be read on one thread while another sets it. UTC until set.
std::atomic<bool> gLocal{false};

}  // namespace

std::string Rfc3339(int64_t us) {
    char buf[40];
    FormatRfc3339(us, buf, sizeof buf);
    return buf;
}

size_t FormatRfc3339(int64_t us, char* out, size_t capacity) {
    int64_t secs, micros;
    SplitMicros(us, &secs, &micros);
    // Rounded down as well: -1 second is day -1 with 86399 seconds in it, which prints as
    // 1969-12-31T23:59:59.
    int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    const int64_t daySecs = secs - days * 86400;
    int64_t y;
    unsigned m, d;
    CivilFromDays(days, &y, &m, &d);
    const int n = std::snprintf(out, capacity, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ",
                                static_cast<long long>(y), m, d, static_cast<int>(daySecs / 3600),
                                static_cast<int>(daySecs / 60 % 60), static_cast<int>(daySecs % 60),
                                static_cast<int>(micros / 1000));
    // snprintf returns the length it wanted, not what it stored, so a cut text reports capacity -
    // 1 instead.
    if (n < 0 || capacity == 0) {
        return 0;
    }
    return static_cast<size_t>(n) < capacity ? static_cast<size_t>(n) : capacity - 1;
}

bool ParseRfc3339(std::string_view t, int64_t* out) {
    int y, mo, d, h, mi, s;
    // The length test comes before the first separator is indexed; 20 is the shortest form, whole
    // seconds and a Z.
    if (!Digits(t, 0, 4, &y) || t.size() < 20 || t[4] != '-' || !Digits(t, 5, 2, &mo) ||
        t[7] != '-' || !Digits(t, 8, 2, &d) || (t[10] != 'T' && t[10] != 't') ||
        !Digits(t, 11, 2, &h) || t[13] != ':' || !Digits(t, 14, 2, &mi) || t[16] != ':' ||
        !Digits(t, 17, 2, &s)) {
        return false;
    }
    // Second 60 is accepted for a leap second; the sum below turns it into the first second of the
    // next minute.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) {
        return false;
    }
    size_t at = 19;
    int64_t micros = 0;
    if (at < t.size() && t[at] == '.') {
        ++at;
        // The first fraction digit is worth 100000 microseconds, so ".5" gives 500000. After six
        // digits the scale reaches 0, and further digits are read but add nothing.
        int64_t scale = 100000;
        const size_t first = at;
        while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
            micros += (t[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == first) {
            return false;
        }
    }
    int64_t offset = 0;
    // The zone must be the last thing in the text, which the exact length tests ensure; a missing
    // zone is refused.
    if (at + 1 == t.size() && (t[at] == 'Z' || t[at] == 'z')) {
        offset = 0;
    } else if (at + 6 == t.size() && (t[at] == '+' || t[at] == '-') && t[at + 3] == ':') {
        int oh, om;
        if (!Digits(t, at + 1, 2, &oh) || !Digits(t, at + 4, 2, &om)) {
            return false;
        }
        // Seconds ahead of UTC, subtracted below: 07:12+01:00 becomes 06:12 UTC.
        offset = (oh * 60 + om) * 60 * (t[at] == '+' ? 1 : -1);
    } else {
        return false;
    }
    const int64_t days = DaysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    *out = ((days * 86400 + h * 3600 + mi * 60 + s) - offset) * 1000000 + micros;
    return true;
}

std::string LocalTimeText(int64_t us) {
    int64_t secs, micros;
    SplitMicros(us, &secs, &micros);
    int year, month, day, hour, minute, second;
    long offsetMinutes;
#if defined(_WIN32)
    // The system's zone, as Windows shows it: not the C library's TZ.
    const uint64_t ticks = static_cast<uint64_t>(secs + 11644473600LL) * 10000000u;
    FILETIME ft{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    SYSTEMTIME utc, local;
    if (!FileTimeToSystemTime(&ft, &utc) ||
        !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
        return Rfc3339(us);
    }
    FILETIME lf;
    SystemTimeToFileTime(&local, &lf);
    const int64_t localTicks =
        static_cast<int64_t>((static_cast<uint64_t>(lf.dwHighDateTime) << 32) | lf.dwLowDateTime);
    // The local clock reading is converted as if it were UTC, so its distance from the true ticks
    // is the zone's offset. At 600000000 ticks a minute, one hour ahead gives 60.
    offsetMinutes = static_cast<long>((localTicks - static_cast<int64_t>(ticks)) / 600000000LL);
    year = local.wYear;
    month = local.wMonth;
    day = local.wDay;
    hour = local.wHour;
    minute = local.wMinute;
    second = local.wSecond;
#else
    tzset();  // TZ as it is now, not as it was at the first call
    const time_t t = static_cast<time_t>(secs);
    std::tm tm{};
    // A time the C library cannot convert is shown in UTC, whose Z tells it apart from a local
    // time.
    if (localtime_r(&t, &tm) == nullptr) {
        return Rfc3339(us);
    }
    // tm_gmtoff is in seconds east of UTC and already includes daylight saving time.
    offsetMinutes = tm.tm_gmtoff / 60;
    year = tm.tm_year + 1900;
    month = tm.tm_mon + 1;
    day = tm.tm_mday;
    hour = tm.tm_hour;
    minute = tm.tm_min;
    second = tm.tm_sec;
#endif
    const char sign = offsetMinutes < 0 ? '-' : '+';
    // No zone is a day or more away from UTC.
    const int off = static_cast<int>((offsetMinutes < 0 ? -offsetMinutes : offsetMinutes) % 1440);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d%c%02d:%02d", year, month,
                  day, hour, minute, second, static_cast<int>(micros / 1000), sign, off / 60,
                  off % 60);
    return buf;
}

void ShowLocalTime(bool local) {
    gLocal.store(local);
}

std::string HumanTime(int64_t us) {
    return gLocal.load() ? LocalTimeText(us) : Rfc3339(us);
}

int64_t NowUnixMicros() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace zorhealth
