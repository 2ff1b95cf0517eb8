/*
 * Runs zorlw as a process of its own and judges its time, exit code and peak memory. ToolRows
 * first has WriteLog make a large poll log, starts zorlw report over it and lets Reap sample the
 * memory until it ends. RunFlood then puts zorlw tap between two pseudo-terminals, floods one end,
 * drains the other and ends it with SIGTERM. Memory is read from /proc while the process lives, so
 * each peak is the largest of many samples.
 */
#include "bench/tool_rows.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_run.h"
#include "bench/report_text.h"
#include "driverhost/driver.h"
#include "entry/messages.h"
#include "health/poll_log.h"
#include "tags/address.h"

namespace zorbench {

// Starts the zorlw that lies beside the benchmark, with its standard error dropped. The child has
// its own copies of the descriptors, so null can be closed at once; out remains the caller's to
// close.
pid_t StartZorlw(const std::vector<std::string>& args, int out) {
    const int null = open("/dev/null", O_WRONLY);
    const pid_t pid = SpawnProgram(zordriverhost::ProgramDirectory() + "/zorlw", args, out, null);
    close(null);
    return pid;
}

// The kernel gives these fields in kB: "VmHWM: 51200 kB" becomes 50.0. The colon in the name keeps
// a longer field name from matching, and stod skips the blanks and stops at the unit.
double MemoryMiB(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    const std::string name = std::string(field) + ":";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name, 0) == 0) {
            return std::stod(line.substr(name.size())) / 1024.0;
        }
    }
    // Also the answer for a process that has ended, whose status has no memory fields or is gone.
    // Callers therefore keep the maximum and not the last value.
    return 0;
}

double PeakMiB(pid_t pid) {
    return MemoryMiB(pid, "VmHWM");
}

