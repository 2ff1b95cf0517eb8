// Runs a program of the build (zorlw) as a child process with its output captured, and
// waits for it within a time limit; the child is killed by its own id if it overstays.
#ifndef ZOR_TESTS_E2E_RUN_PROGRAM_H
#define ZOR_TESTS_E2E_RUN_PROGRAM_H

#include <chrono>
#include <string>
#include <vector>

namespace zore2e {

struct ProgramRun {
    int exitCode = -1;  // -1: it did not end in time (and was killed) or did not start
    std::string out;
    std::string err;
};

// The folder of this test program, where the build puts every program and library.
std::string ProgramFolder();

struct RunOptions {
    // Variables added to the child's environment, "NAME=value".
    std::vector<std::string> environment;
    // POSIX: the child runs in a session of its own, without a controlling terminal.
    bool noTerminal = false;
};

// `name` is a program in ProgramFolder() ("zorlw"; ".exe" is added on Windows), or on
// POSIX an absolute path.
ProgramRun RunProgram(const std::string& name, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit = std::chrono::seconds(30),
                      const RunOptions& options = {});

#if !defined(_WIN32)
// Starts the program (named as for RunProgram) with standard input from /dev/null and
// its output into these files, and returns its process id without waiting; -1 when it
// did not start. The caller waits for it.
int StartProgram(const std::string& name, const std::vector<std::string>& args,
                 const std::string& outPath, const std::string& errPath,
                 const RunOptions& options = {});

// Waits up to `limit` for a started program; one still running then is killed. Returns
// its exit code, or -1 when it was killed or ended by a signal.
int WaitForProgram(int pid, std::chrono::milliseconds limit);
#endif

}  // namespace zore2e

#endif
