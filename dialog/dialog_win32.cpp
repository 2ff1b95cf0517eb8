// The dialog services on Windows: user32, with the template from the driver's own DLL.
#include <windows.h>

#include "dialog/dialog_services.h"
#include "dialog/tag_format.h"

namespace zor {
namespace {

// Maps each dialog service to a user32 or kernel call. RunDialog opens the modal dialog, Windows
// sends its messages to DialogProc, and that passes them to TagFormatProc with this same service
// table. Messages and ids go through unconverted, so the build stops if the constants differ from
// Win32's.
static_assert(kMsgInitDialog == WM_INITDIALOG && kMsgCommand == WM_COMMAND);
static_assert(kIdOk == IDOK && kIdCancel == IDCANCEL);

// Declared early because the table holds RunDialog, which names DialogProc, which needs the table.
const DialogServices& Win32Services();

INT_PTR CALLBACK DialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    return TagFormatProc(Win32Services(), dialog, message, wParam, lParam);
}

void* OwnModule() {
    // The template is looked up under the driver's file name, so a renamed DLL shows none.
    return GetModuleHandleA("ZORLWDV.DLL");
}

uint32_t CurrentThreadId() {
    return GetCurrentThreadId();
}

intptr_t RunDialog(void* module, int32_t templateId, void* owner) {
    // Blocks until EndDialog. Failure gives 0 or -1, neither of them a button's id.
    return DialogBoxParamA(static_cast<HINSTANCE>(module), MAKEINTRESOURCEA(templateId),
                           static_cast<HWND>(owner), DialogProc, 0);
}

void AddListEntry(void* dialog, int32_t listId, const char* text) {
    SendDlgItemMessageA(static_cast<HWND>(dialog), listId, CB_ADDSTRING, 0,
                        reinterpret_cast<LPARAM>(text));
}

int32_t ReadListText(void* dialog, int32_t listId, char* buffer, int32_t limit) {
    // The count leaves out the terminating zero, so an empty selection gives 0.
    return static_cast<int32_t>(GetDlgItemTextA(static_cast<HWND>(dialog), listId, buffer, limit));
}

void ShowMessage(void* dialog, const char* text, const char* caption) {
    MessageBoxA(static_cast<HWND>(dialog), text, caption, MB_OK);
}

void End(void* dialog, intptr_t result) {
    // Windows closes the dialog only after the procedure returns.
    EndDialog(static_cast<HWND>(dialog), result);
}

constexpr DialogServices kWin32Services = {
    OwnModule, CurrentThreadId, RunDialog, AddListEntry, ReadListText, ShowMessage, End,
};

const DialogServices& Win32Services() {
    return kWin32Services;
}

}  // namespace

const DialogServices& PlatformDialogServices() {
    return kWin32Services;
}

}  // namespace zor
