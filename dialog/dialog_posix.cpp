// The dialog services on POSIX: a form on the controlling terminal stands in for the
// dialog, driven by the same procedure. The terminal itself (keys, signals, the screen and
// putting them back) is terminal_posix.cpp's.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "dialog/dialog_services.h"
#include "dialog/tag_format.h"
#include "dialog/terminal_posix.h"

namespace zor {
namespace {

// Runs the tag format dialog as a text form on the terminal. RunDialog opens the terminal and
// RunForm loops: draw the form, read a key, act on it. Command passes presses of OK and Cancel to
// TagFormatProc, which calls back through the service table to read the lists, show a message or
// end the form. The Form on RunDialog's stack is the `dialog` handle in these calls and holds
// their shared state. The loop ends once End has set `ended` or a signal has set `term.stop`.
constexpr int kMaxEntries = 32;

// Entries 0 to count - 1 are kept sorted. They are borrowed pointers, so the texts must outlive
// the form.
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
    Terminal term;
    List lists[2];
    int focus;
    bool ended;
    intptr_t result;
    // Non-null just while ShowMessage runs; Draw takes it as the sign that a message box is open.
    const char* message;
    const char* caption;
};

// Screen layout, in 1-based terminal rows and columns.
constexpr int kLeft = 1;
constexpr int kTop = 1;
constexpr int kWidth = 74;
constexpr int kHeight = 12;
constexpr int kLabelCol = kLeft + 3;
// The operation field takes 2 + 34 + 3 = 39 columns, 22 to 60, which leaves one column free before
// the buttons at 62.
constexpr int kFieldCol = kLeft + 21;
constexpr int kButtonCol = kLeft + 61;
constexpr int kFeederRow = kTop + 4;
constexpr int kOperationRow = kTop + 6;
constexpr int kOkRow = kTop + 8;
constexpr int kCancelRow = kTop + 9;

// text left-aligned in a field of `width` characters, between `open` and `close`.
void PutField(Terminal& t, int row, int col, const char* open, const char* text, int width,
              const char* close, bool highlighted) {
    char line[128];
    // Width serves as both padding and precision, so short texts are filled and long ones cut: "
    // OK" in width 6 becomes "  OK  ".
    std::snprintf(line, sizeof line, "%s%-*.*s%s", open, width, width, text, close);
    if (highlighted) {
        Put(t, "\x1b[7m");
    }
    PutAt(t, row, col, line);
    if (highlighted) {
        Put(t, "\x1b[27m");
    }
}

// With height 1 the top and bottom borders fall on the same row and the loop does not run, which
// gives a plain rule.
void PutFrame(Terminal& t, int row, int col, int width, int height) {
    char line[128];
    // At most 120 inner characters, so that both border characters still fit in `line`.
    const int inner = width - 2 < 120 ? width - 2 : 120;
    line[0] = '+';
    std::memset(line + 1, '-', static_cast<size_t>(inner));
    line[inner + 1] = '+';
    PutAt(t, row, col, line, static_cast<size_t>(inner + 2));
    PutAt(t, row + height - 1, col, line, static_cast<size_t>(inner + 2));
    line[0] = '|';
    std::memset(line + 1, ' ', static_cast<size_t>(inner));
    line[inner + 1] = '|';
    for (int r = row + 1; r < row + height - 1; ++r) {
        PutAt(t, r, col, line, static_cast<size_t>(inner + 2));
    }
}

const char* SelectedText(const List& list) {
    return list.selected >= 0 ? list.entries[list.selected] : "";
}

void DrawDropDown(Form& f, List& list) {
    // The frame's top border is on the row after the field, so entries start two rows below it.
    // Keeping to `rows - first` entries leaves the last row for the bottom border: with 15 rows
    // and the operation list, first is 9 and 6 entries fit.
    const int first = list.fieldRow + 2;
    int visible = list.visible < list.count ? list.visible : list.count;
    if (visible > f.term.rows - first) {
        visible = f.term.rows - first;  // a short terminal shows fewer entries
    }
    if (visible < 1) {
        return;
    }
    // Scrolls just far enough to show the selection: with 4 visible, top 0 and entry 6 selected,
    // top becomes 3. The last step pulls top back when the window would run past the end, for
    // instance after the terminal grew; the selection stays in view.
    if (list.selected >= 0 && list.selected < list.top) {
        list.top = list.selected;
    }
    if (list.selected >= list.top + visible) {
        list.top = list.selected - visible + 1;
    }
    if (list.top > list.count - visible) {
        list.top = list.count - visible;
    }
    PutFrame(f.term, list.fieldRow + 1, kFieldCol, list.fieldWidth + 4, visible + 2);
    if (list.top > 0) {
        PutAt(f.term, list.fieldRow + 1, kFieldCol + list.fieldWidth + 2, "^");
    }
    if (list.top + visible < list.count) {
        PutAt(f.term, first + visible, kFieldCol + list.fieldWidth + 2, "v");
    }
    for (int i = 0; i < visible; ++i) {
        const int entry = list.top + i;
        const bool selected = entry == list.selected;
        // The side strings replace the frame's own borders on this row: 2 + fieldWidth + 2 is the
        // frame's width.
        PutField(f.term, first + i, kFieldCol, selected ? "|>" : "| ", list.entries[entry],
                 list.fieldWidth, " |", selected);
    }
}

void DrawMessage(Form& f) {
    const int textLength = static_cast<int>(std::strlen(f.message));
    const int captionLength = static_cast<int>(std::strlen(f.caption));
    // The 10 extra columns are a margin. "missing value!" has 14 characters, so the box is 24
    // wide, starts at column 26 and has its text at column 31.
    int width = (textLength > captionLength ? textLength : captionLength) + 10;
    width = width < 24 ? 24 : (width > 70 ? 70 : width);
    const int col = kLeft + (kWidth - width) / 2;
    const int row = kTop + 3;
    PutFrame(f.term, row, col, width, 7);
    char title[96];
    std::snprintf(title, sizeof title, "[ %s ]", f.caption);
    PutAt(f.term, row, col + 2, title);
    PutAt(f.term, row + 2, col + (width - textLength) / 2, f.message);
    PutField(f.term, row + 4, col + (width - 10) / 2, "[>", "  OK", 6, "<]", true);
}

// Repaints everything on each call, so a resize or a closed box needs no repair of its own. Later
// parts overwrite earlier ones, so the drop-down and the message must come last: the feeder's
// drop-down covers the operation field.
void Draw(Form& f) {
    Put(f.term, "\x1b[0m\x1b[H\x1b[2J");
    PutFrame(f.term, kTop, kLeft, kWidth, kHeight);
    PutFrame(f.term, kTop + 2, kLeft, kWidth, 1);  // the line under the caption
    PutField(f.term, kTop + 1, kLeft + 1, " ", "Tag Format", kWidth - 3, "", true);
    PutAt(f.term, kFeederRow, kLabelCol, "Feeder number:");
    PutAt(f.term, kOperationRow, kLabelCol, "Operation type:");
    for (int i = 0; i < 2; ++i) {
        const List& list = f.lists[i];
        const bool focused = f.focus == kFocusFeeder + i;
        PutField(f.term, list.fieldRow, kFieldCol, "[ ", SelectedText(list), list.fieldWidth, " v]",
                 focused);
    }
    const bool okFocused = f.focus == kFocusOk;
    const bool cancelFocused = f.focus == kFocusCancel;
    PutField(f.term, kOkRow, kButtonCol, okFocused ? "[>" : "[ ", "  OK", 6,
             okFocused ? "<]" : " ]", okFocused);
    PutField(f.term, kCancelRow, kButtonCol, cancelFocused ? "[>" : "[ ", "Cancel", 6,
             cancelFocused ? "<]" : " ]", cancelFocused);
    PutAt(f.term, kTop + kHeight, kLeft + 1,
          "Tab: next  Up/Down or a digit: pick  Enter: OK  Esc: Cancel");
    // A message box takes the focus, and an open drop-down closes as it does.
    if (f.message) {
        DrawMessage(f);
    } else if (f.focus == kFocusFeeder || f.focus == kFocusOperation) {
        DrawDropDown(f, f.lists[f.focus - kFocusFeeder]);
    }
    Flush(f.term);
}

// Runs the procedure at once, not through a queue: on return the form may have ended, or a message
// box may have been shown and closed.
void Command(Form& f, int32_t id) {
    TagFormatProc(PlatformDialogServices(), &f, kMsgCommand, static_cast<uintptr_t>(id), 0);
}

void Select(List& list, int entry) {
    if (list.count == 0) {
        return;
    }
    // Out-of-range targets stop at the first or last entry, so callers can add or subtract a whole
    // page unchecked.
    list.selected = entry < 0 ? 0 : (entry >= list.count ? list.count - 1 : entry);
}

// A typed character picks the next entry that starts with it, as a drop-down list does.
void SelectByFirst(List& list, int c) {
    // Starts after the current entry and wraps round to it last: with 4 entries and entry 2
    // selected, it tries 3, 0, 1, 2. With nothing selected (-1) it starts at 0. The match is
    // case-sensitive.
    for (int step = 1; step <= list.count; ++step) {
        const int entry = (list.selected + step + list.count) % list.count;
        if (list.entries[entry][0] == c) {
            list.selected = entry;
            return;
        }
    }
}

void OnListKey(List& list, int key) {
    // A page is one entry less than the drop-down's height, so one entry stays in view as a
    // landmark: 3 for the feeder list, 10 for the operation list.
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
            // Adding kFocusCount - 1 steps back without a negative remainder: from 0, (0 + 3) % 4
            // gives 3.
            f.focus = (f.focus + kFocusCount - 1) % kFocusCount;
            return;
        default:
            if (f.focus == kFocusFeeder || f.focus == kFocusOperation) {
                OnListKey(f.lists[f.focus - kFocusFeeder], key);
            }
            return;
    }
}

