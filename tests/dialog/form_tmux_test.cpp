// The terminal form of the tag format dialog, driven like a person would in a terminal:
// a detached tmux session runs an interactive shell, the shell runs form_host (which loads
// the real driver and calls ZorMain with the tag format function), and the test sends keys
// and reads the screen back.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/shell_text.h"

namespace {

using zortest::Quote;

int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

using zortest::Lines;
// True when each text appears on its own line, one line after the other.
bool OnConsecutiveLines(const std::string& screen, const std::vector<std::string>& texts) {
    const std::vector<std::string> lines = Lines(screen);
    for (size_t first = 0; first + texts.size() <= lines.size(); ++first) {
        bool all = true;
        for (size_t i = 0; i < texts.size() && all; ++i) {
            all = lines[first + i].find(texts[i]) != std::string::npos;
        }
        if (all) {
            return true;
        }
    }
    return false;
}

const std::vector<std::string> kOperationRows = {
    "| 01 - Write feed rate setpoint",
    "| 02 - Write high refill level",
    "| 03 - Write low refill level",
    "| 04 - Write overfill shutdown",
    "| 05 - Write underlevel shutdown",
    "| 06 - Write learn file number",
    "| 07 - Reset total amount",
    "| 51 - Read  present feed rate",
    "| 52 - Read hopper level",
    "| 53 - Read amount feed",
    "| 54 - Read control output to feeder",
    "| 55 - Read output status",
    "| 56 - Read average feed rate",
    "| 57 - Read mean feed rate",
    "| 58 - Read 2 STD",
    "| 59 - Read SIGMA",
    "| 81 - Read feed rate setpoint",
    "| 82 - Read high refill level",
    "| 83 - Read low refill level",
    "| 84 - Read overfill shutdown level",
    "| 85 - Read underlevel shutdown",
    "|>86 - Read learn file number",
};
const char* const kEmptyFeeder = "Feeder number:    [   v]";

// One tmux server on its own socket, with one 100 x 30 pane running an interactive shell.
class Terminal {
  public:
    Terminal() {
        socket_ = WorkDir() + "/tmux-" + std::to_string(getpid()) + "-" +
                  std::to_string(++serial_) + ".sock";
        const std::string shell =
            "env -i PATH=/usr/bin:/bin TERM=screen LANG=C HISTFILE=/dev/null INPUTRC=/dev/null "
            "PS1='READY> ' bash --norc --noprofile -i";
        Tmux({"-f", "/dev/null", "start-server", ";", "set-option", "-g", "remain-on-exit", "on",
              ";", "new-session", "-d", "-s", "form", "-x", "100", "-y", "30", shell});
        started_ = WaitFor([](const std::string& s) { return s.find("READY>") != s.npos; });
        EXPECT_TRUE(started_) << "the shell did not start in tmux";
    }
    ~Terminal() {
        Tmux({"kill-server"});
        std::remove(socket_.c_str());
    }

    static std::string WorkDir() {
        char* cwd = getcwd(nullptr, 0);
        std::string dir = cwd ? cwd : ".";
        std::free(cwd);
        return dir;
    }

    // Types the host's command line. A plain sh runs it, so that nothing between the host
    // and the check mends the terminal's modes; "TT""Y" keeps the marker out of the echo.
    void Run(const std::string& dialogs) {
        const std::string script = "b=$(stty -g); \"" + std::string(FORM_HOST) + "\" " + dialogs +
                                   "; echo \"EXIT=$?\"; [ \"$(stty -g)\" = \"$b\" ] && echo " +
                                   "\"TT\"\"Y=same\" || echo \"TT\"\"Y=changed\"";
        Keys({"sh -c " + Quote(script), "Enter"});
    }

    // The host as the shell's own job, then the same check as a second command line.
    void RunAsJob(const std::string& dialogs) {
        Keys({"b=$(stty -g); \"" + std::string(FORM_HOST) + "\" " + dialogs, "Enter"});
    }
    void Check() {
        Keys(
            {"echo \"EXIT=$?\"; [ \"$(stty -g)\" = \"$b\" ] && echo \"TT\"\"Y=same\" || echo "
             "\"TT\"\"Y=changed\"",
             "Enter"});
    }

