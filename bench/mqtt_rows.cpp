/*
 * Measures how long a setpoint change in the simulator takes to reach an MQTT subscriber, and how
 * many messages per second the gateway publishes meanwhile. RunGateway starts a broker, the
 * simulator, the gateway and a subscriber, and waits for known text in their output files before
 * it goes on. It then makes the changes one at a time and takes each receipt time from the
 * subscriber's output. The message count comes from the summary the gateway writes when stopped,
 * so it is read only after that. MqttRows does this once at 9600 baud and once unpaced, and makes
 * a table row of each run.
 */
#include "bench/mqtt_rows.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "bench/bench_run.h"
#include "media/time_stamp.h"
#include "sim/simulator.h"

namespace zorbench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that does not exist yet reads as empty text, which lets WaitFor poll for output before
// its writer has created it.
std::string Slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A program started with its output into files; stopped by its id.
class Child {
  public:
    Child(const std::string& program, const std::vector<std::string>& args, const std::string& out,
          const std::string& err) {
        const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // The program starts only if both output files opened; otherwise pid_ is -1 and Started()
        // is false.
        pid_ = o >= 0 && e >= 0 ? SpawnProgram(program, args, o, e) : -1;
        close(o);
        close(e);
    }
    // Ends a program still running when RunGateway returns early, so that a failed run leaves none
    // behind.
    ~Child() { Stop(SIGKILL); }
    bool Started() const { return pid_ > 0; }
    // Signals it and waits up to 30 s; its exit code, -1 when it was killed.
    int Stop(int signal) {
        // kill with a pid of -1 would signal every process this user may signal. The test also
        // makes a second Stop harmless, such as the destructor's after an explicit one.
        if (pid_ <= 0) {
            return -1;
        }
        kill(pid_, signal);
        int status = 0;
        // 1500 rounds of 20 ms make the 30 s. After that SIGKILL is sent, and the blocking waitpid
        // collects the process so that no zombie stays.
        for (int i = 0; i < 1500; ++i) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(20ms);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return -1;
    }

  private:
    pid_t pid_ = -1;
};

// Binds to port 0 so that the kernel picks an unused port, reads the number back and closes the
// socket for the broker to bind it. Returns 0 when binding or reading back fails.
int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
        port = ntohs(a.sin_port);
    }
    close(s);
    return port;
}

