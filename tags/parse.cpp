// Parse (slot 3) and BlockParse (slot 4).
#include "entry/log.h"
#include "entry/slots.h"
#include "tags/address.h"

namespace zor {

HostResult Parse(RequestBlock* request) {
    auto* block = static_cast<ParseBlock*>(request->params);
    // The host reads these two constants whatever the outcome.
    block->minusOneField = -1;
    block->zeroField = 0;

    const char* address = block->address;
    if (!ValidateAddress(address)) {
        Log<MessageId::kInvalidAddress>(address);
        return HostResult::kRefused;
    }
    const char c1 = address[1];
    const char c2 = address[2];
    const Operation& op = *FindOperation(c1, c2);  // a valid address names one
    if (op.dataType == ZOR_TYPE_UNSIGNED16) {
        if (block->dataType != ZOR_TYPE_UNSIGNED16) {
            Log<MessageId::kWantsUnsigned16>(address);
            return HostResult::kRefused;
        }
        block->bitWidth = 16;
    } else {
        if (block->dataType != ZOR_TYPE_FLOAT) {
            Log<MessageId::kWantsFloat>(address);
            return HostResult::kRefused;
        }
        block->bitWidth = 32;
    }
    // Both characters are digits here, so this is what "%d" would read.
    block->operation = (c1 - '0') * 10 + (c2 - '0');
    block->tagKind = op.tagKind;
    Log<MessageId::kParsed>(address);
    return HostResult::kOk;
}

HostResult BlockParse(RequestBlock* request) {
    const auto* block = static_cast<const ParseBlock*>(request->params);
    Log<MessageId::kNoBlockParse>(block->address);
    return HostResult::kRefused;
}

}  // namespace zor
