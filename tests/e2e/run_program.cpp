/*
 * Runs a program with its standard output and error sent to two files in the current folder, then
 * reads both back as strings and deletes them. Files rather than pipes mean that nothing has to
 * drain the output while the child runs. On Windows one function does the whole job; on POSIX
 * starting and waiting are separate steps, which RunProgram joins and a caller may also use alone.
 * Whoever starts a program alone must wait for it too, and keeps its output files.
 */
#include "tests/e2e/run_program.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;
#endif

namespace zore2e {
namespace {

// Joined to the process id in the output files' names, so that runs in one process, even from
// several threads, don't share files: process 4321 starts with zor_e2e_run_4321_1.out.
std::atomic<int> gRuns{0};

// Gives the bytes unchanged, and an empty string when the file cannot be opened.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

#if defined(_WIN32)
// Drops a CR only where an LF follows directly: "a\r\r\nb" becomes "a\r\nb", and a CR at the very
// end stays.
std::string WithoutCarriageReturns(std::string text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            out += text[i];
        }
    }
    return out;
}
#endif

}  // namespace

#if defined(_WIN32)

std::string ProgramFolder() {
    char buf[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, buf, sizeof buf);
    std::string path(buf, n);
    return path.substr(0, path.find_last_of("\\/"));
}

ProgramRun RunProgram(const std::string& name, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit, const RunOptions& options) {
    ProgramRun run;
    const std::string base =
        "zor_e2e_run_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++gRuns);
    const std::string outPath = base + ".out", errPath = base + ".err";
    // TRUE makes the two file handles inheritable; the child gets them only because CreateProcessA
    // is also told to inherit handles.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out = CreateFileA(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE err = CreateFileA(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    const std::string program = ProgramFolder() + "\\" + name + ".exe";
    std::string line = "\"" + program + "\"";
    for (const std::string& a : args) {
        line += " \"" + a + "\"";
    }
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = err;
    // This process's environment and the additions, as a block of NUL-ended strings.
    std::string environment;
    if (!options.environment.empty()) {
        char* block = GetEnvironmentStringsA();
        // The block is a row of NUL-ended strings closed by an empty one, so the walk stops at the
        // first string of length zero.
        for (const char* v = block; *v != '\0'; v += std::strlen(v) + 1) {
            environment.append(v, std::strlen(v) + 1);
        }
        FreeEnvironmentStringsA(block);
        for (const std::string& v : options.environment) {
            // The extra byte is the string's own NUL, which separates it from the next.
            environment.append(v.c_str(), v.size() + 1);
        }
        // With A=1 and B=2 the block is now "A=1\0B=2\0\0".
        environment += '\0';
    }
    PROCESS_INFORMATION pi{};
    if (CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                       environment.empty() ? nullptr : environment.data(), nullptr, &si, &pi)) {
        if (WaitForSingleObject(pi.hProcess, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0) {
            DWORD code = 0;
            GetExitCodeProcess(pi.hProcess, &code);
            run.exitCode = static_cast<int>(code);
        } else {
            TerminateProcess(pi.hProcess, 1);
            // Termination is only requested above; this waits until the process is really gone.
            // The exit code keeps its initial -1.
            WaitForSingleObject(pi.hProcess, INFINITE);
        }
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    // These handles don't share delete access, so the files can be deleted only once they are
    // closed.
    CloseHandle(out);
    CloseHandle(err);
    // Text mode writes CR LF for each line feed.
    run.out = WithoutCarriageReturns(ReadFile(outPath));
    run.err = WithoutCarriageReturns(ReadFile(errPath));
    DeleteFileA(outPath.c_str());
    DeleteFileA(errPath.c_str());
    return run;
}

#else

std::string ProgramFolder() {
    char buf[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf);
    // readlink writes no closing NUL, so the length must come from its result.
    std::string path(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return path.substr(0, path.find_last_of('/'));
}

int StartProgram(const std::string& name, const std::vector<std::string>& args,
                 const std::string& outPath, const std::string& errPath,
                 const RunOptions& options) {
    const std::string program = name.front() == '/' ? name : ProgramFolder() + "/" + name;
    std::vector<std::string> argv0 = {program};
    argv0.insert(argv0.end(), args.begin(), args.end());
    // Holds pointers into argv0, which must therefore be complete by now and outlive the spawn.
    std::vector<char*> argv;
    for (std::string& a : argv0) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    std::vector<std::string> variables;
    for (char** v = environ; *v != nullptr; ++v) {
        variables.emplace_back(*v);
    }
    variables.insert(variables.end(), options.environment.begin(), options.environment.end());
    std::vector<char*> envp;
    for (std::string& v : variables) {
        envp.push_back(v.data());
    }
    envp.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (options.noTerminal) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    }
    pid_t pid = -1;
    // posix_spawn returns an error number rather than setting errno, so zero alone means that pid
    // is valid.
    const int spawned =
        posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? static_cast<int>(pid) : -1;
}

int WaitForProgram(int pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    pid_t done = 0;
    // With WNOHANG, waitpid gives 0 while the child runs, its id once it has ended, and -1 on an
    // error. It is asked before the clock, so even a zero limit checks once.
    while ((done = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (done == 0) {
        kill(pid, SIGKILL);
        // Reaps the killed child, which would otherwise stay a zombie.
        waitpid(pid, &status, 0);
        return -1;
    }
    return done == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

ProgramRun RunProgram(const std::string& name, const std::vector<std::string>& args,
                      std::chrono::milliseconds limit, const RunOptions& options) {
    ProgramRun run;
    const std::string base =
        "zor_e2e_run_" + std::to_string(getpid()) + "_" + std::to_string(++gRuns);
    const std::string outPath = base + ".out", errPath = base + ".err";
    const pid_t pid = StartProgram(name, args, outPath, errPath, options);
    if (pid > 0) {
        run.exitCode = WaitForProgram(pid, limit);
    }
    // Read only after the wait, when the child has written its last. If it did not start, a
    // missing file simply reads as empty.
    run.out = ReadFile(outPath);
    run.err = ReadFile(errPath);
    unlink(outPath.c_str());
    unlink(errPath.c_str());
    return run;
}

#endif

}  // namespace zore2e