namespace {

using Clock = std::chrono::steady_clock;

// Waits for it, reading its peak memory (VmHWM) every 20 ms: the kernel's ru_maxrss of a
// child started by posix_spawn holds the parent's peak from before the exec. Its exit
// code, -1 when a signal ended it.
int Reap(pid_t pid, double* peakMiB) {
    int status = 0;
    // WNOHANG returns 0 while the child runs, which leaves room to sample between checks. The end
    // is noticed up to 20 ms late, and growth in the last interval before the exit can be missed.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        *peakMiB = std::max(*peakMiB, PeakMiB(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A log of `readings` readings of the 60 readable tags, a few of them failed.
bool WriteLog(const std::string& path, size_t readings, uint64_t* bytes) {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
    if (!f) {
        return false;
    }
    // setvbuf has to come before the first write, and the buffer must outlive the file, which is
    // closed when f goes out of scope; static storage outlasts that.
    static char buffer[1 << 20];
    std::setvbuf(f.get(), buffer, _IOFBF, sizeof buffer);
    zorhealth::LineSettings line;
    line.port = "ttyUSB0";
    line.baud = 9600;
    line.dataBits = 8;
    line.parity = "none";
    line.stopBits = "1";
    line.timeoutMs = 1000;
    // A fixed start and the fixed seed below make the same log for the same number of readings.
    const int64_t t0 = 1766000000LL * 1000000;
    std::string text = zorhealth::LineJson(line, t0) + "\n";
    std::fwrite(text.data(), 1, text.size(), f.get());
    *bytes = text.size();
    std::vector<const char*> codes;  // the readable ones, as a poll reads them
    for (const zor::Operation& op : zor::kOperations) {
        if (zor::IsRead(op)) {
            codes.push_back(op.code);
        }
    }
    uint32_t x = 1;
    for (size_t i = 0; i < readings; ++i) {
        // Unsigned arithmetic wraps at 32 bits, as this generator needs. Its low bits repeat
        // quickly, so the figures below are taken from the high ones.
        x = x * 1103515245u + 12345u;
        zorhealth::Reading r;
        // Readings are 20 ms apart, so 10 million of them span about 55 hours.
        r.timeUs = t0 + static_cast<int64_t>(i) * 20000;
        // Sweeps count from 1: readings 0 to 59 are sweep 1, reading 60 starts sweep 2.
        r.sweep = i / 60 + 1;
        // The feeder changes with each reading and the code only after all feeders had their turn,
        // so with four feeders readings 0 to 3 share the first code.
        r.tag = zor::kFeederTexts.text[i % zor::kFeederCount] +
                std::string(codes[(i / zor::kFeederCount) % codes.size()]);
        // Gives 20.00 to 219.99 ms; dividing by 100.0 keeps the hundredths.
        r.rttMs = 20 + (x >> 16) % 20000 / 100.0;
        r.attempts = 1;
        if (x % 97 == 0) {
            r.result = 1;
            r.failure = zorhealth::FailureKind::kBadChecksum;
            r.detail = zor::MessageOf(zor::MessageId::kWrongChecksum).format;
        } else {
            r.hasValue = true;
            // From 100.0 to 199.9 in steps of 0.1, so the one decimal of the text below loses
            // nothing.
            r.value = 100 + (x >> 20) % 1000 / 10.0;
            char value[32];
            std::snprintf(value, sizeof value, "%.1f", r.value);
            r.valueText = value;
        }
        zorhealth::ReadingContext context;
        text = zorhealth::ReadingJson(r, context);
        text.push_back('\n');
        std::fwrite(text.data(), 1, text.size(), f.get());
        *bytes += text.size();
    }
    // The last part of the log is still in the buffer, so a failure to write it is seen here.
    return std::fflush(f.get()) == 0;
}

// A pseudo-terminal's master, raw and non-blocking; its slave's name in *name.
int OpenFarEnd(std::string* name, int* slave) {
    // Non-blocking, so that the flood's one thread can write and drain in turn without getting
    // stuck. Close-on-exec keeps the child from inheriting this end.
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        return -1;
    }
    *name = ptsname(master);
    *slave = open(name->c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Raw mode stops the terminal from echoing the flood or changing its bytes. The slave stays
    // open so that the master sees no hang-up before the tap has opened it.
    termios t{};
    tcgetattr(*slave, &t);
    cfmakeraw(&t);
    tcsetattr(*slave, TCSANOW, &t);
    return master;
}

// The caller sets seconds; RunFlood fills in the rest.
struct Flood {
    double seconds;
    uint64_t bytes = 0;         // flooded into the device side
    double firstSecondMiB = 0;  // peak after the first second
    double peakMiB = 0;
    int exitCode = -1;
};

// The tap between two pseudo-terminals; the device's end floods `chunk` over and over
// while the host's end is drained. `unreadOutput`: the tap's standard output is a pipe
// nobody reads.
bool RunFlood(const std::string& chunk, bool unreadOutput, Flood* f, std::string* error) {
    std::string hostName, deviceName;
    int hostSlave = -1, deviceSlave = -1;
    const int host = OpenFarEnd(&hostName, &hostSlave);
    const int device = OpenFarEnd(&deviceName, &deviceSlave);
    int pipeEnds[2] = {-1, -1};
    if (host < 0 || device < 0 || pipe2(pipeEnds, O_CLOEXEC) != 0) {
        *error = "no pseudo-terminals or pipe for the tap's flood";
        return false;
    }
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    // Drops the leading "/dev/": "/dev/pts/3" is passed as "pts/3".
    std::vector<std::string> args = {"tap", "--host-side", hostName.substr(5), "--device-side",
                                     deviceName.substr(5)};
    const pid_t pid = StartZorlw(args, unreadOutput ? pipeEnds[1] : null);
    // Only the write end is closed. The read end stays open until the tap has ended, so its output
    // meets a full pipe and not a broken one.
    close(pipeEnds[1]);
    close(null);
    if (pid < 0) {
        *error = "zorlw tap did not start";
        return false;
    }
    // Gives the tap time to open both ports before the flood begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    char sink[65536];
    const auto start = Clock::now();
    while (Seconds(Clock::now() - start) < f->seconds) {
        // The terminal may take part of the chunk or nothing; only accepted bytes are counted, and
        // the next write starts the chunk again.
        const ssize_t n = write(device, chunk.data(), chunk.size());
        f->bytes += n > 0 ? static_cast<uint64_t>(n) : 0;
        // Empties the host's end until nothing is waiting, or the tap would be held up by a full
        // terminal and not by the flood.
        while (read(host, sink, sizeof sink) > 0) {
        }
        // Taken once, where 0 means not yet. A flood shorter than a second leaves it at 0, and the
        // whole peak then counts as growth.
        if (f->firstSecondMiB == 0 && Seconds(Clock::now() - start) >= 1) {
            f->firstSecondMiB = PeakMiB(pid);
        }
        f->peakMiB = std::max(f->peakMiB, PeakMiB(pid));
    }
    kill(pid, SIGTERM);
    // Sampling goes on into the same peak while the tap shuts down. A tap killed by the signal
    // gives -1, which ToolRows counts as a miss.
    f->exitCode = Reap(pid, &f->peakMiB);
    for (int fd : {host, device, hostSlave, deviceSlave, pipeEnds[0]}) {
        close(fd);
    }
    return true;
}

}  // namespace

bool ToolRows(size_t readings, double floodSeconds, const std::string& folder,
              std::vector<std::string>* rows, bool* met, std::string* error) {
    // The report of a long poll, its log in the build's folder unless told otherwise.
    const std::string where = folder.empty() ? zordriverhost::ProgramDirectory() + "/.." : folder;
    const std::string log = where + "/zorbench-poll.jsonl";
    const std::string html = where + "/zorbench-report.html";
    uint64_t bytes = 0;
    std::fprintf(stderr, "zorbench: writing a poll log of %zu readings\n", readings);
    if (!WriteLog(log, readings, &bytes)) {
        *error = "cannot write " + log;
        return false;
    }
    std::fprintf(stderr, "zorbench: zorlw report over it\n");
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const auto start = Clock::now();
    const pid_t pid = StartZorlw({"report", log, "-o", html}, null);
    close(null);
    double peak = 0;
    const int rc = pid > 0 ? Reap(pid, &peak) : -1;
    const double seconds = Seconds(Clock::now() - start);
    // Both files go before the exit code is looked at, so a failed report leaves nothing large
    // behind.
    std::remove(log.c_str());
    std::remove(html.c_str());
    if (rc != 0) {
        *error = "zorlw report exited " + std::to_string(rc);
        return false;
    }
    // The targets are for 10 M readings; a shorter log is held to them in proportion.
    const double scale = static_cast<double>(readings) / 1e7;
    // The time limit shrinks with the log but not below a tenth: 2 million readings get 0.2 of it,
    // 100,000 get 0.1 and not 0.01. The memory limit is not scaled, because memory is meant to
    // stay bounded at any length.
    const bool reportMet =
        seconds < kReportTargetSeconds * std::max(scale, 0.1) && peak < kReportTargetMiB;
    *met = *met && reportMet;
    rows->push_back("| `zorlw report`, " + std::to_string(readings) + " readings (" +
                    Fixed(static_cast<double>(bytes) / 1e9, 2) + " GB of log) | " +
                    Fixed(seconds, 1) + " s | " + Fixed(peak, 1) + " MiB | | under " +
                    Fixed(kReportTargetSeconds * std::max(scale, 0.1), 1) + " s and " +
                    Fixed(kReportTargetMiB, 0) + " MiB: " + (reportMet ? "met" : "**not met**") +
                    " |");

    // The tap under floods.
    std::string frames;
    for (int i = 0; i < 400; ++i) {
        // The literals are kept apart because a hex escape takes every hex digit after it: "\x021"
        // would be one character. Each frame is 4 bytes, so the chunk is 1600.
        frames += std::string("\x02") + "1" + "1" + "\x03";  // a reply "1" and its sum
    }
    struct Case {
        const char* what;
        std::string chunk;
        bool unread;
    };
    for (const Case& c : {Case{"flood without STX", std::string(4096, 'U'), false},
                          Case{"replies, standard output unread", frames, true}}) {
        std::fprintf(stderr, "zorlw tap: %s for %.0f s\n", c.what, floodSeconds);
        Flood f;
        f.seconds = floodSeconds;
        if (!RunFlood(c.chunk, c.unread, &f, error)) {
            return false;
        }
        const double growth = f.peakMiB - f.firstSecondMiB;
        // Low growth is not enough: the tap must also have ended with 0 on SIGTERM.
        const bool tapMet = f.exitCode == 0 && growth < kTapGrowthTargetMiB;
        *met = *met && tapMet;
        rows->push_back("| `zorlw tap`, " + std::string(c.what) + ", " + Fixed(f.seconds, 0) +
                        " s (" + Fixed(static_cast<double>(f.bytes) / 1e6, 0) + " MB in) | " +
                        Fixed(f.seconds, 0) + " s | " + Fixed(f.peakMiB, 1) + " MiB | " +
                        Fixed(growth, 1) + " MiB | growth under " + Fixed(kTapGrowthTargetMiB, 0) +
                        " MiB: " + (tapMet ? "met" : "**not met**") + " |");
    }
    return true;
}

}  // namespace zorbench
