// The driver's one export and its constant dispatch table.
#include <array>

#include "entry/log.h"
#include "entry/slots.h"
#include "entry/zorlwdv.h"

namespace zor {

// Entry n is function number n; entry 0 is never used. Empty entries answer 2.
constexpr DispatchTable ZorFunc = {
    nullptr,      // 0: not a function number
    Init,         // 1
    WarmStart,    // 2
    Parse,        // 3
    BlockParse,   // 4
    SingleRead,   // 5
    BlockRead,    // 6
    SingleWrite,  // 7
    nullptr,      // 8: empty
    nullptr,      // 9: empty
    BlockWrite,   // 10
    Close,        // 11
    ClosePort,    // 12
    ReopenPort,   // 13
    GetInfo,      // 14
    Reconfigure,  // 15
    TagFormat,    // 16
    nullptr,      // 17: empty
};
static_assert(ZorFunc.size() == 18, "17 function slots plus the unused entry 0");

}  // namespace zor

#if defined(_WIN32)
#define ZOR_EXPORT
#else
#define ZOR_EXPORT __attribute__((visibility("default")))
#endif

extern "C" ZOR_EXPORT int32_t ZOR_CALL ZorMain(RequestBlock* request) {
    const uint32_t function = request->function;
    // The host's traces count functions from 0, so Init shows as function 0.
    zor::Log<zor::MessageId::kEntered>(static_cast<int32_t>(function - 1u));
    if (function == 0 || function > ZOR_FN_COUNT) {
        zor::Log<zor::MessageId::kInvalidFunction>();
        return ZOR_COMM_FAIL;
    }
    const zor::Slot slot = zor::ZorFunc[function];
    if (slot == nullptr) {
        zor::Log<zor::MessageId::kEmptySlot>();
        return ZOR_COMM_FAIL;
    }
    return zor::ToHostCode(slot(request));
}
