/*
 * Measures the terminal, redraws a block of lines on it in place, prints code-page-437 text in an
 * encoding the output can show, and holds a closing Windows console for a while so that outputs
 * can be completed. Windows uses the console calls, other systems ioctl and escape sequences,
 * behind the same functions. A live screen runs from BeginLiveScreen through DrawLiveScreen calls
 * to EndLiveScreen, without which the cursor stays hidden. The console handler and
 * ConsoleCloseWait share two globals, so one such object may live at a time.
 */
#include "programs/zorlw/terminal.h"

#include <algorithm>
#include <clocale>
#include <cstring>
#include <string>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <langinfo.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace zorlw {
namespace {

// Unicode for the upper half of code page 437, as UTF-8.
const char* const kUpper437[128] = {
    "Ç", "ü", "é", "â", "ä", "à", "å", "ç", "ê", "ë", "è", "ï", "î", "ì", "Ä", "Å",
    "É", "æ", "Æ", "ô", "ö", "ò", "û", "ù", "ÿ", "Ö", "Ü", "¢", "£", "¥", "₧", "ƒ",
    "á", "í", "ó", "ú", "ñ", "Ñ", "ª", "º", "¿", "⌐", "¬", "½", "¼", "¡", "«", "»",
    "░", "▒", "▓", "│", "┤", "╡", "╢", "╖", "╕", "╣", "║", "╗", "╝", "╜", "╛", "┐",
    "└", "┴", "┬", "├", "─", "┼", "╞", "╟", "╚", "╔", "╩", "╦", "╠", "═", "╬", "╧",
    "╨", "╤", "╥", "╙", "╘", "╒", "╓", "╫", "╪", "┘", "┌", "█", "▄", "▌", "▐", "▀",
    "α", "ß", "Γ", "π", "Σ", "σ", "µ", "τ", "Φ", "Θ", "Ω", "δ", "∞", "φ", "ε", "∩",
    "≡", "±", "≥", "≤", "⌠", "⌡", "÷", "≈", "°", "∙", "·", "√", "ⁿ", "²", "■", "\u00a0",
};

#if !defined(_WIN32)
// The single lines are picked out before the wide range B4 to DA, which holds BA, C4 and CD too
// and would turn them into corners. So C9 gives '+', CD '-', B1 ':' and DC '#'; letters and other
// signs give '?'.
char AsciiFallback(unsigned char c) {
    if (c == 0xB3 || c == 0xBA) {
        return '|';
    }
    if (c == 0xC4 || c == 0xCD) {
        return '-';
    }
    if (c >= 0xB0 && c <= 0xB2) {
        return ':';
    }
    if (c >= 0xDB && c <= 0xDF) {
        return '#';
    }
    if (c >= 0xB4 && c <= 0xDA) {
        return '+';
    }
    return '?';
}
#endif

std::string ToUtf8(const char* text) {
    std::string out;
    // The bytes are read as unsigned, or the upper half could be negative and the index wrong. C4
    // gives index 68 (C4 less 80, in hex 44), the horizontal line.
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        if (*p < 0x80) {
            out += static_cast<char>(*p);
        } else {
            out += kUpper437[*p - 0x80];
        }
    }
    return out;
}

}  // namespace

bool IsTerminal(std::FILE* f) {
#if defined(_WIN32)
    return _isatty(_fileno(f)) != 0;
#else
    return isatty(fileno(f)) != 0;
#endif
}

bool HasTerminal() {
#if defined(_WIN32)
    return true;
#else
    const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
#endif
}

int TerminalRows() {
#if defined(_WIN32)
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        return info.srWindow.Bottom - info.srWindow.Top + 1;
    }
#else
    winsize ws{};
    // A terminal may answer with 0 rows when its size was never set; that counts as unknown and
    // gives 24.
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0) {
        return ws.ws_row;
    }
#endif
    return 24;
}

int TerminalColumns() {
#if defined(_WIN32)
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        return info.srWindow.Right - info.srWindow.Left + 1;
    }
#else
    winsize ws{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) {
        return ws.ws_col;
    }
#endif
    return 80;
}

#if defined(_WIN32)

// The console's own calls: they work in every console, escape sequences do not.
bool BeginLiveScreen() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(out, &info)) {
        return false;
    }
    CONSOLE_CURSOR_INFO cursor;
    if (GetConsoleCursorInfo(out, &cursor)) {
        cursor.bVisible = FALSE;
        SetConsoleCursorInfo(out, &cursor);
    }
    DrawLiveScreen({});
    return true;
}

void DrawLiveScreen(const std::vector<std::string>& lines) {
    // Text still in the stdio buffer must come out first, because the calls below write to the
    // console directly and it would land over them later.
    std::fflush(stdout);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!GetConsoleScreenBufferInfo(out, &info)) {
        return;
    }
    const SHORT top = info.srWindow.Top;
    const SHORT width = static_cast<SHORT>(info.srWindow.Right - info.srWindow.Left + 1);
    const SHORT height = static_cast<SHORT>(info.srWindow.Bottom - info.srWindow.Top + 1);
    SHORT row = 0;
    DWORD done = 0;
    for (; row < height && static_cast<size_t>(row) < lines.size(); ++row) {
        std::string text = lines[static_cast<size_t>(row)];
        // Padding to the full width overwrites what the last frame left on the row, and cutting
        // keeps a long line from running on: on 80 columns, 30 characters get 50 spaces.
        text.resize(static_cast<size_t>(width), ' ');
        WriteConsoleOutputCharacterA(out, text.data(), static_cast<DWORD>(text.size()),
                                     COORD{0, static_cast<SHORT>(top + row)}, &done);
    }
    if (row < height) {
        FillConsoleOutputCharacterA(out, ' ', static_cast<DWORD>(width) * (height - row),
                                    COORD{0, static_cast<SHORT>(top + row)}, &done);
    }
    SetConsoleCursorPosition(out, COORD{0, static_cast<SHORT>(top + std::min(row, height))});
}