    void Keys(std::vector<std::string> keys) {
        keys.insert(keys.begin(), {"send-keys", "-t", "form"});
        Tmux(keys);
    }

    std::string Screen() { return Tmux({"capture-pane", "-p", "-t", "form"}); }
    // The normal screen while the form shows on the alternate one.
    std::string Saved() { return Tmux({"capture-pane", "-a", "-p", "-t", "form"}); }
    // "alternate-screen cursor-visible", e.g. "0 1" for a terminal as a shell leaves it.
    std::string Modes() {
        std::string m =
            Tmux({"display-message", "-p", "-t", "form", "#{alternate_on} #{cursor_flag}"});
        return m.substr(0, m.find('\n'));
    }

    // Polls the screen until the condition holds, for at most ten seconds.
    bool WaitFor(const std::function<bool(const std::string&)>& condition) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            if (condition(Screen())) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "timed out; the screen shows:\n" << Screen();
        return false;
    }
    bool WaitForText(const std::string& text) {
        return WaitFor([&](const std::string& s) { return s.find(text) != s.npos; });
    }

    // Waits for form number `index` (from 0) of the host, with `index` results printed.
    bool WaitForForm(int index) {
        return WaitFor([&](const std::string& s) {
            return s.find("| Tag Format") != s.npos && s.find(kEmptyFeeder) != s.npos &&
                   Modes() == "1 0" && Count(Saved(), "result=") == index;
        });
    }

    bool WaitForExit() { return WaitForText("\nTTY="); }

    // The shell is back at its prompt.
    bool WaitForPrompt() {
        return WaitFor([](const std::string& s) {
            const std::vector<std::string> lines = Lines(s);
            for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
                if (!it->empty()) {
                    return *it == "READY>" || *it == "READY> ";
                }
            }
            return false;
        });
    }

    int HostPid() {
        const std::string saved = Saved();
        const size_t at = saved.rfind("form_host pid=");
        return at == std::string::npos ? -1 : std::atoi(saved.c_str() + at + 14);
    }

  private:
    std::string Tmux(const std::vector<std::string>& args) {
        std::string command = "tmux -S " + Quote(socket_);
        for (const std::string& a : args) {
            command += " " + (a == ";" ? std::string("\\;") : Quote(a));
        }
        command += " 2>/dev/null";
        std::string out;
        if (FILE* p = popen(command.c_str(), "r")) {
            char buf[4096];
            for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) {
                out.append(buf, n);
            }
            pclose(p);
        }
        return out;
    }

    static inline int serial_ = 0;
    std::string socket_;
    bool started_ = false;
};

void KeepForAPerson(const std::string& screen) {
    std::ofstream(Terminal::WorkDir() + "/tag_format_form.txt") << screen;
}

TEST(TerminalForm, ListsOfferTheTextsInOrderWithNothingPicked) {
    Terminal t;
    t.Run("1");
    ASSERT_TRUE(t.WaitForForm(0));
    EXPECT_NE(t.Screen().find("Operation type:   [" + std::string(36, ' ') + "v]"),
              std::string::npos);
    t.Keys({"Tab", "Tab"});
    ASSERT_TRUE(t.WaitForText("| 1 |"));
    std::string screen = t.Screen();
    EXPECT_TRUE(OnConsecutiveLines(screen, {"| 1 |", "| 2 |", "| 3 |", "| 4 |"})) << screen;
    EXPECT_EQ(Count(screen, "|>"), 0) << screen;
    t.Keys({"Tab"});
    ASSERT_TRUE(t.WaitForText(kOperationRows[0]));
    screen = t.Screen();
    EXPECT_TRUE(OnConsecutiveLines(screen, {kOperationRows.begin(), kOperationRows.begin() + 11}))
        << screen;
    EXPECT_EQ(Count(screen, "|>"), 0) << screen;
    t.Keys({"End"});
    ASSERT_TRUE(t.WaitForText(kOperationRows.back()));
    screen = t.Screen();
    EXPECT_TRUE(OnConsecutiveLines(screen, {kOperationRows.end() - 11, kOperationRows.end()}))
        << screen;
    t.Keys({"Escape"});
    ASSERT_TRUE(t.WaitForExit());
    screen = t.Screen();
    EXPECT_NE(screen.find("result=53 destination=ZZZZZZZZ"), std::string::npos) << screen;
    EXPECT_NE(screen.find("EXIT=0\nTTY=same"), std::string::npos) << screen;
    EXPECT_EQ(t.Modes(), "0 1");
}

