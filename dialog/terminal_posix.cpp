// The controlling terminal for the POSIX form: raw keys and a drawn screen, and every mode,
// handler and screen put back as it was.
#include "dialog/terminal_posix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zor {
namespace {

constexpr int kKeyWaitMs = 30;  // how long the rest of an escape sequence may take

// The first four end the form, the rest redraw it.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT, SIGWINCH};
static_assert(sizeof kSignals / sizeof kSignals[0] == kTerminalSignals);

// Write end of the running form's signal pipe, -1 when no form runs.
volatile sig_atomic_t gSignalPipe = -1;

void OnSignal(int sig) {
    const int savedErrno = errno;
    const int fd = gSignalPipe;
    if (fd >= 0) {
        const unsigned char byte = static_cast<unsigned char>(sig);
        const ssize_t ignored = write(fd, &byte, 1);
        (void)ignored;
    }
    errno = savedErrno;
}

void WriteAll(int fd, const char* data, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
}

void ReadSize(Terminal& t) {
    winsize size{};
    t.rows = 24;
    t.cols = 80;
    if (ioctl(t.tty, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
        t.rows = size.ws_row;
        t.cols = size.ws_col;
    }
}

// Raw keys, but with ISIG kept: Ctrl-C and the like still signal the process.
void EnterScreen(Terminal& t) {
    termios raw = t.saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(t.tty, TCSADRAIN, &raw);
    Put(t, "\x1b[?1049h\x1b[?25l");
    ReadSize(t);
}

void LeaveScreen(Terminal& t) {
    Put(t, "\x1b[0m\x1b[2J\x1b[?25h\x1b[?1049l");
    Flush(t);
    tcsetattr(t.tty, TCSADRAIN, &t.saved);
}

bool InstallHandlers(Terminal& t) {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < kTerminalSignals; ++i) {
        t.installed[i] = false;
        if (sigaction(kSignals[i], nullptr, &t.previous[i]) != 0) {
            return false;
        }
        // A signal the host ignores stays ignored.
        const bool ignored =
            !(t.previous[i].sa_flags & SA_SIGINFO) && t.previous[i].sa_handler == SIG_IGN;
        if (!ignored && sigaction(kSignals[i], &action, nullptr) == 0) {
            t.installed[i] = true;
        }
    }
    return true;
}

void RestoreHandlers(Terminal& t) {
    for (int i = 0; i < kTerminalSignals; ++i) {
        if (t.installed[i]) {
            sigaction(kSignals[i], &t.previous[i], nullptr);
            t.installed[i] = false;
        }
    }
}

// Stops the process as the terminal asked, with the terminal as it was, and takes the
// form back up when the process continues.
void Suspend(Terminal& t) {
    LeaveScreen(t);
    struct sigaction stop {};
    stop.sa_handler = SIG_DFL;
    struct sigaction mine {};
    sigaction(SIGTSTP, &stop, &mine);
    raise(SIGTSTP);
    sigaction(SIGTSTP, &mine, nullptr);
    EnterScreen(t);
}

// Returns kKeyRedraw after a signal that only changes the screen, kKeyStop after one that
// ends the form.
int TakeSignals(Terminal& t) {
    unsigned char signals[16];
    const ssize_t n = read(t.pipe[0], signals, sizeof signals);
    for (ssize_t i = 0; i < n; ++i) {
        const int sig = signals[i];
        if (sig == SIGTSTP) {
            Suspend(t);
        } else if (sig == SIGCONT) {
            EnterScreen(t);  // someone else may have set the terminal meanwhile
        } else if (sig == SIGWINCH) {
            ReadSize(t);
        } else if (!t.stop) {
            t.stop = true;
            t.signal = sig;
        }
    }
    return t.stop ? kKeyStop : kKeyRedraw;
}

// Waits for input or a signal; false when the wait ended without new input.
bool Fill(Terminal& t, int timeoutMs, int* signalKey) {
    pollfd fds[2] = {{t.tty, POLLIN, 0}, {t.pipe[0], POLLIN, 0}};
    const int ready = poll(fds, 2, timeoutMs);
    if (ready < 0) {
        if (errno != EINTR) {
            t.stop = true;
            *signalKey = kKeyStop;
        }
        return false;
    }
    if (fds[1].revents & POLLIN) {
        *signalKey = TakeSignals(t);
        return false;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const size_t room = sizeof t.input - static_cast<size_t>(t.inputLength);
        const ssize_t n = read(t.tty, t.input + t.inputLength, room);
        if (n > 0) {
            t.inputLength += static_cast<int>(n);
            return true;
        }
        if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            t.stop = true;  // the terminal hung up
            *signalKey = kKeyStop;
        }
    }
    return false;
}

void Consume(Terminal& t, int count) {
    std::memmove(t.input, t.input + count, static_cast<size_t>(t.inputLength - count));
    t.inputLength -= count;
}