// Looks for the text before it looks at the clock, so text already in the file succeeds whatever
// the limit.
bool WaitFor(const std::string& path, const std::string& text, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (Slurp(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

double Percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    const size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
}

std::string Fixed(double v, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, v);
    return text;
}

struct MqttRun {
    std::vector<double> latencies;
    double published = 0;
    double runS = 0;
};

// One gateway on a line at `baud` (0: unpaced) for about `seconds`, with `changes` of the
// setpoint spread over them.
bool RunGateway(int baud, double seconds, int changes, MqttRun* run, std::string* error) {
    // mkdtemp replaces the X's in place, so pattern holds the real folder name afterwards.
    std::string pattern = (fs::current_path() / "zorbench-mqtt-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        *error = "mqtt: cannot make a folder here";
        return false;
    }
    const std::string dir = pattern + "/";
    // Declared before the Child objects and so destroyed after them: the programs are stopped
    // before their folder is deleted. The error_code form keeps the destructor from throwing.
    struct Remove {
        std::string dir;
        ~Remove() {
            std::error_code ignored;
            fs::remove_all(dir, ignored);
        }
    } remove{dir};
    const int port = FreePort();
    // The temporary stream closes at the end of this statement, so the settings are in the file
    // before the broker starts. Started as root, mosquitto would otherwise switch to a user of its
    // own.
    std::ofstream(dir + "mosquitto.conf")
        << "listener " << port
        << " 127.0.0.1\nallow_anonymous true\npersistence false\nlog_dest stderr\n"
        << (geteuid() == 0 ? "user root\n" : "");
    Child broker("/usr/sbin/mosquitto", {"-c", dir + "mosquitto.conf"}, dir + "broker.out",
                 dir + "broker.err");
    zorsim::Options line;
    line.baud = baud;
    zorsim::Simulator sim(line);
    std::string why;
    if (!broker.Started() || !sim.Start(&why)) {
        *error = "mqtt: mosquitto or the simulator did not start " + why;
        return false;
    }
    const std::string url = "mqtt://127.0.0.1:" + std::to_string(port);
    const std::string zorlw = zordriverhost::ProgramDirectory() + "/zorlw";
    // The broker takes connections once its log says it runs.
    if (!WaitFor(dir + "broker.err", " running", 10s)) {
        *error = "mqtt: mosquitto did not start: " + Slurp(dir + "broker.err");
        return false;
    }
    Child gateway(zorlw,
                  {"gateway", "--port", sim.PortName(), "--no-modbus", "--feeders", "1",
                   "--timeout", "100", "--log-file", "/dev/null", "--line", "bench", "--mqtt", url},
                  dir + "gateway.out", dir + "gateway.err");
    if (!WaitFor(dir + "gateway.err", "publishing to", 10s)) {
        *error = "mqtt: zorlw gateway did not connect: " + Slurp(dir + "gateway.err");
        return false;
    }
    // Starts once the gateway is connected and is read before it is told to stop, so neither
    // start-up nor shutdown counts in the message rate.
    const auto started = std::chrono::steady_clock::now();
    Child sub("/usr/bin/mosquitto_sub",
              {"-h", "127.0.0.1", "-p", std::to_string(port), "-t",
               "zorlw/bench/feeder1/feed_rate_setpoint", "-F", "%U %p"},
              dir + "sub.out", dir + "sub.err");
    // A first value shows that the subscription works before a change is timed. The result is not
    // tested: if nothing arrives, the first change below times out and reports it.
    WaitFor(dir + "sub.out", "\"value\":", 10s);

    // Each change a value the setpoint never had, timed from the moment the simulator
    // holds it to the subscriber's receipt (mosquitto_sub's own clock, %U).
    std::vector<double>& latencies = run->latencies;
    zorsim::FeederSettings settings = sim.Settings(1);
    // The pause follows each change's own wait, so the run lasts somewhat longer than seconds. The
    // max avoids a division by zero when changes is 0.
    const auto pause = std::chrono::duration<double>(seconds / std::max(changes, 1));
    for (int i = 1; i <= changes; ++i) {
        const double value = 200 + 0.25 * i;
        // Trailing zeros go so that the text matches the number in the message: 200.25 stays,
        // 200.50 becomes 200.5 and 201.00 becomes 201.
        std::string text = Fixed(value, 2);
        while (text.back() == '0') {
            text.pop_back();
        }
        if (text.back() == '.') {
            text.pop_back();
        }
        settings.feedRateSetpoint = value;
        // Taken before the setting is changed, so the latency includes SetSettings and cannot miss
        // a message sent at once.
        const int64_t changedUs = zorhealth::NowUnixMicros();
        sim.SetSettings(1, settings);
        // The closing comma makes the match exact: without it 201 would also be found in 201.25.
        const std::string mark = " {\"value\":" + text + ",";
        if (!WaitFor(dir + "sub.out", mark, 10s)) {
            *error = "mqtt: the setpoint " + text + " never reached the subscriber";
            return false;
        }
        const std::string out = Slurp(dir + "sub.out");
        const size_t at = out.find(mark);
        // Steps back to the start of the line that holds the mark; no newline before it means the
        // first line. stod then reads the time and stops at the space after it.
        const size_t line = out.rfind('\n', at);
        const double receivedS = std::stod(out.substr(line == std::string::npos ? 0 : line + 1));
        // Seconds and microseconds of the same machine's Unix clock, turned into milliseconds.
        // Polling the file adds nothing, since the subscriber stamped the receipt itself.
        latencies.push_back((receivedS * 1e6 - static_cast<double>(changedUs)) / 1000);
        std::this_thread::sleep_for(pause);
    }
    const double runS =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // Stop returns only after the gateway has exited, so its summary is complete when the file is
    // read.
    gateway.Stop(SIGTERM);
    std::smatch m;
    const std::string err = Slurp(dir + "gateway.err");
    if (!std::regex_search(err, m, std::regex(R"((\d+) messages: (\d+) published)"))) {
        *error = "mqtt: no summary from zorlw gateway: " + err;
        return false;
    }
    // The second number of the summary: "1200 messages: 1180 published" gives 1180.
    run->published = std::stod(m[2]);
    run->runS = runS;
    return true;
}

}  // namespace

bool MqttRows(double seconds, int changes, std::vector<std::string>* rows, std::string* error) {
    for (const int baud : {9600, 0}) {
        MqttRun run;
        // Unpaced, the readings come faster than the broker acknowledges them at QoS 1
        // and the client's queue grows: fewer changes keep the row's time bounded.
        if (!RunGateway(baud, seconds, baud ? changes : std::max(changes / 4, 10), &run, error)) {
            return false;
        }
        rows->push_back("| " + (baud ? std::to_string(baud) + " baud" : std::string("unpaced")) +
                        " | " + std::to_string(run.latencies.size()) + " | " +
                        Fixed(Percentile(run.latencies, 0.5), 1) + " | " +
                        Fixed(Percentile(run.latencies, 0.99), 1) + " | " +
                        Fixed(run.published / run.runS, 0) + " |");
    }
    return true;
}

}  // namespace zorbench
