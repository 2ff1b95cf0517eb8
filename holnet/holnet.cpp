// Stand-in for the host application's library: logging and a small client table.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "files/output_file.h"
#include "holnet/holnet_config.h"
#include "holnet/log_line.h"
#include "media/time_stamp.h"

namespace {

struct Client {
    bool used;
    char name[64];
};

constexpr int kMaxClients = 16;
// Ids start at 0x40 so that the driver's initial value 0x20 is never a valid id.
constexpr uint8_t kFirstClientId = 0x40;

// The process's one set of settings and clients. Its fields are read and written only with lock
// held.
struct HostState {
    std::mutex lock;
    bool loaded = false;
    FILE* logFile = nullptr;  // nullptr: standard error
    int32_t lowestLevel = 32;
    uint16_t version = 820;
    uint16_t mkClientResult = 0;
    HolLogSink sink = nullptr;
    void* sinkContext = nullptr;
    int32_t sinkLowestLevel = 8;
    Client clients[kMaxClients] = {};
};

HostState& State() {
    static HostState state;
    return state;
}

// The caller holds the lock. The environment is read once, and the setters call this before they
// store their value; otherwise a later first load would overwrite what the program had set.
void LoadEnvironment(HostState& s) {
    if (s.loaded) {
        return;
    }
    s.loaded = true;
    if (const char* path = std::getenv("HOLNET_LOG_FILE"); path && *path) {
        // Appended to, as a log shared by runs is, but never through a link and only
        // when it is a regular file; otherwise the log stays on standard error.
        std::string why;
        s.logFile = zorfiles::OpenSharedLog(path, &why);
        if (s.logFile == nullptr) {
            std::fprintf(stderr, "HOLNET: HOLNET_LOG_FILE: %s; logging to standard error\n",
                         why.c_str());
        }
    }
    if (const char* level = std::getenv("HOLNET_LOG_LEVEL"); level && *level) {
        if (const std::optional<int32_t> lowest = hostlog::LogLevelOfName(level)) {
            s.lowestLevel = *lowest;
        } else {
            // A word read as the number 0 would turn the trace on: say so, keep the default.
            std::fprintf(stderr,
                         "HOLNET: HOLNET_LOG_LEVEL=%s is no level (event, trace or a number); "
                         "logging events\n",
                         hostlog::EscapeLogText(level).c_str());
        }
    }
    if (const char* v = std::getenv("HOLNET_VERSION"); v && *v) {
        s.version = static_cast<uint16_t>(std::strtoul(v, nullptr, 10));
    }
    if (const char* r = std::getenv("HOLNET_MKCLIENT_RESULT"); r && *r) {
        s.mkClientResult = static_cast<uint16_t>(std::strtoul(r, nullptr, 10));
    }
}

}  // namespace

