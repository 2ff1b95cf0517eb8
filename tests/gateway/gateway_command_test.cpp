// `zorlw gateway` as a user runs it: in front of the simulated controller, until SIGTERM.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/e2e/e2e_support.h"
#include "tests/e2e/run_program.h"
#include "tests/support/text_files.h"

namespace {

using namespace std::chrono_literals;
using zortest::Count;
using zortest::Has;
using zortest::Slurp;

// Every reading goes into --json-log as `zorlw poll --json` writes it, and SIGTERM ends
// the gateway with the line's summary and its own.
TEST(GatewayCommand, PollsIntoTheJsonLogUntilSigterm) {
    zore2e::Line line;
    std::string why;
    ASSERT_TRUE(line.Start(&why)) << why;
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer that ends in
    // them; the slash is added only afterwards.
    std::string dir = ::testing::TempDir() + "gateway_command_XXXXXX";
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    dir += "/";
    const std::string log = dir + "readings.jsonl", err = dir + "stderr";
    const int pid =
        zore2e::StartProgram("zorlw",
                             {"gateway", "--port", line.UserPort(), "--no-modbus", "--json-log",
                              log, "--feeders", "2", "--timeout", "100", "--log-file", "/dev/null"},
                             dir + "stdout", err);
    // This must hold before the kill below: a pid of 0 would signal the test's own process group,
    // and -1 every process it may signal.
    ASSERT_GT(pid, 0);
    const auto end = std::chrono::steady_clock::now() + 20s;
    // The pattern has no closing quote, so it counts every tag starting with 2. With 15 tags
    // polled, 30 readings make two sweeps' worth; if 20 s pass first, the loop just ends and the
    // count check below fails.
    while (Count(Slurp(log), "\"tag\":\"2") < 30 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
    }
    kill(pid, SIGTERM);
    EXPECT_EQ(zore2e::WaitForProgram(pid, 10s), 0);
    // Read only after the wait, so that what the gateway writes while ending is included.
    const std::string text = Slurp(log), messages = Slurp(err);
    EXPECT_TRUE(Has(text, "{\"line\":{\"port\":\"" + line.UserPort() + "\"")) << text;
    EXPECT_GE(Count(text, "\"tag\":\"2"), 30u);
    EXPECT_EQ(Count(text, "\"tag\":\"1"), 0u);  // --feeders 2 only
    // Takes the last line that starts with a brace. If there is no such line, npos + 1 wraps to 0
    // and the whole text is searched.
    EXPECT_TRUE(Has(text.substr(text.rfind("\n{") + 1), "{\"summary\":")) << text;
    EXPECT_TRUE(Has(messages, "zorlw: gateway: polling 15 tags of feeders 2 on " + line.UserPort()))
        << messages;
    EXPECT_TRUE(Has(messages, "line health ---")) << messages;
    EXPECT_TRUE(Has(messages, "gateway: ")) << messages;
    EXPECT_TRUE(Has(messages, " reconnects; writes: 0 queued")) << messages;
    std::system(("rm -rf '" + dir + "'").c_str());
}

// An address the Modbus server cannot listen on ends the gateway with 69, naming it.
TEST(GatewayCommand, AnAddressItCannotListenOnEndsItWith69) {
    zore2e::Line line;
    std::string why;
    ASSERT_TRUE(line.Start(&why)) << why;
    const int taken = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays 0, so bind picks a free one.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    // Overwrites the address with the port actually assigned, in network byte order.
    ASSERT_EQ(getsockname(taken, reinterpret_cast<sockaddr*>(&a), &size), 0);
    const std::string where = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    const zore2e::ProgramRun run = zore2e::RunProgram(
        "zorlw", {"gateway", "--port", line.UserPort(), "--listen", where, "--feeders", "1",
                  "--timeout", "100", "--log-file", "/dev/null"});
    // Closed only after the run, since the port must stay taken while the gateway tries to listen.
    close(taken);
    EXPECT_EQ(run.exitCode, 69) << run.err;
    EXPECT_TRUE(Has(run.err, "zorlw: gateway: cannot listen on " + where)) << run.err;
}

}  // namespace
