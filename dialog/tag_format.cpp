// TagFormat and the procedure of its dialog, written once over DialogServices.
#include "dialog/tag_format.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#include "entry/slots.h"
#include "host/holnet.h"
#include "tags/address.h"

namespace zor {
namespace {

// Process-wide, zero when the library is loaded. The guard is held from the start of a
// call until its dialog has closed; only its holder touches the text buffer.
std::atomic<int32_t> gGuard{0};
char gTextBuffer[52];

constexpr int32_t kReadLimit = 50;
constexpr uint16_t kOwnerVersion = 820;

intptr_t OnInitDialog(const DialogServices& s, void* dialog) {
    for (const char* text : kFeederTexts.text) {
        s.addListEntry(dialog, kFeederList, text);
    }
    for (const Operation& op : kOperations) {
        s.addListEntry(dialog, kOperationList, op.dialogText);
    }
    return 1;  // the platform sets the focus: the first tab stop, OK
}

intptr_t OnOk(const DialogServices& s, void* dialog) {
    // The operation text lands on the feeder text's zero, so the buffer starts with the
    // feeder digit and the operation code: the address. Both reads always happen.
    const int32_t feeder = s.readListText(dialog, kFeederList, gTextBuffer, kReadLimit);
    const int32_t operation = s.readListText(dialog, kOperationList, gTextBuffer + 1, kReadLimit);
    if (feeder == 0 || operation == 0) {
        s.showMessage(dialog, "missing value!", "Error");
        return 0;
    }
    s.endDialog(dialog, kIdOk);
    return 1;
}

HostResult ShowTagFormat(const DialogServices& s, DialogBlock* block) {
    void* module = s.ownModule();

    char clientName[256];
    std::snprintf(clientName, sizeof clientName, "ZorQk7Tm%02d",
                  static_cast<int>(static_cast<int32_t>(s.currentThreadId())));
    uint8_t clientId = 0x20;
    uint16_t version = 0;
    char versionText[100];
    if (HolMkClient(clientName, 1, 0, &clientId) == 0) {
        HolGetHolnetVer(clientId, &version, versionText);
        HolRmClient(clientId);
    }
    void* owner = version >= kOwnerVersion ? block->ownerWindow : nullptr;

    if (s.runDialog(module, kTagFormatTemplate, owner) != kIdOk) {
        return HostResult::kNoAddress;
    }
    // Three characters, zeros after a shorter text, and the terminating zero.
    const size_t length = strnlen(gTextBuffer, 3);
    std::memcpy(block->destination, gTextBuffer, length);
    std::memset(block->destination + length, 0, 4 - length);
    return HostResult::kOk;
}

}  // namespace

intptr_t TagFormatProc(const DialogServices& services, void* dialog, uint32_t message,
                       uintptr_t wParam, intptr_t /*lParam*/) {
    if (message == kMsgInitDialog) {
        return OnInitDialog(services, dialog);
    }
    if (message != kMsgCommand) {
        return 0;
    }
    // The notification code in the high half is ignored: keys act as clicks.
    switch (static_cast<int32_t>(wParam & 0xFFFFu)) {
        case kIdOk:
            return OnOk(services, dialog);
        case kIdCancel:
            services.endDialog(dialog, kIdCancel);
            return 1;
        default:
            return 0;
    }
}

HostResult TagFormatWith(const DialogServices& services, RequestBlock* request) {
    auto* block = static_cast<DialogBlock*>(request->params);
    if (gGuard.exchange(1) != 0) {
        return HostResult::kNoAddress;
    }
    const HostResult result = ShowTagFormat(services, block);
    // Cleared again so that the host can show the dialog more than once per process.
    gGuard.store(0);
    return result;
}

HostResult TagFormat(RequestBlock* request) {
    return TagFormatWith(PlatformDialogServices(), request);
}

}  // namespace zor