void EndLiveScreen() {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    CONSOLE_CURSOR_INFO cursor;
    if (GetConsoleCursorInfo(out, &cursor)) {
        cursor.bVisible = TRUE;
        SetConsoleCursorInfo(out, &cursor);
    }
}

#else

bool BeginLiveScreen() {
    // Hides the cursor, goes home and erases the screen. It does not ask whether standard output
    // is a terminal, so the caller has to know.
    std::fputs("\x1b[?25l\x1b[H\x1b[2J", stdout);
    std::fflush(stdout);
    return true;
}

// Home, each line erased to its end, then the rest of the screen erased.
void DrawLiveScreen(const std::vector<std::string>& lines) {
    // Each line ends in a newline and none is cut, so a frame needs fewer lines than the terminal
    // has rows, and none wider than its columns: on 24 rows a 24th line would scroll the first one
    // away.
    std::string out = "\x1b[H";
    for (const std::string& line : lines) {
        out += line + "\x1b[K\n";
    }
    out += "\x1b[J";
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
}

void EndLiveScreen() {
    std::fputs("\x1b[?25h", stdout);
    std::fflush(stdout);
}

#endif

void PrintCodePage437(const char* text) {
#if defined(_WIN32)
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode;
    if (GetConsoleMode(out, &mode)) {
        std::fflush(stdout);
        std::string utf8 = ToUtf8(text);
        // With a length of -1 the count includes the terminating zero, so n - 1 characters are
        // written: "AB" gives 3 and writes 2.
        int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, nullptr, 0);
        std::wstring wide(static_cast<size_t>(n), L'\0');
        MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), -1, wide.data(), n);
        DWORD written;
        WriteConsoleW(out, wide.c_str(), static_cast<DWORD>(n - 1), &written, nullptr);
        return;
    }
    // Not a console (redirected, or a Unix terminal under Wine): UTF-8, which files,
    // pipes and terminals read today; raw code page 437 would show as stray bytes.
    std::fputs(ToUtf8(text).c_str(), stdout);
#else
    // A program starts in the "C" locale, whatever the user's terminal; the environment's locale
    // has to be set before nl_langinfo is asked. The change holds for the whole process.
    std::setlocale(LC_CTYPE, "");
    const char* codeset = nl_langinfo(CODESET);
    if (codeset && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0)) {
        std::fputs(ToUtf8(text).c_str(), stdout);
        return;
    }
    std::string ascii;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
        ascii += *p < 0x80 ? static_cast<char>(*p) : AsciiFallback(*p);
    }
    std::fputs(ascii.c_str(), stdout);
#endif
}

// Calls write directly, with no buffer or lock of stdio in between. A failed or short write is not
// retried.
void WriteToStandardError(const char* text, size_t length) {
#if defined(_WIN32)
    (void)!_write(2, text, static_cast<unsigned>(length));
#else
    (void)!write(2, text, length);
#endif
}

#if defined(_WIN32)
namespace {

std::atomic<bool>* gCloseStop = nullptr;
std::atomic<bool> gCloseDone{false};
// Windows waits about 5 s for a handler of a closing console before it ends the process.
constexpr DWORD kCloseWaitMs = 4500;

BOOL WINAPI OnConsoleClose(DWORD event) {
    if (event != CTRL_CLOSE_EVENT && event != CTRL_LOGOFF_EVENT && event != CTRL_SHUTDOWN_EVENT) {
        return FALSE;  // Ctrl-C and Ctrl-Break go on to the C runtime's signals
    }
    if (gCloseStop != nullptr) {
        gCloseStop->store(true);
    }
    // Polls every 20 ms for Done, at most 225 times (4500 / 20), since Windows ends the process
    // once this returns.
    for (DWORD waited = 0; !gCloseDone.load() && waited < kCloseWaitMs; waited += 20) {
        Sleep(20);
    }
    return TRUE;
}

}  // namespace

// Both globals are set before the handler is registered, since it may run at once on a thread of
// its own. `stop` must outlive this object.
ConsoleCloseWait::ConsoleCloseWait(std::atomic<bool>& stop) {
    gCloseStop = &stop;
    gCloseDone.store(false);
    SetConsoleCtrlHandler(OnConsoleClose, TRUE);
}

ConsoleCloseWait::~ConsoleCloseWait() {
    // Done comes first, so that a handler already waiting is released.
    Done();
    SetConsoleCtrlHandler(OnConsoleClose, FALSE);
}

void ConsoleCloseWait::Done() const {
    gCloseDone.store(true);
}
#else
ConsoleCloseWait::ConsoleCloseWait(std::atomic<bool>&) {}
ConsoleCloseWait::~ConsoleCloseWait() = default;
void ConsoleCloseWait::Done() const {}
#endif

}  // namespace zorlw