// Decodes "ESC [ ..." and "ESC O ..." sequences; returns 0 while one is incomplete.
int DecodeSequence(Terminal& t) {
    int end = 2;
    while (end < t.inputLength && !(t.input[end] >= 0x40 && t.input[end] <= 0x7e)) {
        ++end;
    }
    if (end >= t.inputLength) {
        return 0;
    }
    const unsigned char final = t.input[end];
    const unsigned char first = end > 2 ? t.input[2] : 0;
    Consume(t, end + 1);
    switch (final) {
        case 'A':
            return kKeyUp;
        case 'B':
            return kKeyDown;
        case 'C':
            return kKeyDown;
        case 'D':
            return kKeyUp;
        case 'H':
            return kKeyHome;
        case 'F':
            return kKeyEnd;
        case 'Z':
            return kKeyBackTab;
        case '~':
            switch (first) {
                case '1':
                case '7':
                    return kKeyHome;
                case '4':
                case '8':
                    return kKeyEnd;
                case '5':
                    return kKeyPageUp;
                case '6':
                    return kKeyPageDown;
                default:
                    return kKeyRedraw;
            }
        default:
            return kKeyRedraw;  // a key the form does not use
    }
}

}  // namespace

void Flush(Terminal& t) {
    WriteAll(t.tty, t.out, t.outLength);
    t.outLength = 0;
}

void Put(Terminal& t, const char* text, size_t length) {
    while (length > 0) {
        if (t.outLength == sizeof t.out) {
            Flush(t);
        }
        size_t n = sizeof t.out - t.outLength;
        n = n < length ? n : length;
        std::memcpy(t.out + t.outLength, text, n);
        t.outLength += n;
        text += n;
        length -= n;
    }
}

void Put(Terminal& t, const char* text) {
    Put(t, text, std::strlen(text));
}

// Writes text at a screen position, clipped to the screen.
void PutAt(Terminal& t, int row, int col, const char* text, size_t length) {
    if (row > t.rows || col > t.cols) {
        return;
    }
    const size_t room = static_cast<size_t>(t.cols - col + 1);
    char move[24];
    std::snprintf(move, sizeof move, "\x1b[%d;%dH", row, col);
    Put(t, move);
    Put(t, text, length < room ? length : room);
}

void PutAt(Terminal& t, int row, int col, const char* text) {
    PutAt(t, row, col, text, std::strlen(text));
}

int ReadKey(Terminal& t) {
    for (;;) {
        int key = kKeyRedraw;
        if (t.inputLength == 0 && !Fill(t, -1, &key)) {
            return key;
        }
        const unsigned char c = t.input[0];
        if (c != 0x1b) {
            Consume(t, 1);
            switch (c) {
                case '\r':
                case '\n':
                    return kKeyEnter;
                case '\t':
                    return kKeyTab;
                default:
                    return c >= 0x20 && c < 0x7f ? static_cast<int>(c)
                                                 : static_cast<int>(kKeyRedraw);
            }
        }
        // A lone ESC is the Escape key; ESC followed at once by more is a sequence.
        if (t.inputLength == 1 && !Fill(t, kKeyWaitMs, &key)) {
            if (key == kKeyStop) {
                return key;
            }
            Consume(t, 1);
            return kKeyEscape;
        }
        if (t.input[1] != '[' && t.input[1] != 'O') {
            Consume(t, 1);
            return kKeyEscape;
        }
        const int decoded = DecodeSequence(t);
        if (decoded != 0) {
            return decoded;
        }
        const bool more = Fill(t, kKeyWaitMs, &key);
        if (key == kKeyStop) {
            return key;
        }
        if (!more || t.inputLength == static_cast<int>(sizeof t.input)) {
            t.inputLength = 0;  // a broken sequence: dropped
            return kKeyRedraw;
        }
    }
}

bool OpenTerminal(Terminal& t) {
    t.tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (t.tty < 0) {
        return false;  // no controlling terminal: nowhere to show the form
    }
    if (tcgetattr(t.tty, &t.saved) != 0 || pipe2(t.pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        close(t.tty);
        return false;
    }
    return true;
}

void CloseTerminal(Terminal& t) {
    close(t.pipe[0]);
    close(t.pipe[1]);
    close(t.tty);
    if (t.signal != 0) {
        raise(t.signal);  // with the host's own disposition back in place
    }
}

bool StartScreen(Terminal& t) {
    gSignalPipe = t.pipe[1];
    if (!InstallHandlers(t)) {
        RestoreHandlers(t);
        gSignalPipe = -1;
        return false;
    }
    EnterScreen(t);
    return true;
}

void StopScreen(Terminal& t) {
    LeaveScreen(t);
    RestoreHandlers(t);
    gSignalPipe = -1;
}

}  // namespace zor
