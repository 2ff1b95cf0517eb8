/*
 * Runs mosquitto and its command-line clients as child processes, for tests that need a real MQTT
 * broker. A Broker writes its configuration into a temporary folder, starts the daemon on a
 * loopback port and probes that port until it accepts; port and folder outlast Kill, so a second
 * Start brings it back at the same address. Subscribers put their output into the same folder and
 * read in the broker's log when their subscription is in force, so the Broker must have started
 * before a Subscriber is made.
 */
#include "tests/gateway/mqtt_broker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zortest {

namespace fs = std::filesystem;

TempFolder::TempFolder() {
    // mkdtemp replaces the six X in place, so it needs this writable buffer. If it fails, path_
    // stays empty, and the destructor then removes nothing.
    std::string pattern = (fs::current_path() / "mqtt-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) {
        path_ = pattern;
    }
}

TempFolder::~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) {
        fs::remove_all(path_, ignored);
    }
}

std::string TempFolder::File(const std::string& name, const std::string& content) const {
    const std::string path = path_ + "/" + name;
    // The temporary stream is closed at the end of the statement, so a child process started next
    // reads the whole content. A file of the same name is overwritten.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

namespace {

int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    int port = 0;
    // Binding to port 0 lets the kernel choose, and getsockname tells which port it chose; 0 is
    // returned if either fails. The socket is closed again, so another process may take the port
    // before mosquitto does, which is why Start makes several attempts.
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) == 0) {
        port = ntohs(a.sin_port);
    }
    close(s);
    return port;
}

bool Accepts(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

}  // namespace

Broker::Broker(std::string extra) : extra_(std::move(extra)) {}

Broker::~Broker() {
    Kill();
}

// A port from an earlier successful start is kept through all five attempts; one drawn here is
// forgotten when its attempt fails, so the next attempt draws another.
bool Broker::Start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const bool keepPort = port_ != 0;
        if (!keepPort) {
            port_ = FreePort();
        }
        // As root mosquitto drops to a user of its own, who could not read the test's files.
        const std::string conf = folder_.File(
            "mosquitto.conf", "listener " + std::to_string(port_) + " 127.0.0.1\n" +
                                  (geteuid() == 0 ? "user root\n" : "") +
                                  "persistence false\nlog_dest stderr\nlog_type all\n" +
                                  (extra_.find("password_file") == std::string::npos &&
                                           extra_.find("allow_anonymous") == std::string::npos
                                       ? "allow_anonymous true\n"
                                       : "") +
                                  extra_);
        // Counted for failed attempts too, so no run overwrites the log of an earlier one and
        // Log() can join them all in order.
        const std::string n = std::to_string(++starts_);
        pid_ = zore2e::StartProgram("/usr/sbin/mosquitto", {"-c", conf},
                                    folder_.Path() + "/broker" + n + ".out",
                                    folder_.Path() + "/broker" + n + ".err");
        // At most 200 x 25 ms = 5 s for each attempt, and no wait at all if the program did not
        // start.
        for (int i = 0; i < 200 && pid_ > 0; ++i) {
            if (Accepts(port_)) {
                return true;
            }
            // This also reaps the child. Its pid must then be forgotten, or Kill() would signal a
            // number the system may have given to another process.
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;  // it ended: the port was taken meanwhile
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        Kill();
        if (!keepPort) {
            port_ = 0;
        }
    }
    return false;
}

void Broker::Kill() {
    if (pid_ > 0) {
        // SIGKILL leaves mosquitto no time to say goodbye, so its clients see a lost connection.
        kill(pid_, SIGKILL);
        zore2e::WaitForProgram(pid_, std::chrono::seconds(10));
        pid_ = -1;
    }
}

std::string Broker::Url(const char* scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
}

std::string Broker::Log() const {
    std::string all;
    for (int i = 1; i <= starts_; ++i) {
        all += Slurp(folder_.Path() + "/broker" + std::to_string(i) + ".err");
    }
    return all;
}

Subscriber::Subscriber(const Broker& broker, const std::vector<std::string>& filters,
                       const std::vector<std::string>& extra) {
    // Counted over all subscribers of the process, as a broker drops a client when another
    // connects with the same client id.
    static int count = 0;
    const std::string n = std::to_string(++count);
    out_ = broker.Folder().Path() + "/sub" + n + ".out";
    err_ = broker.Folder().Path() + "/sub" + n + ".err";
    std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(broker.Port()),
                                     "-V", "mqttv5",    "-F", "%r %t %p",
                                     "-i", "zsub" + n};
    for (const std::string& f : filters) {
        args.insert(args.end(), {"-t", f});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = zore2e::StartProgram("/usr/bin/mosquitto_sub", args, out_, err_);
    // Subscribed once the broker has answered the subscription, as its log says.
    const std::string acked = "Sending SUBACK to zsub" + n + "\n";
    // The newline in the text keeps zsub1 from matching a line about zsub12. After 500 x 20 ms =
    // 10 s the constructor goes on without an error.
    for (int i = 0; i < 500 && !Has(broker.Log(), acked); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Subscriber::~Subscriber() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        zore2e::WaitForProgram(pid_, std::chrono::seconds(5));
    }
}

std::vector<std::string> Subscriber::Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(Slurp(out_));
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string Subscriber::WaitFor(const std::vector<std::string>& parts,
                                std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    // The whole output is read again on each pass, so a line that came before the call counts too,
    // and the oldest match is returned. Even a limit of zero gets one look.
    do {
        for (const std::string& line : Lines()) {
            bool all = true;
            for (const std::string& p : parts) {
                all = all && Has(line, p);
            }
            if (all) {
                return line;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return "";
}

zore2e::ProgramRun Client(const Broker& broker, const std::string& program,
                          std::vector<std::string> args, std::chrono::milliseconds limit) {
    args.insert(args.begin(),
                {"-h", "127.0.0.1", "-p", std::to_string(broker.Port()), "-V", "mqttv5"});
    return zore2e::RunProgram("/usr/bin/" + program, args, limit);
}

}  // namespace zortest
