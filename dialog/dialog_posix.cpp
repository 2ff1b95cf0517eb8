// The dialog services on POSIX: a form on the controlling terminal stands in for the
// dialog, drawn with plain ANSI sequences and driven by the same procedure. The terminal's
// modes, cursor and screen are put back on every way out, signals included.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "dialog/dialog_services.h"
#include "dialog/tag_format.h"

namespace zor {
namespace {

constexpr int kMaxEntries = 32;
constexpr int kKeyWaitMs = 30;  // how long the rest of an escape sequence may take

// Signals the form catches while it runs: the first four end it, the rest redraw it.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT, SIGWINCH};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

// Write end of the running form's signal pipe, -1 when no form runs.
volatile sig_atomic_t gSignalPipe = -1;

struct List {
    int32_t id;
    const char* entries[kMaxEntries];
    int count;
    int selected;  // -1: nothing selected
    int top;       // first entry shown in the drop-down
    int visible;   // entries the drop-down shows at most
    int fieldRow;
    int fieldWidth;
};

// Tab stops in template order: OK, Cancel, the feeder list, the operation list.
enum Focus { kFocusOk, kFocusCancel, kFocusFeeder, kFocusOperation, kFocusCount };

struct Form {
    int tty;
    int pipe[2];
    termios saved;
    struct sigaction previous[kSignalCount];
    bool installed[kSignalCount];
    List lists[2];
    int focus;
    bool ended;
    intptr_t result;
    bool stop;   // a terminating signal came, or the terminal went away
    int signal;  // the terminating signal, 0 if none
    const char* message;
    const char* caption;
    int rows;
    int cols;
    unsigned char input[64];
    int inputLength;
    char out[4096];
    size_t outLength;
};

// Screen layout, in 1-based terminal rows and columns.
constexpr int kLeft = 1;
constexpr int kTop = 1;
constexpr int kWidth = 74;
constexpr int kHeight = 12;
constexpr int kLabelCol = kLeft + 3;
constexpr int kFieldCol = kLeft + 21;
constexpr int kButtonCol = kLeft + 61;
constexpr int kFeederRow = kTop + 4;
constexpr int kOperationRow = kTop + 6;
constexpr int kOkRow = kTop + 8;
constexpr int kCancelRow = kTop + 9;

enum Key {
    kKeyStop = -2,
    kKeyRedraw = -1,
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

void Flush(Form& f) {
    WriteAll(f.tty, f.out, f.outLength);
    f.outLength = 0;
}

void Put(Form& f, const char* text, size_t length) {
    while (length > 0) {
        if (f.outLength == sizeof f.out) {
            Flush(f);
        }
        size_t n = sizeof f.out - f.outLength;
        n = n < length ? n : length;
        std::memcpy(f.out + f.outLength, text, n);
        f.outLength += n;
        text += n;
        length -= n;
    }
}

void Put(Form& f, const char* text) {
    Put(f, text, std::strlen(text));
}

// Writes text at a screen position, clipped to the screen.
void PutAt(Form& f, int row, int col, const char* text, size_t length) {
    if (row > f.rows || col > f.cols) {
        return;
    }
    const size_t room = static_cast<size_t>(f.cols - col + 1);
    char move[24];
    std::snprintf(move, sizeof move, "\x1b[%d;%dH", row, col);
    Put(f, move);
    Put(f, text, length < room ? length : room);
}

void PutAt(Form& f, int row, int col, const char* text) {
    PutAt(f, row, col, text, std::strlen(text));
}

// text left-aligned in a field of `width` characters, between `open` and `close`.
void PutField(Form& f, int row, int col, const char* open, const char* text, int width,
              const char* close, bool highlighted) {
    char line[128];
    std::snprintf(line, sizeof line, "%s%-*.*s%s", open, width, width, text, close);
    if (highlighted) {
        Put(f, "\x1b[7m");
    }
    PutAt(f, row, col, line);
    if (highlighted) {
        Put(f, "\x1b[27m");
    }
}

void PutFrame(Form& f, int row, int col, int width, int height) {
    char line[128];
    const int inner = width - 2 < 120 ? width - 2 : 120;
    line[0] = '+';
    std::memset(line + 1, '-', static_cast<size_t>(inner));
    line[inner + 1] = '+';
    PutAt(f, row, col, line, static_cast<size_t>(inner + 2));
    PutAt(f, row + height - 1, col, line, static_cast<size_t>(inner + 2));
    line[0] = '|';
    std::memset(line + 1, ' ', static_cast<size_t>(inner));
    line[inner + 1] = '|';
    for (int r = row + 1; r < row + height - 1; ++r) {
        PutAt(f, r, col, line, static_cast<size_t>(inner + 2));
    }
}

const char* SelectedText(const List& list) {
    return list.selected >= 0 ? list.entries[list.selected] : "";
}

void DrawDropDown(Form& f, List& list) {
    const int first = list.fieldRow + 2;
    int visible = list.visible < list.count ? list.visible : list.count;
    if (visible > f.rows - first) {
        visible = f.rows - first;  // a short terminal shows fewer entries
    }
    if (visible < 1) {
        return;
    }
    if (list.selected >= 0 && list.selected < list.top) {
        list.top = list.selected;
    }
    if (list.selected >= list.top + visible) {
        list.top = list.selected - visible + 1;
    }
    if (list.top > list.count - visible) {
        list.top = list.count - visible;
    }
    PutFrame(f, list.fieldRow + 1, kFieldCol, list.fieldWidth + 4, visible + 2);
    if (list.top > 0) {
        PutAt(f, list.fieldRow + 1, kFieldCol + list.fieldWidth + 2, "^");
    }
    if (list.top + visible < list.count) {
        PutAt(f, first + visible, kFieldCol + list.fieldWidth + 2, "v");
    }
    for (int i = 0; i < visible; ++i) {
        const int entry = list.top + i;
        const bool selected = entry == list.selected;
        PutField(f, first + i, kFieldCol, selected ? "|>" : "| ", list.entries[entry],
                 list.fieldWidth, " |", selected);
    }
}

void DrawMessage(Form& f) {
    const int textLength = static_cast<int>(std::strlen(f.message));
    const int captionLength = static_cast<int>(std::strlen(f.caption));
    int width = (textLength > captionLength ? textLength : captionLength) + 10;
    width = width < 24 ? 24 : (width > 70 ? 70 : width);
    const int col = kLeft + (kWidth - width) / 2;
    const int row = kTop + 3;
    PutFrame(f, row, col, width, 7);
    char title[96];
    std::snprintf(title, sizeof title, "[ %s ]", f.caption);
    PutAt(f, row, col + 2, title);
    PutAt(f, row + 2, col + (width - textLength) / 2, f.message);
    PutField(f, row + 4, col + (width - 10) / 2, "[>", "  OK", 6, "<]", true);
}

void Draw(Form& f) {
    Put(f, "\x1b[0m\x1b[H\x1b[2J");
    PutFrame(f, kTop, kLeft, kWidth, kHeight);
    PutFrame(f, kTop + 2, kLeft, kWidth, 1);  // the line under the caption
    PutField(f, kTop + 1, kLeft + 1, " ", "Tag Format", kWidth - 3, "", true);
    PutAt(f, kFeederRow, kLabelCol, "Feeder number:");
    PutAt(f, kOperationRow, kLabelCol, "Operation type:");
    for (int i = 0; i < 2; ++i) {
        const List& list = f.lists[i];
        const bool focused = f.focus == kFocusFeeder + i;
        PutField(f, list.fieldRow, kFieldCol, "[ ", SelectedText(list), list.fieldWidth, " v]",
                 focused);
    }
    const bool okFocused = f.focus == kFocusOk;
    const bool cancelFocused = f.focus == kFocusCancel;
    PutField(f, kOkRow, kButtonCol, okFocused ? "[>" : "[ ", "  OK", 6, okFocused ? "<]" : " ]",
             okFocused);
    PutField(f, kCancelRow, kButtonCol, cancelFocused ? "[>" : "[ ", "Cancel", 6,
             cancelFocused ? "<]" : " ]", cancelFocused);
    PutAt(f, kTop + kHeight, kLeft + 1,
          "Tab: next  Up/Down or a digit: pick  Enter: OK  Esc: Cancel");
    // A message box takes the focus, and an open drop-down closes as it does.
    if (f.message) {
        DrawMessage(f);
    } else if (f.focus == kFocusFeeder || f.focus == kFocusOperation) {
        DrawDropDown(f, f.lists[f.focus - kFocusFeeder]);
    }
    Flush(f);
}

void ReadSize(Form& f) {
    winsize size{};
    f.rows = 24;
    f.cols = 80;
    if (ioctl(f.tty, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
        f.rows = size.ws_row;
        f.cols = size.ws_col;
    }
}

// Raw keys, but with ISIG kept: Ctrl-C and the like still signal the process.
void EnterScreen(Form& f) {
    termios raw = f.saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | ISTRIP);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    tcsetattr(f.tty, TCSADRAIN, &raw);
    Put(f, "\x1b[?1049h\x1b[?25l");
    ReadSize(f);
}

void LeaveScreen(Form& f) {
    Put(f, "\x1b[0m\x1b[2J\x1b[?25h\x1b[?1049l");
    Flush(f);
    tcsetattr(f.tty, TCSADRAIN, &f.saved);
}

bool InstallHandlers(Form& f) {
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigfillset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < kSignalCount; ++i) {
        f.installed[i] = false;
        if (sigaction(kSignals[i], nullptr, &f.previous[i]) != 0) {
            return false;
        }
        // A signal the host ignores stays ignored.
        const bool ignored =
            !(f.previous[i].sa_flags & SA_SIGINFO) && f.previous[i].sa_handler == SIG_IGN;
        if (!ignored && sigaction(kSignals[i], &action, nullptr) == 0) {
            f.installed[i] = true;
        }
    }
    return true;
}

void RestoreHandlers(Form& f) {
    for (int i = 0; i < kSignalCount; ++i) {
        if (f.installed[i]) {
            sigaction(kSignals[i], &f.previous[i], nullptr);
            f.installed[i] = false;
        }
    }
}

// Stops the process as the terminal asked, with the terminal as it was, and takes the
// form back up when the process continues.
void Suspend(Form& f) {
    LeaveScreen(f);
    struct sigaction stop {};
    stop.sa_handler = SIG_DFL;
    struct sigaction mine {};
    sigaction(SIGTSTP, &stop, &mine);
    raise(SIGTSTP);
    sigaction(SIGTSTP, &mine, nullptr);
    EnterScreen(f);
}

// Returns kKeyRedraw after a signal that only changes the screen, kKeyStop after one that
// ends the form.
int TakeSignals(Form& f) {
    unsigned char signals[16];
    const ssize_t n = read(f.pipe[0], signals, sizeof signals);
    for (ssize_t i = 0; i < n; ++i) {
        const int sig = signals[i];
        if (sig == SIGTSTP) {
            Suspend(f);
        } else if (sig == SIGCONT) {
            EnterScreen(f);  // someone else may have set the terminal meanwhile
        } else if (sig == SIGWINCH) {
            ReadSize(f);
        } else if (!f.stop) {
            f.stop = true;
            f.signal = sig;
        }
    }
    return f.stop ? kKeyStop : kKeyRedraw;
}

// Waits for input or a signal; false when the wait ended without new input.
bool Fill(Form& f, int timeoutMs, int* signalKey) {
    pollfd fds[2] = {{f.tty, POLLIN, 0}, {f.pipe[0], POLLIN, 0}};
    const int ready = poll(fds, 2, timeoutMs);
    if (ready < 0) {
        if (errno != EINTR) {
            f.stop = true;
            *signalKey = kKeyStop;
        }
        return false;
    }
    if (fds[1].revents & POLLIN) {
        *signalKey = TakeSignals(f);
        return false;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        const size_t room = sizeof f.input - static_cast<size_t>(f.inputLength);
        const ssize_t n = read(f.tty, f.input + f.inputLength, room);
        if (n > 0) {
            f.inputLength += static_cast<int>(n);
            return true;
        }
        if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
            f.stop = true;  // the terminal hung up
            *signalKey = kKeyStop;
        }
    }
    return false;
}

void Consume(Form& f, int count) {
    std::memmove(f.input, f.input + count, static_cast<size_t>(f.inputLength - count));
    f.inputLength -= count;
}

// Decodes "ESC [ ..." and "ESC O ..." sequences; returns 0 while one is incomplete.
int DecodeSequence(Form& f) {
    int end = 2;
    while (end < f.inputLength && !(f.input[end] >= 0x40 && f.input[end] <= 0x7e)) {
        ++end;
    }
    if (end >= f.inputLength) {
        return 0;
    }
    const unsigned char final = f.input[end];
    const unsigned char first = end > 2 ? f.input[2] : 0;
    Consume(f, end + 1);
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

int ReadKey(Form& f) {
    for (;;) {
        int key = kKeyRedraw;
        if (f.inputLength == 0 && !Fill(f, -1, &key)) {
            return key;
        }
        const unsigned char c = f.input[0];
        if (c != 0x1b) {
            Consume(f, 1);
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
        if (f.inputLength == 1 && !Fill(f, kKeyWaitMs, &key)) {
            if (key == kKeyStop) {
                return key;
            }
            Consume(f, 1);
            return kKeyEscape;
        }
        if (f.input[1] != '[' && f.input[1] != 'O') {
            Consume(f, 1);
            return kKeyEscape;
        }
        const int decoded = DecodeSequence(f);
        if (decoded != 0) {
            return decoded;
        }
        const bool more = Fill(f, kKeyWaitMs, &key);
        if (key == kKeyStop) {
            return key;
        }
        if (!more || f.inputLength == static_cast<int>(sizeof f.input)) {
            f.inputLength = 0;  // a broken sequence: dropped
            return kKeyRedraw;
        }
    }
}

void Command(Form& f, int32_t id) {
    TagFormatProc(PlatformDialogServices(), &f, kMsgCommand, static_cast<uintptr_t>(id), 0);
}

void Select(List& list, int entry) {
    if (list.count == 0) {
        return;
    }
    list.selected = entry < 0 ? 0 : (entry >= list.count ? list.count - 1 : entry);
}

// A typed character picks the next entry that starts with it, as a drop-down list does.
void SelectByFirst(List& list, int c) {
    for (int step = 1; step <= list.count; ++step) {
        const int entry = (list.selected + step + list.count) % list.count;
        if (list.entries[entry][0] == c) {
            list.selected = entry;
            return;
        }
    }
}

void OnListKey(List& list, int key) {
    const int page = list.visible > 1 ? list.visible - 1 : 1;
    switch (key) {
        case kKeyUp:
            Select(list, list.selected < 0 ? 0 : list.selected - 1);
            break;
        case kKeyDown:
            Select(list, list.selected + 1);
            break;
        case kKeyHome:
            Select(list, 0);
            break;
        case kKeyEnd:
            Select(list, list.count - 1);
            break;
        case kKeyPageUp:
            Select(list, list.selected - page);
            break;
        case kKeyPageDown:
            Select(list, list.selected < 0 ? page - 1 : list.selected + page);
            break;
        default:
            if (key > 0x20 && key < 0x7f) {
                SelectByFirst(list, key);
            }
            break;
    }
}

void OnKey(Form& f, int key) {
    switch (key) {
        case kKeyEscape:
            Command(f, kIdCancel);
            return;
        case kKeyEnter:
            // As in a dialog: Enter presses the focused button, else the default one.
            Command(f, f.focus == kFocusCancel ? kIdCancel : kIdOk);
            return;
        case ' ':
            if (f.focus == kFocusOk || f.focus == kFocusCancel) {
                Command(f, f.focus == kFocusOk ? kIdOk : kIdCancel);
            }
            return;
        case kKeyTab:
            f.focus = (f.focus + 1) % kFocusCount;
            return;
        case kKeyBackTab:
            f.focus = (f.focus + kFocusCount - 1) % kFocusCount;
            return;
        default:
            if (f.focus == kFocusFeeder || f.focus == kFocusOperation) {
                OnListKey(f.lists[f.focus - kFocusFeeder], key);
            }
            return;
    }
}

Form& FormOf(void* dialog) {
    return *static_cast<Form*>(dialog);
}

List* ListOf(Form& f, int32_t id) {
    for (List& list : f.lists) {
        if (list.id == id) {
            return &list;
        }
    }
    return nullptr;
}

void* OwnModule() {
    return nullptr;  // the form needs no module: its layout is built in
}

uint32_t CurrentThreadId() {
    return static_cast<uint32_t>(gettid());
}

void AddListEntry(void* dialog, int32_t listId, const char* text) {
    List* list = ListOf(FormOf(dialog), listId);
    if (!list || list->count == kMaxEntries) {
        return;
    }
    // Sorted insertion, as the template's lists sort their entries.
    int at = list->count;
    while (at > 0 && std::strcmp(list->entries[at - 1], text) > 0) {
        list->entries[at] = list->entries[at - 1];
        --at;
    }
    list->entries[at] = text;
    ++list->count;
}

int32_t ReadListText(void* dialog, int32_t listId, char* buffer, int32_t limit) {
    List* list = ListOf(FormOf(dialog), listId);
    if (limit <= 0) {
        return 0;
    }
    const char* text = list ? SelectedText(*list) : "";
    size_t n = std::strlen(text);
    if (n > static_cast<size_t>(limit - 1)) {
        n = static_cast<size_t>(limit - 1);
    }
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return static_cast<int32_t>(n);
}

void ShowMessage(void* dialog, const char* text, const char* caption) {
    Form& f = FormOf(dialog);
    f.message = text;
    f.caption = caption;
    while (!f.stop) {
        Draw(f);
        const int key = ReadKey(f);
        if (key == kKeyEnter || key == kKeyEscape || key == ' ') {
            break;
        }
    }
    f.message = nullptr;
}

void End(void* dialog, intptr_t result) {
    Form& f = FormOf(dialog);
    f.ended = true;
    f.result = result;
}

void InitList(List& list, int32_t id, int row, int width, int visible) {
    list.id = id;
    list.count = 0;
    list.selected = -1;
    list.top = 0;
    list.visible = visible;
    list.fieldRow = row;
    list.fieldWidth = width;
}

intptr_t RunForm(Form& f) {
    InitList(f.lists[0], kFeederList, kFeederRow, 1, 4);
    InitList(f.lists[1], kOperationList, kOperationRow, 34, 11);
    f.focus = kFocusOk;
    gSignalPipe = f.pipe[1];
    if (!InstallHandlers(f)) {
        RestoreHandlers(f);
        gSignalPipe = -1;
        return -1;
    }
    EnterScreen(f);
    TagFormatProc(PlatformDialogServices(), &f, kMsgInitDialog, 0, 0);
    while (!f.ended && !f.stop) {
        Draw(f);
        const int key = ReadKey(f);
        if (key != kKeyStop && key != kKeyRedraw) {
            OnKey(f, key);
        }
    }
    LeaveScreen(f);
    RestoreHandlers(f);
    gSignalPipe = -1;
    return f.ended ? f.result : -1;
}

intptr_t RunDialog(void* /*module*/, int32_t templateId, void* /*owner*/) {
    if (templateId != kTagFormatTemplate) {
        return -1;
    }
    Form f{};
    f.tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (f.tty < 0) {
        return -1;  // no controlling terminal: nowhere to show the form
    }
    intptr_t result = -1;
    if (tcgetattr(f.tty, &f.saved) == 0 && pipe2(f.pipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        result = RunForm(f);
        close(f.pipe[0]);
        close(f.pipe[1]);
    }
    close(f.tty);
    if (f.signal != 0) {
        raise(f.signal);  // with the host's own disposition back in place
    }
    return result;
}

constexpr DialogServices kPosixServices = {
    OwnModule, CurrentThreadId, RunDialog, AddListEntry, ReadListText, ShowMessage, End,
};

}  // namespace

const DialogServices& PlatformDialogServices() {
    return kPosixServices;
}

}  // namespace zor
