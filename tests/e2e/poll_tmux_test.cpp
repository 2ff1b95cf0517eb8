// `zorlw poll` as a person sees it: in a tmux pane, with no --port, so that it polls the
// built-in simulator. bash runs it, as from a prompt: it goes on after a child that
// handled Ctrl-C itself, where sh would die of the signal too. The table must redraw in place, and
// Ctrl-C must close the port, remove the simulator's link and exit 0.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/run_program.h"

#include "tests/support/shell_text.h"

namespace {

using zortest::Quote;

using zortest::Lines;
class Pane {
  public:
    explicit Pane(const std::string& command, int columns = 100) {
        char* cwd = getcwd(nullptr, 0);
        dir_ = cwd ? cwd : ".";
        std::free(cwd);
        socket_ = dir_ + "/tmux-poll-" + std::to_string(getpid()) + ".sock";
        Tmux(
            "-f /dev/null start-server \\; set-option -g remain-on-exit on \\; new-session -d "
            "-s poll -x " +
            std::to_string(columns) + " -y 30 " +
            Quote("cd " + Quote(dir_) +
                  " && exec env TERM=screen LANG=C bash --norc --noprofile -c " + Quote(command)));
    }
    ~Pane() {
        Tmux("kill-server");
        std::remove(socket_.c_str());
    }

    std::string Screen() const {
        std::string text;
        FILE* p = popen(("tmux -S " + Quote(socket_) + " capture-pane -p -t poll").c_str(), "r");
        if (p == nullptr) {
            return text;
        }
        char buf[4096];
        for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) {
            text.append(buf, n);
        }
        pclose(p);
        return text;
    }

    // Waits for the screen to satisfy `done`; the last screen seen in *screen.
    bool WaitFor(const std::function<bool(const std::string&)>& done, std::string* screen,
                 std::chrono::seconds limit = std::chrono::seconds(20)) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        do {
            *screen = Screen();
            if (done(*screen)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < deadline);
        return false;
    }

    void Keys(const std::string& keys) const { Tmux("send-keys -t poll " + keys); }
    const std::string& dir() const { return dir_; }

  private:
    void Tmux(const std::string& args) const {
        const std::string command = "tmux -S " + Quote(socket_) + " " + args;
        EXPECT_EQ(std::system(command.c_str()), 0) << command;
    }

    std::string dir_;
    std::string socket_;
};

int Sweep(const std::string& screen) {
    std::smatch m;
    static const std::regex kSweep("  sweep ([0-9]+)  ");
    return std::regex_search(screen, m, kSweep) ? std::stoi(m[1]) : 0;
}

TEST(PollInTmux, LiveTableRedrawsInPlaceAndCtrlCExitsZero) {
    const std::string zorlw = zore2e::ProgramFolder() + "/zorlw";
    Pane pane(Quote(zorlw) + " poll --baud 38400; echo \"EXIT\"=$?");
    std::string screen;
    ASSERT_TRUE(pane.WaitFor([](const std::string& s) { return Sweep(s) >= 2; }, &screen))
        << screen;

    // One table at the top of the screen, redrawn over itself sweep after sweep.
    const int first = Sweep(screen);
    ASSERT_TRUE(pane.WaitFor([first](const std::string& s) { return Sweep(s) > first; }, &screen))
        << screen;
    std::vector<std::string> lines = Lines(screen);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("zorlw poll  port ./zs", 0), 0u) << screen;
    size_t titles = 0, rows = 0;
    for (const std::string& line : lines) {
        titles += line.find("zorlw poll  port") != std::string::npos;
        rows += std::regex_search(line, std::regex("^[58][0-9] \\S"));
    }
    EXPECT_EQ(titles, 1u) << screen;
    EXPECT_EQ(rows, 15u) << "every readable operation, one row each, four feeders:\n" << screen;
    EXPECT_NE(screen.find("feeder 4"), std::string::npos) << screen;
    EXPECT_NE(screen.find(" 0 retried, 0 failed"), std::string::npos) << screen;
    // The footer's answer times and the read timeout in force.
    EXPECT_TRUE(std::regex_search(screen, std::regex("answer ms min/median/p95/max [0-9.]+/")))
        << screen;
    EXPECT_NE(screen.find("; read timeout 1000 ms"), std::string::npos) << screen;
    // With room to spare, every reading has its full name.
    EXPECT_NE(screen.find("54 control output to feeder "), std::string::npos) << screen;

    std::smatch link;
    ASSERT_TRUE(std::regex_search(lines[0], link, std::regex("port (\\./zs[0-9a-z]+)")));
    const std::string linkPath = pane.dir() + "/" + link[1].str().substr(2);
    struct stat st {};
    EXPECT_EQ(lstat(linkPath.c_str(), &st), 0) << linkPath;

    pane.Keys("C-c");
    ASSERT_TRUE(pane.WaitFor(
        [](const std::string& s) { return s.find("EXIT=") != std::string::npos; }, &screen))
        << screen;
    EXPECT_NE(screen.find("EXIT=0"), std::string::npos) << screen;
    EXPECT_NE(lstat(linkPath.c_str(), &st), 0) << "the simulator's link is removed";
}