TEST(TerminalForm, PicksComposeTheAddressDialogAfterDialog) {
    Terminal t;
    t.Run("3");
    ASSERT_TRUE(t.WaitForForm(0));
    // Digits pick by first character, as a drop-down list does.
    t.Keys({"Tab", "Tab", "3", "Tab", "5", "5", "5", "5", "5"});
    ASSERT_TRUE(t.WaitForText("|>55 - Read output status"));
    KeepForAPerson(t.Screen());
    t.Keys({"Enter"});
    ASSERT_TRUE(t.WaitForForm(1));
    t.Keys({"Tab", "Tab", "Down", "Tab", "Down"});
    ASSERT_TRUE(t.WaitForText("|>01 - Write feed rate setpoint"));
    t.Keys({"Enter"});
    ASSERT_TRUE(t.WaitForForm(2));
    t.Keys({"Tab", "Tab", "4", "Tab", "End", "Tab", "Space"});  // Space on the focused OK
    ASSERT_TRUE(t.WaitForExit());
    const std::string screen = t.Screen();
    EXPECT_TRUE(OnConsecutiveLines(
        screen, {"result=0 destination=355\\x00ZZZZ", "result=0 destination=101\\x00ZZZZ",
                 "result=0 destination=486\\x00ZZZZ", "EXIT=0", "TTY=same"}))
        << screen;
    EXPECT_EQ(t.Modes(), "0 1");
}

TEST(TerminalForm, OkWithAListUnpickedShowsMissingValueAndTheFormStays) {
    Terminal t;
    t.Run("2");
    ASSERT_TRUE(t.WaitForForm(0));
    const auto messageShown = [](const std::string& s) {
        return s.find("missing value!") != s.npos && s.find("[ Error ]") != s.npos;
    };
    const auto messageGone = [](const std::string& s) {
        return s.find("missing value!") == s.npos && s.find("| Tag Format") != s.npos;
    };
    t.Keys({"Enter"});  // nothing picked
    ASSERT_TRUE(t.WaitFor(messageShown));
    t.Keys({"Enter"});
    ASSERT_TRUE(t.WaitFor(messageGone));
    t.Keys({"Tab", "Tab", "3"});
    ASSERT_TRUE(t.WaitForText("|>3 |"));
    t.Keys({"Enter"});  // only the feeder
    ASSERT_TRUE(t.WaitFor(messageShown));
    // The open drop-down closes for the message, as a list box's does.
    EXPECT_EQ(Count(t.Screen(), "|>"), 0) << t.Screen();
    t.Keys({"Escape"});  // dismisses the message, not the form
    ASSERT_TRUE(t.WaitFor(messageGone));
    EXPECT_NE(t.Screen().find("Feeder number:    [ 3 v]"), std::string::npos);
    t.Keys({"Tab", "0"});
    ASSERT_TRUE(t.WaitForText("|>01 - Write feed rate setpoint"));
    t.Keys({"Enter"});
    ASSERT_TRUE(t.WaitForForm(1));

    t.Keys({"BTab", "5", "5", "5", "5", "5"});
    ASSERT_TRUE(t.WaitForText("|>55 - Read output status"));
    t.Keys({"Enter"});  // only the operation
    ASSERT_TRUE(t.WaitFor(messageShown));
    EXPECT_EQ(Count(t.Screen(), "|>"), 0) << t.Screen();
    t.Keys({"Space"});
    ASSERT_TRUE(t.WaitFor(messageGone));
    t.Keys({"BTab", "3", "Enter"});
    ASSERT_TRUE(t.WaitForExit());
    const std::string screen = t.Screen();
    EXPECT_TRUE(
        OnConsecutiveLines(screen, {"result=0 destination=301\\x00ZZZZ",
                                    "result=0 destination=355\\x00ZZZZ", "EXIT=0", "TTY=same"}))
        << screen;
}

