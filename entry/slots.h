// The function slots of the dispatch table. Each takes the host's RequestBlock as
// ZorMain received it and returns a HostResult, which ZorMain hands to the host as its
// ZorResult number.
#ifndef ZOR_ENTRY_SLOTS_H
#define ZOR_ENTRY_SLOTS_H

#include <array>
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

// ZorMain's dispatch table (entry/zormain.cpp): entry n is the slot of function number n,
// nullptr where no function is. entry/functions.h names the same numbers; a test holds the
// two together (a sanitized build cannot compare a function's address at compile time).
using DispatchTable = std::array<Slot, ZOR_FN_COUNT + 1>;
extern const DispatchTable ZorFunc;

// Each slot below: what it reads, what it writes in the InstanceArea (area), what it
// returns. Slots that name no area never read request->instance; those that take no
// parameter block never read request->params. Every message is one of entry/messages.h,
// logged through the host's err; the names below (kWarmStart) are its identifiers.

// Port lifecycle (serial/lifecycle.cpp). Layer failures all become kCommFail; the
// serial layer's own codes never reach the host.

// Reads the InitBlock and area->port. Copies the open flag into area->state; with flag 0
// returns kOk having done nothing else. Otherwise opens the named port (line flags 8) and
// on success stores area->port, 0 in area->state, area->settings and area->timeout (the
// block's timeout, at least 100), closes a different port recorded before, sets the
// port's read timeout from the block (100 for 0 or below), logs and returns kOk. A failed
// open or a name without terminator logs and returns kCommFail with the area otherwise
// unchanged; an open the platform refused for a full port table (POSIX) logs that first,
// at the trace level.
HostResult Init(RequestBlock* request);
// Reads area->port only. Drains the port's input when one is recorded; kCommFail with a
// message when the drain failed, otherwise kWarmStart and kOk. Writes nothing.
HostResult WarmStart(RequestBlock* request);
// ClosePort's steps; logs kCloseFailed when they give kCommFail.
HostResult Close(RequestBlock* request);
// Reads area->port. No port: kOk, nothing changes. Closed: area->port 0, area->state 1,
// kOk. Close refused: kCommFail, area unchanged. Logs nothing.
HostResult ClosePort(RequestBlock* request);
// Reads area->port and area->settings. A port still recorded is closed first (ClosePort's
// steps, whatever they give) and area->port cleared: the host calls this after the device
// went away, and the old handle would hold it in exclusive use. Then opens the port from
// area->settings: on success area->state 1 and area->port the new handle, kOk; on failure
// kCommFail with area->port 0 (and area->state 1 when a recorded port was closed). Logs
// nothing.
// Why 1 after a successful open, the value a close leaves, and not Init's 0: it is what
// the host has always read after ReopenPort, and the word means whatever the host makes
// of it, so the value stays as it is.
// Why the reopened port keeps the 1 s read timeout of the open: the timeout word in the
// area is stored for the host and never applied by the driver, here as in Reconfigure;
// the host's timeout reaches a port through Init alone.
HostResult ReopenPort(RequestBlock* request);
// Reads the ReconfigureBlock, area->port and area->settings. A name without terminator
// gives kCommFail with nothing changed. Otherwise stores a nonzero block timeout in
// area->timeout unchanged (not raised), runs ClosePort's steps on an open port (the same
// name included: it is in exclusive use), stores the name and line parameters in
// area->settings (line flags kept) and opens from them: area->port the new handle and kOk,
// or kCommFail. Opens with the 1 s default, like ReopenPort. Logs nothing.
HostResult Reconfigure(RequestBlock* request);

// The line GetInfo offers a host as its default: 2400 baud, 8 data bits, no parity, one
// stop bit. zorlw's line options and its tap default to it too.
inline constexpr LineParams kDefaultLine{2400, 8, 0, 0};

// The driver's description (entry/info.cpp). Writes every field of the InfoBlock, the
// default line kDefaultLine, reads no area, logs nothing, returns kOk.
// Why the constants 82, 34, 4 and 0x00630020: the host's interface fixes them and only
// the host knows their meaning; the driver writes them as they are.
HostResult GetInfo(RequestBlock* request);

// Tag addressing (tags/parse.cpp). Neither touches the area.

// Reads the ParseBlock's address and data type; always writes -1 and 0 into its two
// constant fields. A valid address of the right data type: writes the operation, tag
// kind and bit width, kOk. Otherwise kRefused with a message, those three untouched.
HostResult Parse(RequestBlock* request);
// Block tags are not supported: logs the address, kRefused.
HostResult BlockParse(RequestBlock* request);

// The tag format dialog (dialog/tag_format.cpp). Reads the DialogBlock, not the area.
// The chosen address goes into the block's destination with kOk; cancelled, refused while
// another dialog is open, or impossible here: kNoAddress with the destination untouched.
HostResult TagFormat(RequestBlock* request);

// Transactions (transactions/transactions.cpp). Read area->port, the line of
// area->settings (which bounds each write and reply in time) and the IoBlock; never write
// the area.

// Up to five attempts of a read request. kOk with the value in the block's ValueArea;
// kRefused when the controller answered "!" or a malformed reply (not retried);
// kCommFail when no attempt got a reply.
HostResult SingleRead(RequestBlock* request);
// Block reads are not supported: kRefused with a message.
HostResult BlockRead(RequestBlock* request);
// Refuses read-only and unknown tag kinds and floats that cannot travel (kRefused,
// nothing sent), then up to five attempts of the write or command frame. kOk when the
// controller acknowledged, kRefused when it refused or the reply was malformed, kCommFail
// when no attempt got a reply.
HostResult SingleWrite(RequestBlock* request);
// Block writes are not supported: kRefused with a message.
HostResult BlockWrite(RequestBlock* request);

}  // namespace zor

#endif