// Valid just for the pointer RunForm hands to TagFormatProc; the cast cannot check it.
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
    // An unknown list or a full one drops the entry silently.
    if (!list || list->count == kMaxEntries) {
        return;
    }
    // Sorted insertion, as the template's lists sort their entries.
    int at = list->count;
    // Moves larger entries up one place; equal texts keep their order of arrival. `selected` is
    // not adjusted, so entries have to be added before the user can pick one, as kMsgInitDialog
    // does.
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
        // Leaves room for the zero: a limit of 50 copies at most 49 characters. With nothing
        // selected the buffer becomes an empty string and the result is 0, which OnOk reports as a
        // missing value.
        n = static_cast<size_t>(limit - 1);
    }
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
    return static_cast<int32_t>(n);
}

// Runs its own key loop inside the form's, so until it returns no key reaches the buttons or
// lists, and Escape closes just the message. A stop leaves this loop and then RunForm's as well.
void ShowMessage(void* dialog, const char* text, const char* caption) {
    Form& f = FormOf(dialog);
    f.message = text;
    f.caption = caption;
    while (!f.term.stop) {
        Draw(f);
        const int key = ReadKey(f.term);
        if (key == kKeyEnter || key == kKeyEscape || key == ' ') {
            break;
        }
    }
    f.message = nullptr;
}

