// The function slots of the dispatch table. Each takes the host's RequestBlock as
// ZorMain received it and returns a result code (ZorResult).
#ifndef ZOR_ENTRY_SLOTS_H
#define ZOR_ENTRY_SLOTS_H

#include <cstdint>

#include "entry/zorlwdv.h"

namespace zor {

using Slot = int32_t (*)(RequestBlock* request);

// Port lifecycle (serial/).
int32_t Init(RequestBlock* request);
int32_t WarmStart(RequestBlock* request);
int32_t Close(RequestBlock* request);
int32_t ClosePort(RequestBlock* request);
int32_t ReopenPort(RequestBlock* request);
int32_t GetInfo(RequestBlock* request);
int32_t Reconfigure(RequestBlock* request);

// Tag addressing (tags/).
int32_t Parse(RequestBlock* request);
int32_t BlockParse(RequestBlock* request);
int32_t TagFormat(RequestBlock* request);

// Transactions (protocol/).
int32_t SingleRead(RequestBlock* request);
int32_t BlockRead(RequestBlock* request);
int32_t SingleWrite(RequestBlock* request);
int32_t BlockWrite(RequestBlock* request);

}  // namespace zor

#endif
