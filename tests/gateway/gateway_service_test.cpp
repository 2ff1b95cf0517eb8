// `zorlw gateway` as the service runs it: from the example configuration, in front of the
// simulated controller, with its JSON status on standard output, its logs reopened by
// SIGHUP as logrotate asks, and a bad configuration refused before anything starts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <modbus.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/run_program.h"
#include "tests/support/text_files.h"

namespace {

using namespace std::chrono_literals;
using zortest::Count;
using zortest::Has;
using zortest::Slurp;

std::string TempDir(const char* name) {
    std::string dir = ::testing::TempDir() + name + "_XXXXXX";
    EXPECT_NE(mkdtemp(dir.data()), nullptr);
    return dir + "/";
}

// Waits, up to a bound, until the file holds `text` at least `times` times.
int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    EXPECT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &size), 0);
    close(s);
    return ntohs(a.sin_port);
}

bool WaitFor(const std::string& path, const std::string& text, size_t times = 1) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (Count(Slurp(path), text) < times) {
        if (std::chrono::steady_clock::now() > end) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(GatewayService, ABadConfigurationExits78NamingItsLine) {
    const std::string dir = TempDir("gateway_config");
    const std::string file = dir + "gateway.toml";
    std::ofstream(file) << "[line]\nport = \"ttyUSB0\"\n\n[modbus]\nmax_client = 4\n";
    const zore2e::ProgramRun run = zore2e::RunProgram("zorlw", {"gateway", "--config", file});
    EXPECT_EQ(run.exitCode, 78) << run.err;
    EXPECT_TRUE(Has(run.err, "zorlw: gateway: " + file + ":5: unknown key modbus.max_client"))
        << run.err;
    const zore2e::ProgramRun missing =
        zore2e::RunProgram("zorlw", {"gateway", "--config", dir + "none.toml", "--help"});
    EXPECT_EQ(missing.exitCode, 78) << missing.err;
    std::system(("rm -rf '" + dir + "'").c_str());
}

// The installed example, with the port and the files of the test given on the command
// line over it: the gateway polls, says how it is every second, and after the JSON log
// and the host library's log are moved away and SIGHUP sent, the next readings and the
// driver's next messages go to new files of the same names.
TEST(GatewayService, TheExampleRunsItAndSighupReopensTheJsonLog) {
    zore2e::Line line;
    std::string why;
    ASSERT_TRUE(line.Start(&why)) << why;
    const std::string dir = TempDir("gateway_service");
    const std::string log = dir + "readings.jsonl", hostLog = dir + "host.log";
    const std::string out = dir + "stdout", err = dir + "stderr";
    const int pid = zore2e::StartProgram(
        "zorlw",
        {"gateway", "--config", ZOR_EXAMPLE_CONFIG, "--port", line.UserPort(), "--listen",
         "127.0.0.1:0", "--json-log", log, "--log-file", hostLog, "--feeders", "1", "--log-level",
         "trace", "--timeout", "100", "--status-interval", "1"},
        out, err);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitFor(log, "\"tag\":\"1", 20)) << Slurp(err);
    // Not a terminal: one JSON line a second.
    ASSERT_TRUE(WaitFor(out, "{\"status\":\"gateway\"", 2)) << Slurp(out) << Slurp(err);
    EXPECT_TRUE(Has(Slurp(out), "\"port_up\":true")) << Slurp(out);

    ASSERT_EQ(std::rename(log.c_str(), (log + ".1").c_str()), 0);
    ASSERT_EQ(std::rename(hostLog.c_str(), (hostLog + ".1").c_str()), 0);
    ASSERT_EQ(kill(pid, SIGHUP), 0);
    EXPECT_TRUE(WaitFor(log, "\"tag\":\"1", 5)) << Slurp(err);
    EXPECT_TRUE(WaitFor(hostLog, "151")) << Slurp(err);  // the driver's next lines
    // The moved file keeps whole lines, and the new one begins with a whole reading.
    const std::string moved = Slurp(log + ".1");
    EXPECT_EQ(moved.back(), '\n');
    EXPECT_EQ(Slurp(log).rfind("{\"", 0), 0u) << Slurp(log).substr(0, 200);

    ASSERT_EQ(kill(pid, SIGTERM), 0);
    EXPECT_EQ(zore2e::WaitForProgram(pid, 10s), 0) << Slurp(err);
    EXPECT_TRUE(Has(Slurp(log), "{\"summary\":")) << "the summary ends the reopened log";
    EXPECT_FALSE(Has(Slurp(err), "cannot")) << Slurp(err);
    std::system(("rm -rf '" + dir + "'").c_str());
}

