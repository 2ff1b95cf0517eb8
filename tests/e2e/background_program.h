// A program of the build running beside the test, its output captured in files: started,
// watched for a line it prints, stopped by a signal (POSIX) and waited for within a limit.
// It is killed by its own id if it overstays.
#ifndef ZOR_TESTS_E2E_BACKGROUND_PROGRAM_H
#define ZOR_TESTS_E2E_BACKGROUND_PROGRAM_H

#include <chrono>
#include <string>
#include <vector>

#include "tests/e2e/run_program.h"

namespace zore2e {

class BackgroundProgram {
  public:
    // `name` is a program in ProgramFolder() ("zorlw").
    BackgroundProgram(const std::string& name, const std::vector<std::string>& args);
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    bool Started() const { return started_; }
    // Waits until standard error holds `text`, or the program ended, or the limit passed.
    bool WaitForError(const std::string& text, std::chrono::milliseconds limit);
    // The same for standard output.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);
    // Asks it to stop, as SIGTERM does (POSIX only; elsewhere false).
    bool Terminate();
    // Waits for it to end; exitCode -1 when it did not within the limit (it is killed).
    ProgramRun Wait(std::chrono::milliseconds limit);

  private:
    bool WaitFor(const std::string& path, const std::string& text, std::chrono::milliseconds limit);
    std::string outPath_, errPath_;
    bool started_ = false;
    bool ended_ = false;
    ProgramRun result_;
#if defined(_WIN32)
    void* process_ = nullptr;
#else
    int pid_ = -1;
#endif
};

}  // namespace zore2e

#endif
