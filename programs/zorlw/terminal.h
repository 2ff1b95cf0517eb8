#ifndef ZORLW_TERMINAL_H
#define ZORLW_TERMINAL_H

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace zorlw {

bool IsTerminal(std::FILE* f);
// Whether the process has a terminal for the tag format form (POSIX: a controlling
// terminal, whatever its standard streams are); always true on Windows, whose dialog is a
// window.
bool HasTerminal();
// Rows and columns of the terminal on standard output (24 x 80 when unknown).
int TerminalRows();
int TerminalColumns();
// A screen redrawn in place on the terminal of standard output: Begin clears it and hides
// the cursor (false when it cannot be drawn on), Draw writes the lines from the top over
// the previous ones and erases the rest, End shows the cursor again below the lines.
bool BeginLiveScreen();
void DrawLiveScreen(const std::vector<std::string>& lines);
void EndLiveScreen();
// Prints code-page-437 text in the terminal's encoding: box drawing stays box drawing on
// a UTF-8 terminal or a Windows console; elsewhere it falls back to ASCII.
void PrintCodePage437(const char* text);

// Writes bytes to standard error unbuffered: safe in a signal handler.
void WriteToStandardError(const char* text, size_t length);

// While one lives, closing the console window (or logging off) on Windows sets `stop`
// and holds the process, which Windows ends once the handler returns, until Done() or
// the few seconds Windows allows: the poll completes its outputs as after Ctrl-C.
// Elsewhere it does nothing (SIGHUP is a signal there).
class ConsoleCloseWait {
  public:
    explicit ConsoleCloseWait(std::atomic<bool>& stop);
    ~ConsoleCloseWait();
    ConsoleCloseWait(const ConsoleCloseWait&) = delete;
    ConsoleCloseWait& operator=(const ConsoleCloseWait&) = delete;
    void Done() const;
};

}  // namespace zorlw

#endif
