// `zorlw scan` against the simulated controller on a pseudo-terminal, started at one line
// and hearing only that one (strictLine): the speed and stop bits the driver's side set
// are seen on the simulator's side of the terminal; parity and data bits are not, since
// a pseudo-terminal is always 8N.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sim/simulator.h"
#include "tests/e2e/run_program.h"

namespace {

using zore2e::ProgramRun;
using zore2e::RunProgram;

class StrictController {
  public:
    explicit StrictController(int baud) {
        zorsim::Options o;
        o.baud = baud;
        o.strictLine = true;
        sim_ = std::make_unique<zorsim::Simulator>(o);
        started_ = sim_->Start(&why_);
    }
    bool started() const { return started_; }
    const std::string& why() const { return why_; }
    std::string port() const { return sim_->PortName(); }
    zorsim::Simulator& sim() { return *sim_; }

  private:
    std::unique_ptr<zorsim::Simulator> sim_;
    bool started_ = false;
    std::string why_;
};

// Every request that reached the controller was a read of the scan's tag.
void ExpectOnlyReads(const zorsim::Simulator& sim) {
    const std::vector<zorsim::Exchange> all = sim.Exchanges();
    EXPECT_FALSE(all.empty());
    for (const zorsim::Exchange& x : all) {
        EXPECT_EQ(x.request, zorsim::Bytes("\x02"
                                           "186\x9F\x03",
                                           6))
            << zorsim::Hex(x.request);
    }
}

TEST(ScanE2e, FindsTheSpeedTheControllerIsAt) {
    for (int baud : {19200, 4800, 1200}) {
        SCOPED_TRACE(baud);
        StrictController c(baud);
        ASSERT_TRUE(c.started()) << c.why();
        const ProgramRun r = RunProgram("zorlw", {"scan", "--port", c.port(), "--framing", "8N1",
                                                  "--framing", "8N2", "--timeout", "20"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::string b = std::to_string(baud);
        EXPECT_NE(r.out.find("found: " + b + " 8N1 (--baud " + b + " --data-bits 8"),
                  std::string::npos)
            << r.out;
        // The faster ones were tried first, and heard nothing.
        EXPECT_NE(r.out.find(" 38400 8N2  no reply\n"), std::string::npos) << r.out;
        // The first answer is the controller's own setting.
        const size_t answer = r.out.find("  answered in ");
        ASSERT_NE(answer, std::string::npos) << r.out;
        const size_t line = r.out.rfind('\n', answer) + 1;
        EXPECT_EQ(r.out.substr(line, answer - line), std::string(6 - b.size(), ' ') + b + " 8N1");
        ExpectOnlyReads(c.sim());
    }
}

// The stop bits are seen, the framing's parity and data bits are not: at the controller's
// speed, every framing with one stop bit answers.
TEST(ScanE2e, OnAPseudoTerminalOnlyTheStopBitsOfAFramingTell) {
    StrictController c(9600);
    ASSERT_TRUE(c.started()) << c.why();
    const ProgramRun r =
        RunProgram("zorlw", {"scan", "--port", c.port(), "--baud", "9600", "--all", "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("\"answered\":[{\"baud\":9600,\"framing\":\"8N1\"},{\"baud\":9600,"
                         "\"framing\":\"8E1\"},{\"baud\":9600,\"framing\":\"8O1\"},{\"baud\":"
                         "9600,\"framing\":\"7E1\"},{\"baud\":9600,\"framing\":\"7O1\"}]"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"framing\":\"8N2\",\"data_bits\":8,\"parity\":\"none\",\"stop_bits\":"
                         "\"2\",\"opened\":true,\"answered\":false"),
              std::string::npos)
        << r.out;
    ExpectOnlyReads(c.sim());
}

TEST(ScanE2e, EachRefusalNamesItsCause) {
    StrictController c(1200);
    ASSERT_TRUE(c.started()) << c.why();
    struct Case {
        std::vector<std::string> args;
        int rc;
        const char* says;
    };
    const Case cases[] = {
        {{"--port", c.port(), "--baud", "9600", "--framing", "8N1", "--timeout", "20"},
         2,
         "no answer to a read of 186 at any of the 1 settings tried: check the cable"},
        {{"--port", "./nosuch"}, 2, "scan ./nosuch: "},
        {{"--port", c.port(), "--tag", "101"}, 64, "tag 101"},
        {{"--port", c.port(), "--framing", "9N1"}, 64, "--framing 9N1: not a framing"},
        {{"--port", c.port(), "--baud", "12345"}, 64, "--baud 12345: not a rate"},
        {{"--port", "/dev/serial/by-id/usb-x"}, 64, "11"},
    };
    for (const Case& k : cases) {
        std::vector<std::string> args{"scan"};
        args.insert(args.end(), k.args.begin(), k.args.end());
        SCOPED_TRACE(k.says);
        const ProgramRun r = RunProgram("zorlw", args);
        EXPECT_EQ(r.exitCode, k.rc) << r.err;
        EXPECT_NE(r.err.find(k.says), std::string::npos) << r.err;
    }
    // A port another program holds: the scan stops at once and names the holder.
    const int held = open(c.port().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    const ProgramRun r = RunProgram("zorlw", {"scan", "--port", c.port()});
    close(held);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("is in use by process " + std::to_string(getpid())), std::string::npos)
        << r.err;
}

}  // namespace
