// The tag format dialog (slot 16): the user picks a feeder and an operation and the
// driver hands the three-character address back to the host.
#ifndef ZOR_DIALOG_TAG_FORMAT_H
#define ZOR_DIALOG_TAG_FORMAT_H

#include <cstdint>

#include "dialog/dialog_services.h"
#include "entry/slots.h"
#include "entry/zorlwdv.h"

namespace zor {

// The dialog's procedure: handles kMsgInitDialog and kMsgCommand, returns 0 for the rest.
intptr_t TagFormatProc(const DialogServices& services, void* dialog, uint32_t message,
                       uintptr_t wParam, intptr_t lParam);

// TagFormat over the given services; TagFormat itself uses PlatformDialogServices().
HostResult TagFormatWith(const DialogServices& services, RequestBlock* request);

}  // namespace zor

#endif