// Only records the result; RunForm leaves its loop after the procedure has returned.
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
    // The lists need their ids and zero counts before kMsgInitDialog, since AddListEntry finds
    // them by id.
    InitList(f.lists[0], kFeederList, kFeederRow, 1, 4);
    InitList(f.lists[1], kOperationList, kOperationRow, 34, 11);
    f.focus = kFocusOk;
    if (!StartScreen(f.term)) {
        return -1;
    }
    TagFormatProc(PlatformDialogServices(), &f, kMsgInitDialog, 0, 0);
    while (!f.ended && !f.term.stop) {
        Draw(f);
        const int key = ReadKey(f.term);
        // A redraw needs only the next pass of the loop, and a stop is seen by its condition.
        if (key != kKeyStop && key != kKeyRedraw) {
            OnKey(f, key);
        }
    }
    StopScreen(f.term);
    // A form stopped by a signal has no result; -1 is neither button's id, so TagFormatWith
    // reports no address.
    return f.ended ? f.result : -1;
}

intptr_t RunDialog(void* /*module*/, int32_t templateId, void* /*owner*/) {
    if (templateId != kTagFormatTemplate) {
        return -1;
    }
    // Zeroed, so the form starts not ended, not stopped and without a message.
    Form f{};
    if (!OpenTerminal(f.term)) {
        return -1;
    }
    const intptr_t result = RunForm(f);
    // Must follow StopScreen, which RunForm has called by now: this raises the signal that stopped
    // the form again, and the host's handlers have to be back by then.
    CloseTerminal(f.term);
    return result;
}

// Filled by position, so the order must match the members of DialogServices.
constexpr DialogServices kPosixServices = {
    OwnModule, CurrentThreadId, RunDialog, AddListEntry, ReadListText, ShowMessage, End,
};

}  // namespace

const DialogServices& PlatformDialogServices() {
    return kPosixServices;
}

}  // namespace zor
