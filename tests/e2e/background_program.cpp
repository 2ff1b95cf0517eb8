/*
 * Runs a program beside the test with its output going to two files, so the test can look for a
 * line while the program still writes. The constructor starts it, WaitForError and WaitForOutput
 * reread a file about every 10 ms through WaitFor, and Wait collects the exit code and both texts
 * into result_, which later calls return as it stands. The destructor waits with a limit of zero,
 * which ends a program still running, and then deletes the files. The Windows and POSIX halves
 * define the same members over gStarts and ReadAll.
 */
#include "tests/e2e/background_program.h"

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace zore2e {
namespace {

// Together with the process id this keeps the file names of several objects, and of test processes
// sharing a folder, apart: the first start in process 4321 writes zor_e2e_bg_4321_1.out and .err.
std::atomic<int> gStarts{0};

// A file that cannot be opened reads as an empty text, so a caller polling for a line simply does
// not find it yet.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    std::string text = s.str();
#if defined(_WIN32)
    // Drops the CR of each CR LF pair so that one expected text serves both systems. A CR with no
    // LF after it stays, also at the very end: "a\r\nb\r" becomes "a\nb\r".
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) {
            out += text[i];
        }
    }
    text = out;
#endif
    return text;
}

}  // namespace

#if defined(_WIN32)

BackgroundProgram::BackgroundProgram(const std::string& name,
                                     const std::vector<std::string>& args) {
    const std::string base =
        "zor_e2e_bg_" + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++gStarts);
    outPath_ = base + ".out";
    errPath_ = base + ".err";
    // TRUE makes the file handles inheritable; the child can write to them only with this and the
    // TRUE given to CreateProcessA.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    // Without FILE_SHARE_READ, ReadAll could not open the file while the child holds it.
    HANDLE out = CreateFileA(outPath_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE err = CreateFileA(errPath_.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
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
    PROCESS_INFORMATION pi{};
    if (CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &si, &pi)) {
        // The process handle stays open until Wait closes it, since waiting and reading the exit
        // code both need it.
        CloseHandle(pi.hThread);
        process_ = pi.hProcess;
        started_ = true;
    }
    CloseHandle(out);
    CloseHandle(err);
}

bool BackgroundProgram::Terminate() {
    return false;
}

ProgramRun BackgroundProgram::Wait(std::chrono::milliseconds limit) {
    if (ended_ || !started_) {
        return result_;
    }
    ended_ = true;
    HANDLE h = static_cast<HANDLE>(process_);
    if (WaitForSingleObject(h, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(h, &code);
        result_.exitCode = static_cast<int>(code);
    } else {
        // The second wait holds until the process is really gone, so the files are complete when
        // read. The code 1 is not read back: exitCode keeps its earlier value.
        TerminateProcess(h, 1);
        WaitForSingleObject(h, INFINITE);
    }
    CloseHandle(h);
    process_ = nullptr;
    result_.out = ReadAll(outPath_);
    result_.err = ReadAll(errPath_);
    return result_;
}

BackgroundProgram::~BackgroundProgram() {
    Wait(std::chrono::milliseconds(0));
    DeleteFileA(outPath_.c_str());
    DeleteFileA(errPath_.c_str());
}

bool BackgroundProgram::WaitFor(const std::string& path, const std::string& text,
                                std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ReadAll(path).find(text) != std::string::npos) {
            return true;
        }
        if (!started_ || WaitForSingleObject(static_cast<HANDLE>(process_), 0) == WAIT_OBJECT_0) {
            return ReadAll(path).find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

#else

BackgroundProgram::BackgroundProgram(const std::string& name,
                                     const std::vector<std::string>& args) {
    const std::string base =
        "zor_e2e_bg_" + std::to_string(getpid()) + "_" + std::to_string(++gStarts);
    outPath_ = base + ".out";
    errPath_ = base + ".err";
    // An id that is not positive counts as no start, which keeps it away from kill, where 0 or -1
    // would address many processes.
    pid_ = StartProgram(name, args, outPath_, errPath_);
    started_ = pid_ > 0;
}

bool BackgroundProgram::Terminate() {
    // Once the child is reaped its id may pass to another process, hence the check of ended_.
    return started_ && !ended_ && kill(pid_, SIGTERM) == 0;
}

ProgramRun BackgroundProgram::Wait(std::chrono::milliseconds limit) {
    if (ended_ || !started_) {
        return result_;
    }
    ended_ = true;
    result_.exitCode = WaitForProgram(pid_, limit);
    result_.out = ReadAll(outPath_);
    result_.err = ReadAll(errPath_);
    return result_;
}

BackgroundProgram::~BackgroundProgram() {
    Wait(std::chrono::milliseconds(0));
    unlink(outPath_.c_str());
    unlink(errPath_.c_str());
}

bool BackgroundProgram::WaitFor(const std::string& path, const std::string& text,
                                std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ReadAll(path).find(text) != std::string::npos) {
            return true;
        }
        // waitpid gives 0 while the child runs. When it reports the end it also reaps the child,
        // so the exit code has to be taken from status here.
        int status = 0;
        if (!started_ || ended_ || waitpid(pid_, &status, WNOHANG) != 0) {
            // It ended: nothing more will come (its status is gone; Wait reports -1).
            ended_ = true;
            result_.out = ReadAll(outPath_);
            result_.err = ReadAll(errPath_);
            if (WIFEXITED(status)) {
                result_.exitCode = WEXITSTATUS(status);
            }
            return ReadAll(path).find(text) != std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

#endif

bool BackgroundProgram::WaitForError(const std::string& text, std::chrono::milliseconds limit) {
    return WaitFor(errPath_, text, limit);
}

bool BackgroundProgram::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
    return WaitFor(outPath_, text, limit);
}

}  // namespace zore2e
