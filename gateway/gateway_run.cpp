/*
 * Runs the gateway from its checked settings to its exit code. One LineOwner thread polls the line
 * into the shared Cache, and the Modbus and MQTT servers, each optional, read that cache and hand
 * client writes back to the line owner through a WriteSink. The calling thread then only loops,
 * showing the status and acting on flags set by the signal handlers. The order of steps matters:
 * the line starts before the servers and stops after them, because their sinks refer to it.
 */
#include "gateway/gateway_run.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <thread>

#include "gateway/cache.h"
#include "gateway/counters.h"
#include "gateway/gateway_options.h"
#include "gateway/line_owner.h"
#include "gateway/modbus_server.h"
#include "gateway/mqtt_publisher.h"
#include "gateway/status_view.h"
#include "health/line_health.h"
#include "programs/zorlw/cli.h"
#include "programs/zorlw/terminal.h"

namespace zorgateway {
namespace {

// The handlers do nothing but set these flags; the loop in RunGateway does the work, since little
// else may be done inside a signal handler.
std::atomic<bool> gStop{false};
std::atomic<bool> gReopen{false};

void OnStopSignal(int) {
    gStop.store(true);
}

void OnReopenSignal(int) {
    gReopen.store(true);
}

// Wall-clock microseconds since the Unix epoch, used alike for the start time, the status times
// and the due time of the next status.
int64_t NowUs() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Messages go to standard error, which leaves standard output to the status lines, so a reader of
// those gets JSON only.
void Say(const std::string& text) {
    std::fprintf(stderr, "zorlw: gateway: %s\n", text.c_str());
    std::fflush(stderr);
}

std::string FeedersText(const std::vector<int>& feeders) {
    std::string s;
    for (const int f : feeders) {
        s += (s.empty() ? "" : ",") + std::to_string(f);
    }
    return s;
}

// What the gateway did, after the line's own summary.
std::string GatewaySummary(const LineState& line, const GatewayCounters& counters, bool modbus,
                           bool mqtt) {
    // The counters are loaded one by one, so the figures are sure to belong together only when
    // nothing counts any more; RunGateway calls this after everything has stopped.
    std::string s = "gateway: " + std::to_string(line.sweeps) + " sweeps, " +
                    std::to_string(line.reconnects) +
                    " reconnects; writes: " + std::to_string(line.writesQueued) + " queued, " +
                    std::to_string(line.writesDone) + " done, " +
                    std::to_string(line.writesFailed) + " failed\n";
    if (modbus) {
        const ModbusCounters& m = counters.modbus;
        s += "modbus: " + std::to_string(m.accepted.load()) + " connections (" +
             std::to_string(m.overLimit.load()) + " over the limit, " +
             std::to_string(m.denied.load()) + " not allowed, " +
             std::to_string(m.idleClosed.load()) + " idle, " + std::to_string(m.badFrames.load()) +
             " bad frames); " + std::to_string(m.reads.load()) + " reads, " +
             std::to_string(m.writes.load()) + " writes answered\n";
    }
    if (mqtt) {
        const MqttCounters& q = counters.mqtt;
        s += "mqtt: " + std::to_string(q.connects.load()) + " connections, " +
             std::to_string(q.refusals.load()) + " refused; " + std::to_string(q.produced.load()) +
             " messages: " + std::to_string(q.published.load()) + " published, " +
             std::to_string(q.dropped.load()) + " dropped from the buffer, " +
             std::to_string(q.waiting.load()) + " unsent; " + std::to_string(q.commands.load()) +
             " set messages, " + std::to_string(q.rejected.load()) + " rejected\n";
    }
    return s;
}

}  // namespace

std::string DefaultLineName(const std::string& port) {
    char host[256] = {};
    // On a name cut short gethostname may leave out the terminator; the zeroed array and the size
    // one smaller keep the last byte zero.
    if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') {
        std::snprintf(host, sizeof host, "gateway");
    }
    const size_t slash = port.rfind('/');
    // Only what follows the last slash is kept, "/dev/ttyUSB0" giving "ttyUSB0"; a port without a
    // slash is used whole.
    return std::string(host) + "-" + (slash == std::string::npos ? port : port.substr(slash + 1));
}

