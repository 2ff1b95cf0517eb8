// The function slots of the dispatch table. Each takes the host's RequestBlock as
// ZorMain received it and returns a HostResult, which ZorMain hands to the host as its
// ZorResult number.
#ifndef ZOR_ENTRY_SLOTS_H
#define ZOR_ENTRY_SLOTS_H

#include <cstdint>

#include "entry/zorlwdv.h"

namespace zor {

// What a slot reports to the host. The numbers are the host's (ZorResult) and must never
// change; no other layer's codes may be returned in their place.
enum class HostResult : int32_t {
    kOk = ZOR_OK,
    kRefused = ZOR_REFUSED,
    kCommFail = ZOR_COMM_FAIL,
    kNoAddress = ZOR_NO_ADDRESS,
};

// The number the host receives for a slot's result.
constexpr int32_t ToHostCode(HostResult result) {
    return static_cast<int32_t>(result);
}

using Slot = HostResult (*)(RequestBlock* request);

// Port lifecycle (serial/).
HostResult Init(RequestBlock* request);
HostResult WarmStart(RequestBlock* request);
HostResult Close(RequestBlock* request);
HostResult ClosePort(RequestBlock* request);
HostResult ReopenPort(RequestBlock* request);
HostResult GetInfo(RequestBlock* request);
HostResult Reconfigure(RequestBlock* request);

// Tag addressing (tags/).
HostResult Parse(RequestBlock* request);
HostResult BlockParse(RequestBlock* request);
HostResult TagFormat(RequestBlock* request);

// Transactions (protocol/).
HostResult SingleRead(RequestBlock* request);
HostResult BlockRead(RequestBlock* request);
HostResult SingleWrite(RequestBlock* request);
HostResult BlockWrite(RequestBlock* request);

}  // namespace zor

#endif