extern "C" {

// A message has two independent destinations, the log and the sink, each with its own lowest
// level. With the defaults, a level 8 message reaches an installed sink but not the log, whose
// limit is 32.
void err(int32_t level, const char* format, ...) {
    HostState& s = State();
    bool toLog = false;
    HolLogSink sink = nullptr;
    void* sinkContext = nullptr;
    {
        // Filtered messages cost only this check: the driver logs a trace line per call.
        std::lock_guard guard(s.lock);
        LoadEnvironment(s);
        toLog = level >= s.lowestLevel;
        if (s.sink && level >= s.sinkLowestLevel) {
            sink = s.sink;
            sinkContext = s.sinkContext;
        }
        if (!toLog && !sink) {
            return;
        }
    }
    // Longer messages are cut to 1023 characters and the terminator.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format ? format : "(null)", args);
    va_end(args);

    if (sink) {
        // Called with the lock released: the mutex is not recursive, so a sink that logs or calls
        // a setter here would otherwise block on its own thread. It gets the format beside the
        // text so that it can tell messages apart by format.
        sink(sinkContext, level, format ? format : "(null)", text);
    }
    if (!toLog) {
        return;
    }

    // Formatted on the stack: err() runs inside the driver's calls, which allocate nothing.
    char line[hostlog::LogLineCapacity(sizeof text)];
    hostlog::FormatLogLineInto(line, sizeof line, zorhealth::NowUnixMicros(), level, text);

    // Locked afresh, and logFile is read only now, since HolSetLogFile may have closed the earlier
    // file in between. Holding the lock through the flush keeps lines from different threads
    // whole.
    std::lock_guard guard(s.lock);
    FILE* out = s.logFile ? s.logFile : stderr;
    std::fprintf(out, "%s\n", line);
    std::fflush(out);
}

uint16_t HOL_API HolMkClient(const char* name, int32_t, int32_t, uint8_t* clientId) {
    HostState& s = State();
    std::lock_guard guard(s.lock);
    LoadEnvironment(s);
    // A nonzero configured result is returned before the table is touched, so a refused client
    // takes no slot.
    if (s.mkClientResult != 0) {
        return s.mkClientResult;
    }
    // The lowest free slot wins, so ids run from 0x40 to 0x4F and a removed client's id is given
    // out again.
    for (int i = 0; i < kMaxClients; ++i) {
        if (!s.clients[i].used) {
            s.clients[i].used = true;
            std::snprintf(s.clients[i].name, sizeof s.clients[i].name, "%s", name ? name : "");
            if (clientId) {
                *clientId = static_cast<uint8_t>(kFirstClientId + i);
            }
            return 0;
        }
    }
    return 3;  // table full
}

int32_t HOL_API HolGetHolnetVer(uint8_t clientId, uint16_t* version, char* text) {
    HostState& s = State();
    std::lock_guard guard(s.lock);
    LoadEnvironment(s);
    // The subtraction is done in int, so an id below the first one goes negative instead of
    // wrapping: 0x20 gives -32 and is refused.
    int index = clientId - kFirstClientId;
    if (index < 0 || index >= kMaxClients || !s.clients[index].used) {
        return 1;
    }
    if (version) {
        *version = s.version;
    }
    if (text) {
        // The version holds hundredths: 820 prints as 8.20 and 805 as 8.05. The caller's buffer
        // must have room for 100 bytes.
        std::snprintf(text, 100, "HOLNET stand-in %u.%02u", s.version / 100u, s.version % 100u);
    }
    return 0;
}

// Returns 1 for an id that is out of range or not in use, so removing the same client twice fails
// the second time.
int32_t HOL_API HolRmClient(uint8_t clientId) {
    HostState& s = State();
    std::lock_guard guard(s.lock);
    int index = clientId - kFirstClientId;
    if (index < 0 || index >= kMaxClients || !s.clients[index].used) {
        return 1;
    }
    s.clients[index].used = false;
    return 0;
}

int32_t HOL_API HolSetLogFile(const char* path) {
    HostState& s = State();
    std::lock_guard guard(s.lock);
    // Loaded first so that a file named by the environment is already open here and gets closed
    // when it is replaced.
    LoadEnvironment(s);
    // A null or empty path sends the log back to standard error.
    if (!path || !*path) {
        if (s.logFile) {
            std::fclose(s.logFile);
        }
        s.logFile = nullptr;
        return 0;
    }
    std::string why;
    // The new file is opened before the old one is closed: on failure the result is 1 and logging
    // goes on where it was.
    FILE* f = zorfiles::OpenSharedLog(path, &why);
    if (!f) {
        return 1;
    }
    if (s.logFile) {
        std::fclose(s.logFile);
    }
    s.logFile = f;
    return 0;
}

void HOL_API HolSetLogLevel(int32_t lowestLevel) {
    HostState& s = State();
    std::lock_guard guard(s.lock);
    LoadEnvironment(s);
    // Changes the log's limit only; the sink keeps the level it was installed with.
    s.lowestLevel = lowestLevel;
}

void HOL_API HolSetVersion(uint16_t version) {
    HostState& s = State();
    std::lock_guard guard(s.lock);
    LoadEnvironment(s);
    s.version = version;
}

void HOL_API HolSetMkClientResult(uint16_t result) {
    HostState& s = State();
    std::lock_guard guard(s.lock);
    LoadEnvironment(s);
    s.mkClientResult = result;
}

// There is one sink, so a new one replaces the last. A null sink removes it and drops the context
// too.
void HOL_API HolSetLogSink(HolLogSink sink, void* context, int32_t lowestLevel) {
    HostState& s = State();
    std::lock_guard guard(s.lock);
    LoadEnvironment(s);
    s.sink = sink;
    s.sinkContext = sink ? context : nullptr;
    s.sinkLowestLevel = lowestLevel;
}

int32_t HOL_API HolClientCount(void) {
    HostState& s = State();
    std::lock_guard guard(s.lock);
    int32_t n = 0;
    for (const Client& c : s.clients) {
        n += c.used ? 1 : 0;
    }
    return n;
}

}  // extern "C"