// Readings go on being taken while 64 clients read as fast as they can, and every client
// is served.
TEST(GatewayService, ReadingsGoOnWhile64ClientsRead) {
    zore2e::Line line;
    std::string why;
    ASSERT_TRUE(line.Start(&why)) << why;
    const std::string dir = TempDir("gateway_clients");
    const std::string log = dir + "readings.jsonl", err = dir + "stderr";
    const int port = FreePort();
    const int pid = zore2e::StartProgram(
        "zorlw",
        {"gateway", "--port", line.UserPort(), "--listen", "127.0.0.1:" + std::to_string(port),
         "--json-log", log, "--log-file", "/dev/null", "--timeout", "100", "--max-clients", "100"},
        dir + "stdout", err);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(WaitFor(log, "\"tag\":\"4", 2)) << Slurp(err);  // the values are good

    std::atomic<bool> stop{false};
    std::atomic<int> served{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 64; ++i) {
        clients.emplace_back([&, i] {
            modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
            bool answered = false;
            if (ctx != nullptr && modbus_set_slave(ctx, i % 4 + 1) == 0 &&
                modbus_connect(ctx) == 0) {
                uint16_t regs[2];
                while (!stop) {
                    answered = modbus_read_input_registers(ctx, 0, 2, regs) == 2 || answered;
                }
            }
            served += answered ? 1 : 0;
            if (ctx != nullptr) {
                modbus_close(ctx);
                modbus_free(ctx);
            }
        });
    }
    const size_t before = Count(Slurp(log), "\"tag\":");
    EXPECT_TRUE(WaitFor(log, "\"tag\":", before + 200)) << Slurp(err);
    stop = true;
    for (std::thread& t : clients) {
        t.join();
    }
    EXPECT_EQ(served.load(), 64);
    kill(pid, SIGTERM);
    EXPECT_EQ(zore2e::WaitForProgram(pid, 10s), 0) << Slurp(err);
    // The summary counts the requests by function.
    EXPECT_TRUE(Has(Slurp(err), "modbus requests: read input registers ")) << Slurp(err);
    std::system(("rm -rf '" + dir + "'").c_str());
}

// The guide's register tables, row for row, are what --print-map prints; --json holds
// the same rows.
TEST(GatewayService, PrintMapIsTheGuidesTable) {
    const zore2e::ProgramRun text = zore2e::RunProgram("zorlw", {"gateway", "--print-map"});
    ASSERT_EQ(text.exitCode, 0) << text.err;
    std::vector<std::string> printed, names;
    std::istringstream rows(text.out);
    for (std::string row; std::getline(rows, row);) {
        if (row.rfind("| input ", 0) == 0 || row.rfind("| holding ", 0) == 0 ||
            row.rfind("| coil ", 0) == 0) {
            printed.push_back(row);
            names.push_back(row.substr(row.find('`') + 1,
                                       row.find('`', row.find('`') + 1) - row.find('`') - 1));
        }
    }
    ASSERT_FALSE(printed.empty()) << text.out;
    std::vector<std::string> guide;
    std::istringstream doc(Slurp(ZOR_GUIDE));
    bool in = false;
    for (std::string line; std::getline(doc, line);) {
        if (line.rfind("## ", 0) == 0) {
            in = line == "## Modbus TCP: `zorlw gateway`";
        }
        if (in && (line.rfind("| input ", 0) == 0 || line.rfind("| holding ", 0) == 0 ||
                   line.rfind("| coil ", 0) == 0)) {
            guide.push_back(line);
        }
    }
    std::vector<std::string> sortedPrinted = printed;
    std::sort(sortedPrinted.begin(), sortedPrinted.end());
    std::sort(guide.begin(), guide.end());
    EXPECT_EQ(guide, sortedPrinted) << "the guide's tables should hold, in any order:\n"
                                    << text.out;

    const zore2e::ProgramRun json =
        zore2e::RunProgram("zorlw", {"gateway", "--print-map", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const nlohmann::json map = nlohmann::json::parse(json.out);
    ASSERT_EQ(map.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(map[i]["name"], names[i]);
    }
}

}  // namespace