// On 90 columns the names that do not fit are shortened as words, not cut mid-word, and
// the four feeder columns stay whole.
TEST(PollInTmux, ANarrowTableShortensNamesSensibly) {
    const std::string zorlw = zore2e::ProgramFolder() + "/zorlw";
    Pane pane(Quote(zorlw) + " poll --baud 38400; echo \"EXIT\"=$?", 90);
    std::string screen;
    ASSERT_TRUE(pane.WaitFor([](const std::string& s) { return Sweep(s) >= 2; }, &screen))
        << screen;
    EXPECT_NE(screen.find("54 ctrl output "), std::string::npos) << screen;
    EXPECT_NE(screen.find("84 overfill level "), std::string::npos) << screen;
    EXPECT_NE(screen.find("51 feed rate "), std::string::npos) << screen;
    EXPECT_NE(screen.find("52 hopper level "), std::string::npos) << screen;
    EXPECT_EQ(screen.find("control output to fe"), std::string::npos) << screen;
    EXPECT_NE(screen.find("feeder 4"), std::string::npos) << screen;
    pane.Keys("C-c");
    ASSERT_TRUE(pane.WaitFor(
        [](const std::string& s) { return s.find("EXIT=") != std::string::npos; }, &screen))
        << screen;
}

// On 80 columns, the narrowest usual terminal, the four feeder columns keep their
// headers and the legend is broken into lines, so that every column's meaning shows.
TEST(PollInTmux, AnEightyColumnTableKeepsItsHeadersAndLegend) {
    const std::string zorlw = zore2e::ProgramFolder() + "/zorlw";
    Pane pane(Quote(zorlw) + " poll --baud 38400; echo \"EXIT\"=$?", 80);
    std::string screen;
    ASSERT_TRUE(pane.WaitFor([](const std::string& s) { return Sweep(s) >= 2; }, &screen))
        << screen;
    EXPECT_NE(screen.find("feeder 1"), std::string::npos) << screen;
    EXPECT_NE(screen.find("feeder 4\n"), std::string::npos) << screen;
    for (const char* meaning : {"cell: value,", "N no reply", "E port error", "age s, p95 ms"}) {
        EXPECT_NE(screen.find(meaning), std::string::npos) << meaning << "\n" << screen;
    }
    EXPECT_NE(screen.find("read timeout 1000 ms"), std::string::npos) << screen;
    // A name cut for room ends on a whole word.
    EXPECT_NE(screen.find("56 avg feed "), std::string::npos) << screen;
    EXPECT_EQ(screen.find("avg feed rat "), std::string::npos) << screen;
    pane.Keys("C-c");
    ASSERT_TRUE(pane.WaitFor(
        [](const std::string& s) { return s.find("EXIT=") != std::string::npos; }, &screen))
        << screen;
}

}  // namespace
