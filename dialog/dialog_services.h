// The few window services the tag format dialog needs, one set per platform: user32 on
// Windows, a form on the controlling terminal on POSIX, and a scripted fake in the tests.
#ifndef ZOR_DIALOG_DIALOG_SERVICES_H
#define ZOR_DIALOG_DIALOG_SERVICES_H

#include <cstdint>

namespace zor {

// Messages of the dialog procedure, numbered as their Win32 counterparts.
inline constexpr uint32_t kMsgInitDialog = 0x0110;  // WM_INITDIALOG
inline constexpr uint32_t kMsgCommand = 0x0111;     // WM_COMMAND

// Control ids of the tag format dialog and its template.
inline constexpr int32_t kIdOk = 1;
inline constexpr int32_t kIdCancel = 2;
inline constexpr int32_t kFeederList = 1000;
inline constexpr int32_t kOperationList = 1016;
inline constexpr int32_t kTagFormatTemplate = 102;

// `dialog` is the open dialog (a window handle on Windows); `module` and `owner` are the
// platform's module and window handles, or nullptr.
struct DialogServices {
    // The driver's own module, which holds the dialog template.
    void* (*ownModule)();
    uint32_t (*currentThreadId)();
    // Shows the dialog of template `templateId` modally, driven by TagFormatProc over these
    // same services, and returns the value given to endDialog. Any value other than 1 or 2
    // means that the dialog could not be shown.
    intptr_t (*runDialog)(void* module, int32_t templateId, void* owner);
    // Appends a text to a list (a sorted drop-down list).
    void (*addListEntry)(void* dialog, int32_t listId, const char* text);
    // Copies the list's selected text, at most limit - 1 characters and a zero, and returns
    // the number of characters copied: 0 when nothing is selected.
    int32_t (*readListText)(void* dialog, int32_t listId, char* buffer, int32_t limit);
    // Shows a modal message with one OK button, owned by the dialog.
    void (*showMessage)(void* dialog, const char* text, const char* caption);
    // Ends the dialog: runDialog returns `result` once the procedure has returned.
    void (*endDialog)(void* dialog, intptr_t result);
};

// This platform's services.
const DialogServices& PlatformDialogServices();

}  // namespace zor

#endif
