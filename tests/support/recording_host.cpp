/*
 * Stands in for the host's logging and client functions and keeps what the code under test passes
 * to them. Each err call is stored twice over, as finished text and as the bare format with its
 * arguments taken apart, so a test can check either. The client functions first note their call as
 * a line of text and then answer, HolMkClient and HolGetHolnetVer with values from the script. The
 * record and the script are globals behind one mutex and last for the whole process, so a test
 * that must start clean calls ResetHost first.
 */
#include "tests/support/recording_host.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string_view>

#include "host/holnet.h"

namespace zortest {
namespace {

std::mutex gLock;
std::vector<LogEntry> gLogs;
std::vector<std::string> gCalls;
HostScript gScript;

// Pulls each conversion's value off the list, by the conversion's letter.
std::vector<std::string> Arguments(const char* format, va_list args) {
    std::vector<std::string> out;
    for (const char* p = format; *p; ++p) {
        if (*p != '%') {
            continue;
        }
        ++p;
        if (*p == '%') {
            continue;
        }
        // Skips flags, width, precision and length, so that "%5.1f" stops at the f.
        while (*p && std::string_view("-+ #0123456789.lh").find(*p) != std::string_view::npos) {
            ++p;
        }
        char buf[64];
        switch (*p) {
            case 's': {
                const char* s = va_arg(args, const char*);
                // A std::string must not be built from a null pointer.
                out.emplace_back(s ? s : "(null)");
                break;
            }
            // A char arrives as an int through the variable arguments and is kept as its number:
            // 'A' gives "65".
            case 'd':
            case 'i':
            case 'c':
                std::snprintf(buf, sizeof buf, "%d", va_arg(args, int));
                out.emplace_back(buf);
                break;
            case 'u':
            case 'x':
            case 'X':
                // Hexadecimal conversions are recorded in decimal too: 0x1f passed to %x gives
                // "31".
                std::snprintf(buf, sizeof buf, "%u", va_arg(args, unsigned));
                out.emplace_back(buf);
                break;
            case 'f':
            case 'g':
            case 'e':
                // The precision in the format is not applied: 2.5 passed to %.2f is kept as "2.5".
                std::snprintf(buf, sizeof buf, "%g", va_arg(args, double));
                out.emplace_back(buf);
                break;
            default:
                // Without knowing the argument's type it cannot be stepped over, so the list ends
                // here with a "?".
                out.emplace_back("?");
                return out;
        }
        if (!*p) {
            break;
        }
    }
    return out;
}

}  // namespace

std::vector<LogEntry> Logs() {
    std::lock_guard g(gLock);
    return gLogs;
}

void ClearLogs() {
    std::lock_guard g(gLock);
    gLogs.clear();
}

std::vector<std::string> LogFormats() {
    std::vector<std::string> out;
    // Logs takes the lock and returns a copy; holding gLock here as well would deadlock, as
    // std::mutex is not recursive.
    for (const LogEntry& e : Logs()) {
        out.push_back(e.format);
    }
    return out;
}

void SetHostScript(const HostScript& script) {
    std::lock_guard g(gLock);
    gScript = script;
}

std::vector<std::string> HostCalls() {
    std::lock_guard g(gLock);
    return gCalls;
}

void ResetHost() {
    std::lock_guard g(gLock);
    gLogs.clear();
    gCalls.clear();
    gScript = HostScript{};
}

}  // namespace zortest

extern "C" void err(int32_t level, const char* format, ...) {
    // A null format is recorded as empty text, and the code below reads entry.format in its place.
    zortest::LogEntry entry{level, format ? format : "", {}, {}};
    va_list args;
    va_start(args, format);
    va_list copy;
    // vsnprintf uses up args, so Arguments needs a copy made before it.
    va_copy(copy, args);
    // Longer messages are cut to 1023 characters here; the format and the arguments are kept
    // whole.
    char text[1024];
    std::vsnprintf(text, sizeof text, entry.format.c_str(), args);
    entry.text = text;
    entry.args = zortest::Arguments(entry.format.c_str(), copy);
    va_end(copy);
    va_end(args);
    std::lock_guard g(zortest::gLock);
    zortest::gLogs.push_back(std::move(entry));
}

extern "C" uint16_t HOL_API HolMkClient(const char* name, int32_t a, int32_t b, uint8_t* id) {
    std::lock_guard g(zortest::gLock);
    char buf[400];
    // Notes the id as it was on entry, before the script's value overwrites it. 999 marks a null
    // pointer, since no uint8_t reaches it.
    std::snprintf(buf, sizeof buf, "HolMkClient(%s,%d,%d,id=%u)", name, a, b, id ? *id : 999u);
    zortest::gCalls.emplace_back(buf);
    // A scripted failure leaves the caller's id untouched.
    if (zortest::gScript.mkClientResult == 0 && id) {
        *id = zortest::gScript.clientId;
    }
    return zortest::gScript.mkClientResult;
}

extern "C" int32_t HOL_API HolGetHolnetVer(uint8_t id, uint16_t* version, char* text) {
    std::lock_guard g(zortest::gLock);
    char buf[100];
    // 99999 marks a null pointer, being above the 65535 a uint16_t can hold.
    std::snprintf(buf, sizeof buf, "HolGetHolnetVer(%u,ver=%u)", id, version ? *version : 99999u);
    zortest::gCalls.emplace_back(buf);
    if (version) {
        *version = zortest::gScript.version;
    }
    if (text) {
        std::snprintf(text, 100, "recording host");
    }
    return 0;
}

extern "C" int32_t HOL_API HolRmClient(uint8_t id) {
    std::lock_guard g(zortest::gLock);
    char buf[64];
    std::snprintf(buf, sizeof buf, "HolRmClient(%u)", id);
    zortest::gCalls.emplace_back(buf);
    return 0;
}
