// The zorsim program: its first line, its answers, a clean exit on a signal, its usage.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "sim/frames.h"
#include "tests/sim/line_client.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// The program, started with its output on pipes; killed if the test leaves it running.
class Program {
  public:
    explicit Program(std::vector<std::string> args) {
        args.insert(args.begin(), ZORSIM_PROGRAM);
        int out[2], err[2];
        if (pipe(out) != 0 || pipe(err) != 0) {
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, err[0]);
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, ZORSIM_PROGRAM, &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Program() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }

    // One line of standard output, without its newline; empty at end or timeout.
    std::string Line(std::chrono::milliseconds timeout) {
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) {
                continue;
            }
            char c;
            if (read(out_, &c, 1) != 1) {
                break;
            }
            if (c == '\n') {
                return line;
            }
            line.push_back(c);
        }
        return line;
    }

    std::string Errors() {
        std::string all;
        char buf[256];
        ssize_t n;
        while ((n = read(err_, buf, sizeof buf)) > 0) {
            all.append(buf, static_cast<size_t>(n));
        }
        return all;
    }

    void Signal(int sig) { kill(pid_, sig); }

    // The exit code, or -1 when it did not end in time or ended by a signal.
    int Wait(std::chrono::milliseconds timeout) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        while (std::chrono::steady_clock::now() < deadline) {
            pid_t r = waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            poll(nullptr, 0, 10);
        }
        return -1;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
};

TEST(SimProgram, PrintsTheNameAnswersAndLeavesNothingBehindOnASignal) {
    for (int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(sig);
        Program p({"--baud", "0", "--verbose", "--script", "none,bang"});
        std::string name = p.Line(10s);
        ASSERT_EQ(name.rfind("./zs", 0), 0u) << name;
        zorsimtest::LineClient client(name);
        ASSERT_TRUE(client.ok());
        ASSERT_TRUE(client.Send(zorsim::ReadRequest("182")));
        EXPECT_EQ(client.ReceiveFrame(5s), zorsim::Frame("80"));
        EXPECT_NE(p.Line(5s).find("182 read 02 31 38 32"), std::string::npos);
        // One request, then two: the count's noun agrees with it.
        const bool once = sig == SIGINT;
        if (!once) {
            ASSERT_TRUE(client.Send(zorsim::ReadRequest("182")));
            EXPECT_EQ(client.ReceiveFrame(5s), zorsim::BangReply());
            EXPECT_NE(p.Line(5s).find("[bang]"), std::string::npos);
        }
        p.Signal(sig);
        EXPECT_EQ(p.Wait(10s), 0);
        struct stat st {};
        EXPECT_NE(lstat(name.c_str(), &st), 0) << "link left behind";
        EXPECT_NE(p.Errors().find(once ? "stopped after 1 request\n" : "stopped after 2 requests"),
                  std::string::npos)
            << p.Errors();
    }
}

// The loopback plug as the program: every byte back but those its options pick by their
// count, its link gone after a signal, and what it did on standard error.
TEST(SimProgram, TheLoopbackPlugSendsBackAllButTheBytesItIsToldToSpoil) {
    Program p({"--loopback", "--drop-every", "4", "--flip-every", "6"});
    const std::string name = p.Line(10s);
    ASSERT_EQ(name.rfind("./zs", 0), 0u) << name;
    zorsimtest::LineClient client(name);
    ASSERT_TRUE(client.ok());
    ASSERT_TRUE(client.Send("ABCDEFGHIJKL"));
    // Bytes 4, 8 and 12 are lost; byte 6 (F) comes back as G, its lowest bit inverted.
    EXPECT_EQ(client.Receive(9, 5s), "ABCEGGIJK");
    EXPECT_EQ(client.ReceiveFor(100ms), "");
    p.Signal(SIGTERM);
    EXPECT_EQ(p.Wait(10s), 0);
    struct stat st {};
    EXPECT_NE(lstat(name.c_str(), &st), 0) << "link left behind";
    EXPECT_NE(p.Errors().find("stopped after 12 bytes (3 dropped, 1 changed)"), std::string::npos)
        << p.Errors();
}

TEST(SimProgram, HelpAndBadUsage) {
    {
        Program p({"--help"});
        EXPECT_NE(p.Line(10s).find("feeder controller"), std::string::npos);
        EXPECT_EQ(p.Wait(10s), 0);
    }
    const std::vector<std::vector<std::string>> bad = {
        {"--fault", "thunder=0.1"},
        {"--fault", "silence=2"},
        {"--fault", "late"},
        {"--fault", "silence=0.6", "--fault", "noise=0.6"},
        {"--script", "none,hail"},
        {"--baud", "fast"},
        {"--unknown"},
        {"--link", "feeder-line"},  // ./feeder-line: too long for the driver's name field
        {"--drop-every", "10"},     // a fault of the loopback plug, without --loopback
    };
    for (const auto& args : bad) {
        SCOPED_TRACE(args[0] + " " + (args.size() > 1 ? args[1] : ""));
        Program p(args);
        EXPECT_EQ(p.Wait(10s), 2);
        EXPECT_FALSE(p.Errors().empty());
    }
    Program tooLong({"--link", "feeder-line"});
    EXPECT_EQ(tooLong.Wait(10s), 2);
    EXPECT_NE(tooLong.Errors().find("at most 11"), std::string::npos) << tooLong.Errors();
}

// A file opens, but has no line to answer on.
TEST(SimProgram, ADeviceThatIsAFileIsNoSerialDevice) {
    const std::string file = "./zorsim-not-a-device.txt";
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    Program p({"--device", file});
    EXPECT_EQ(p.Wait(10s), 1);
    EXPECT_NE(p.Errors().find(file + " is not a serial device"), std::string::npos) << p.Errors();
    std::remove(file.c_str());
}

TEST(SimProgram, ALinkThatCannotBeMadeIsAnError) {
    Program p({"--link", "nodir/zs"});
    EXPECT_EQ(p.Wait(10s), 1);
    EXPECT_NE(p.Errors().find("--no-link"), std::string::npos);
}

}  // namespace

#endif