int RunGateway(GatewayConfig config) {
    std::string error;
    if (!CheckGatewayConfig(config, &error)) {
        zorlw::Fail("gateway: " + error);
        return zorlw::kExitUsage;
    }
    // Filled in before the line owner is built, because that keeps its own copy of the
    // configuration.
    if (config.line.name.empty()) {
        config.line.name = DefaultLineName(config.line.port.port);
    }
    // Cleared before the handlers are installed: a flag left by an earlier run cannot end this
    // one, and a signal that arrives from here on is not wiped out.
    gStop.store(false);
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    // logrotate's: the log files opened again by their names. The configuration is read at
    // start only, so a hang-up never changes what the gateway serves.
    gReopen.store(false);
    std::signal(SIGHUP, OnReopenSignal);
    // A client that goes away costs its connection, never the gateway.
    std::signal(SIGPIPE, SIG_IGN);

    // Locals are destroyed in reverse order, so the cache and counters, declared first, outlive
    // the line owner and the servers that refer to them.
    Cache cache;
    GatewayCounters counters;
    LineOwner line(config, cache);
    // A port that does not open is no failure here: the line owner keeps trying it while the
    // servers already run.
    if (!line.Start(&error)) {
        zorlw::Fail("gateway: " + error);
        return line.StartExitCode();
    }
    // A write waits for the poll call on the line, for every write queued before it, then
    // takes its own call. A client is answered with its write's result, never before: a
    // write cut short with 0B could still be done after the client was told it failed.
    const uint64_t aloneMs = 2 * line.CallBoundMs();
    // The queue holds 16 writes, so the last one waits for the call in progress, 15 writes before
    // it and its own: 17 calls. With a call bound of 2 s that is 34 s, against 4 s for a write
    // that finds the queue empty.
    const uint64_t writeBoundMs = (LineOwner::kWriteQueue + 1) * line.CallBoundMs();
    Say("polling " + std::to_string(cache.Tags().size()) + " tags of feeders " +
        FeedersText(config.line.feeders) + " on " + config.line.port.port + " (line " +
        config.line.name + "); a write waits at most " +
        zorhealth::SecondsText(static_cast<double>(aloneMs) / 1000) +
        " (one poll call, then its own), one call more for each write queued before it" +
        (config.line.jsonLog.empty() ? "" : "; every reading into " + config.line.jsonLog));
    std::unique_ptr<ModbusServer> modbus;
    if (config.modbus.enabled) {
        // The sink returns at once with queued, merged or turned down; the result comes later
        // through done, on the line owner's thread. It holds the line by reference, so the line
        // must outlive the server.
        WriteSink sink = [&line](const WriteRequest& request,
                                 std::function<void(const WriteResult&)> done) {
            return line.SubmitWrite(request, std::move(done));
        };
        modbus = std::make_unique<ModbusServer>(config, cache, std::move(sink), counters.modbus,
                                                writeBoundMs);
        if (!modbus->Start(&error)) {
            zorlw::Fail("gateway: " + error);
            // The line's thread is already running, so it is stopped here and its port closed
            // before the exit code is returned.
            line.Stop();
            return zorlw::kExitUnavailable;
        }
        Say("serving Modbus TCP on " + modbus->Where() + (config.readOnly ? " (read-only)" : ""));
        if (const std::string warning = ListenWarning(config); !warning.empty()) {
            Say("warning: " + warning + " (give --allow ADDR/PREFIX, or --read-only)");
        }
    }
    if (!config.modbus.enabled) {
        Say("no Modbus TCP (--no-modbus)");
    }
    std::unique_ptr<MqttPublisher> mqtt;
    if (!config.mqtt.url.empty()) {
        std::string password;
        // Collects both kinds of failure, a password that cannot be read and a Start that fails,
        // so that the one block below undoes the start and picks the exit code.
        MqttStartError why = MqttStartError::kNone;
        if (ReadMqttPassword(config.mqtt, &password, &error)) {
            WriteSink sink = [&line](const WriteRequest& request,
                                     std::function<void(const WriteResult&)> done) {
                return line.SubmitWrite(request, std::move(done));
            };
            mqtt = std::make_unique<MqttPublisher>(config, cache, std::move(sink), counters.mqtt,
                                                   config.line.name, std::move(password));
            if (mqtt->Start(&error, &why)) {
                Say("publishing to " + config.mqtt.url + " under " + mqtt->Base() + "/#" +
                    (mqtt->TakesCommands() ? "" : " (no commands: the broker speaks MQTT 3.1.1)"));
            }
        } else {
            why = MqttStartError::kUnreadable;
        }
        if (why != MqttStartError::kNone) {
            zorlw::Fail("gateway: " + error);
            // Undone in reverse order of starting: the publisher, then Modbus if it runs, then the
            // line both write to.
            mqtt.reset();
            if (modbus) {
                modbus->Stop();
            }
            line.Stop();
            return why == MqttStartError::kRefused      ? zorlw::kExitNoPermission
                   : why == MqttStartError::kUnreadable ? zorlw::kExitNoInput
                   : why == MqttStartError::kSetting    ? zorlw::kExitUsage
                                                        : zorlw::kExitSetup;
        }
    }
    Say("Ctrl-C or SIGTERM stops; SIGHUP reopens the log files");
    // On a terminal one screen, redrawn every second; otherwise (the journal, a pipe) one
    // JSON status line every --status-interval.
    const int64_t startUs = NowUs();
    const std::string listen = modbus ? modbus->Where() : "";
    // The live screen is begun only on a terminal; if that fails, the status falls back to JSON
    // lines.
    const bool screen = zorlw::IsTerminal(stdout) && zorlw::BeginLiveScreen();
    // Widened to 64 bits before multiplying: an hour in microseconds is 3,600,000,000, too much
    // for a 32-bit int.
    const int64_t everyUs = screen ? 1000000 : int64_t{config.statusIntervalS} * 1000000;
    // The screen is drawn at once, while the first JSON line comes after one full interval.
    int64_t nextUs = startUs + (screen ? 0 : everyUs);
    while (!gStop.load()) {
        // The exchange clears the flag before the request is passed on, so a hang-up arriving
        // meanwhile is kept for the next pass. ReopenLogs only sets a flag too; the line owner's
        // thread reopens the files between calls.
        if (gReopen.exchange(false)) {
            line.ReopenLogs();
        }
        if (const int64_t now = NowUs(); now >= nextUs) {
            const StatusSnapshot status = TakeStatus(config, listen, cache, counters, now, startUs);
            if (screen) {
                zorlw::DrawLiveScreen(StatusScreen(status, zorlw::TerminalColumns()));
            } else {
                std::printf("%s\n", StatusJsonLine(status).c_str());
                std::fflush(stdout);
            }
            // Moves to the first due time after now and skips those missed, without a burst to
            // catch up. With 10 s steps, due at 10 s and now at 35 s: 25 / 10 + 1 = 3 steps, so
            // the next is due at 40 s.
            nextUs += everyUs * ((now - nextUs) / everyUs + 1);
        }
        // Short, because this sleep is how long a stop or reopen signal may go unnoticed.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Ended before anything more is written to standard error, which may be the same terminal.
    if (screen) {
        zorlw::EndLiveScreen();
    }
    Say("stopping after the current call (at most " +
        zorhealth::SecondsText(static_cast<double>(line.CallBoundMs()) / 1000) + ")");
    // The servers stop first, while the line can still answer their writes; line.Stop() then
    // answers what is left in the queue with "stopping" and joins the thread.
    if (modbus) {
        modbus->Stop();
    }
    if (mqtt) {
        mqtt->Stop();  // offline, before the line stops answering writes
    }
    line.Stop();  // the line's summary
    // With the line's thread joined, its counts in the cache no longer change.
    std::fprintf(
        stderr, "%s",
        GatewaySummary(cache.Line(), counters, config.modbus.enabled, mqtt != nullptr).c_str());
    if (modbus) {
        const StatusSnapshot last = TakeStatus(config, listen, cache, counters, NowUs(), startUs);
        std::fprintf(stderr, "modbus requests: %s; exceptions: %s\n",
                     RequestsText(last.modbus).c_str(), ExceptionsText(last.modbus).c_str());
    }
    return zorlw::kExitOk;
}

}  // namespace zorgateway