TEST(TerminalForm, CancelAndEscapeLeaveTheDestinationUntouched) {
    Terminal t;
    t.Run("3");
    ASSERT_TRUE(t.WaitForForm(0));
    t.Keys({"Tab", "Tab", "3"});
    ASSERT_TRUE(t.WaitForText("|>3 |"));
    t.Keys({"Escape"});
    ASSERT_TRUE(t.WaitForForm(1));
    t.Keys({"Tab", "Enter"});  // Enter on the focused Cancel button
    ASSERT_TRUE(t.WaitForForm(2));
    t.Keys({"Tab", "Space"});
    ASSERT_TRUE(t.WaitForExit());
    const std::string screen = t.Screen();
    EXPECT_EQ(Count(screen, "result=53 destination=ZZZZZZZZ"), 3) << screen;
    EXPECT_NE(screen.find("EXIT=0\nTTY=same"), std::string::npos) << screen;
}

TEST(TerminalForm, ASignalRestoresTheTerminalAndTakesItsCourse) {
    struct Case {
        const char* name;
        int signal;
        const char* exit;
    } cases[] = {
        {"SIGTERM", SIGTERM, "EXIT=143"},
        {"SIGINT", SIGINT, "EXIT=130"},
        {"SIGHUP", SIGHUP, "EXIT=129"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Terminal t;
        t.Run("1");
        ASSERT_TRUE(t.WaitForForm(0));
        const int pid = t.HostPid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(kill(pid, c.signal), 0);
        ASSERT_TRUE(t.WaitForExit());
        const std::string screen = t.Screen();
        EXPECT_NE(screen.find(std::string(c.exit) + "\nTTY=same"), std::string::npos) << screen;
        EXPECT_EQ(Count(screen, "result="), 0) << screen;
        EXPECT_EQ(t.Modes(), "0 1");
    }
}

TEST(TerminalForm, CtrlCEndsTheHostWithTheScreenRestored) {
    Terminal t;
    t.Run("1");
    ASSERT_TRUE(t.WaitForForm(0));
    t.Keys({"C-c"});  // the terminal signals the whole job, the sh included
    ASSERT_TRUE(t.WaitForPrompt());
    EXPECT_EQ(t.Modes(), "0 1");
    t.Keys({"echo \"STATUS=$?\"", "Enter"});
    ASSERT_TRUE(t.WaitForText("\nSTATUS=130"));
}

TEST(TerminalForm, SuspendedTheFormGivesTheTerminalBackAndResumes) {
    // Run as the job itself: the shell reports it stopped only once the host has stopped.
    Terminal t;
    t.RunAsJob("1");
    ASSERT_TRUE(t.WaitForForm(0));
    t.Keys({"C-z"});
    ASSERT_TRUE(t.WaitForText("Stopped"));
    EXPECT_EQ(t.Modes(), "0 1");
    t.Keys({"fg", "Enter"});
    ASSERT_TRUE(t.WaitFor([&](const std::string& s) {
        return s.find("| Tag Format") != s.npos && t.Modes() == "1 0";
    }));
    t.Keys({"Tab", "Tab", "2", "Tab", "Home", "Enter"});
    ASSERT_TRUE(t.WaitForPrompt());
    t.Check();
    ASSERT_TRUE(t.WaitForExit());
    const std::string screen = t.Screen();
    EXPECT_TRUE(OnConsecutiveLines(screen, {"result=0 destination=201\\x00ZZZZ"})) << screen;
    EXPECT_TRUE(OnConsecutiveLines(screen, {"EXIT=0", "TTY=same"})) << screen;
    EXPECT_EQ(t.Modes(), "0 1");
}

}  // namespace
