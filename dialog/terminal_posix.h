// The controlling terminal as the POSIX tag format form uses it: raw keys with the
// signals kept, an alternate screen drawn with plain ANSI sequences, and the terminal's
// modes, cursor and screen put back on every way out, signals included.
#ifndef ZOR_DIALOG_TERMINAL_POSIX_H
#define ZOR_DIALOG_TERMINAL_POSIX_H

#include <signal.h>
#include <termios.h>

#include <cstddef>

namespace zor {

// Signals caught while a form runs: SIGINT, SIGTERM, SIGHUP and SIGQUIT end it, SIGTSTP,
// SIGCONT and SIGWINCH redraw it.
inline constexpr int kTerminalSignals = 7;

struct Terminal {
    int tty;
    int pipe[2];  // the signal handler's self-pipe
    termios saved;
    struct sigaction previous[kTerminalSignals];
    bool installed[kTerminalSignals];
    bool stop;   // a terminating signal came, or the terminal went away
    int signal;  // the terminating signal, 0 if none
    int rows;
    int cols;
    unsigned char input[64];
    int inputLength;
    char out[4096];
    size_t outLength;
};

// What ReadKey returns besides printable characters.
enum Key {
    kKeyStop = -2,    // the form is to end: see Terminal::stop
    kKeyRedraw = -1,  // nothing to act on, but the screen may need drawing again
    kKeyEnter = 0x100,
    kKeyEscape,
    kKeyTab,
    kKeyBackTab,
    kKeyUp,
    kKeyDown,
    kKeyHome,
    kKeyEnd,
    kKeyPageUp,
    kKeyPageDown,
};

// Opens the controlling terminal of a zeroed Terminal; false when there is none or it
// cannot be set up, with nothing left open.
bool OpenTerminal(Terminal& t);
// Closes what OpenTerminal opened. When a terminating signal ended the form, raises it
// again, with the host's own disposition back in place.
void CloseTerminal(Terminal& t);

// Catches the signals and takes over the screen; false when the handlers cannot be read,
// with everything as it was.
bool StartScreen(Terminal& t);
// Gives the screen, the terminal's modes and the signals back.
void StopScreen(Terminal& t);

// Buffered output; Flush writes it out.
void Put(Terminal& t, const char* text, size_t length);
void Put(Terminal& t, const char* text);
// Text at a 1-based screen position, clipped to the screen.
void PutAt(Terminal& t, int row, int col, const char* text, size_t length);
void PutAt(Terminal& t, int row, int col, const char* text);
void Flush(Terminal& t);

// Waits for the next key or signal.
int ReadKey(Terminal& t);

}  // namespace zor

#endif
