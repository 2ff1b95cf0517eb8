// zorlw's commands.
#include "programs/zorlw/commands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driverhost/driver.h"
#include "driverhost/value.h"
#include "entry/zorlwdv.h"
#include "media/text_media.h"
#include "programs/zorlw/port_diagnosis.h"
#include "programs/zorlw/tag_checks.h"
#include "programs/zorlw/terminal.h"
#include "programs/zorlw/write_value.h"
#include "tags/address.h"
#include "tags/operation_text.h"

namespace zorlw {
namespace {

using zor::Operation;
using zor::OperationOfTag;
using zor::ValidateAddress;

// Whatever is neither ZOR_OK nor ZOR_REFUSED falls through to kExitComm, so a result that
// ResultText calls unexpected still exits with 2.
int ResultExit(int32_t result) {
    return result == ZOR_OK ? kExitOk : result == ZOR_REFUSED ? kExitRefused : kExitComm;
}

const char* ResultText(int32_t result) {
    switch (result) {
        case ZOR_OK:
            return "ok";
        case ZOR_REFUSED:
            return "refused (the controller rejected the request or its reply was malformed)";
        case ZOR_COMM_FAIL:
            return "communication failure (no answer from the controller: check cabling, "
                   "--port, --baud and the controller's address settings)";
        default:
            return "unexpected result";
    }
}

}  // namespace

int CmdInfo(Session& s) {
    InfoBlock info = s.Info();
    // A null shortName is how an unanswered GetInfo shows, so it is tested before any other field
    // of the block is used.
    if (!info.shortName) {
        Fail("the driver did not answer GetInfo");
        return kExitSetup;
    }
    // An empty driver option stands for the default path. The string DefaultDriverPath returns is
    // a temporary that lasts until printf is done, so its c_str() can be passed on.
    std::printf("driver:   %s\n", s.options().driver.empty()
                                      ? zordriverhost::DefaultDriverPath().c_str()
                                      : s.options().driver.c_str());
    std::printf("name:     %s\n", info.shortName ? info.shortName : "(none)");
    std::printf("defaults: %u baud, %u data bits, stop-bits code %u, parity code %u\n",
                info.defaults.baudRate, info.defaults.dataBits, info.defaults.stopBits,
                info.defaults.parity);
    if (info.banner) {
        PrintCodePage437(info.banner);
    }
    return kExitOk;
}

int CmdParse(Session& s, const std::string& tag, std::string type) {
    // Without --type, the type the operations table gives the tag's code; an address that
    // is none is still handed to the driver, to be refused as a host's would be.
    const Operation* known = ValidateAddress(tag.c_str()) ? OperationOfTag(tag) : nullptr;
    if (type.empty()) {
        type = known ? zor::DataTypeName(known->dataType) : "float";
    }
    // The driver is asked for one of two types only: a name that does not resolve to
    // ZOR_TYPE_UNSIGNED16 goes out as float.
    const uint32_t code =
        zor::DataTypeOfName(type) == ZOR_TYPE_UNSIGNED16 ? ZOR_TYPE_UNSIGNED16 : ZOR_TYPE_FLOAT;
    ParseBlock block;
    int32_t r = s.Parse(tag, code, &block);
    if (r != ZOR_OK) {
        const Operation* op = OperationOfTag(tag);
        // The driver gives only a result code, so the reason is worked out here. A bad address is
        // named first; with a good one, the type the table holds for the tag is set against the
        // type that was asked for.
        if (!ValidateAddress(tag.c_str())) {
            Fail(AddressProblem(tag));
        } else if (op) {
            Fail("tag " + tag + " has the type " + zor::DataTypeName(op->dataType) + ", not " +
                 type + " (pass --type " + zor::DataTypeName(op->dataType) + ")");
        }
        return kExitRefused;
    }
    std::printf("%s: kind %u (%s), operation %d, %u bits\n", tag.c_str(), block.tagKind,
                zor::TagKindName(block.tagKind), block.operation, block.bitWidth);
    return kExitOk;
}

int CmdRead(Session& s, const std::vector<std::string>& tags) {
    // The tags are checked before the port is opened, so a bad one ends the command with nothing
    // sent. The loop below relies on it too: it dereferences the operation of each tag without
    // testing for null.
    if (!CheckTags(tags) || !CheckReadable(tags)) {
        return kExitUsage;
    }
    if (const int rc = s.Open(); rc != kExitOk) {
        return rc;
    }
    int worst = kExitOk;
    for (const std::string& tag : tags) {
        const Operation* op = OperationOfTag(tag);
        ValueArea value{};
        // The type comes from the operations table, so unlike in CmdParse the user has no say in
        // it.
        int32_t r = s.Read(tag, op->dataType, &value);
        if (r == ZOR_OK) {
            std::printf("%s %s\n", tag.c_str(), ValueText(*op, value).c_str());
        } else {
            // The reason is fetched right after the failed read, before the next tag's read can
            // put another in its place.
            const std::string reason = s.LastReason();
            std::fprintf(stderr, "zorlw: read %s: %s%s\n", tag.c_str(), ResultText(r),
                         reason.empty() ? "" : ("; the driver: " + reason).c_str());
            // A failed tag does not stop the loop. The larger code counts as the worse one, which
            // works because refused is 1 and communication failure is 2: results of refused, ok
            // and comm failure leave worst at 1, 1 and then 2.
            worst = std::max(worst, ResultExit(r));
        }
    }
    return worst;
}

int CmdWrite(Session& s, const std::string& tag, const std::string& text) {
    if (!CheckTags({tag})) {
        return kExitUsage;
    }
    const Operation* op = OperationOfTag(tag);
    // Only read operations are turned away, so settings and the reset command both go on. The
    // message takes its code ranges from the operations table, where a setting is known by its
    // readBack and the reset by its command kind, so it follows changes to the table.
    if (zor::IsRead(*op)) {
        Fail("tag " + tag + " is read-only; writable codes are " +
             zor::CodeRanges([](const Operation& o) { return o.readBack != nullptr; }) + ", and " +
             zor::CodeRanges([](const Operation& o) { return o.tagKind == ZOR_KIND_COMMAND; }) +
             " resets the total (`zorlw reset FEEDER`)");
        return kExitUsage;
    }
    ValueArea value{};
    std::string problem;
    // The text is turned into a value before the port opens, so a value that cannot be written
    // exits with kExitUsage and leaves the line alone.
    if (!ParseWriteValue(*op, text, &value, &problem)) {
        Fail(problem);
        return kExitUsage;
    }
    if (const int rc = s.Open(); rc != kExitOk) {
        return rc;
    }
    int32_t r = s.Write(tag, op->tagKind, op->dataType, &value);
    if (r != ZOR_OK) {
        // A refusal before anything was sent is the driver's, not the controller's.
        if (const std::string why = s.RefusedBeforeSending(); r == ZOR_REFUSED && !why.empty()) {
            // This branch needs both a ZOR_REFUSED result and a reason from RefusedBeforeSending;
            // with either one absent, the general message below is used. The frame limit is added
            // for float writes only.
            std::fprintf(stderr, "zorlw: write %s: refused by the driver, nothing was sent: %s%s\n",
                         tag.c_str(), why.c_str(),
                         op->tagKind == ZOR_KIND_WRITE_FLOAT
                             ? (std::string(" (") + kFrameLimit + ")").c_str()
                             : "");
        } else {
            const std::string reason = s.LastReason();
            std::fprintf(stderr, "zorlw: write %s: %s%s\n", tag.c_str(), ResultText(r),
                         reason.empty() ? "" : ("; the driver: " + reason).c_str());
        }
        // Both messages share this exit, so a refusal gives 1 whether it came from the driver or
        // from the controller.
        return ResultExit(r);
    }
    // The frame carries nine characters: say what travelled when it is not what was typed.
    if (op->tagKind == ZOR_KIND_WRITE_FLOAT &&
        TravelsRounded(text, zordriverhost::AsFloat(value))) {
        // Reached only for a float whose typed text differs from what the frame can hold, so that
        // the user sees the value that was really sent.
        std::printf("%s written as %s\n", tag.c_str(),
                    TravellingText(zordriverhost::AsFloat(value)).c_str());
    } else {
        std::printf("%s written\n", tag.c_str());
    }
    return kExitOk;
}

int CmdPick(Session& s) {
    // Zeroed, with room for a three-character tag such as F07 and its terminator, since it is
    // printed as a C string.
    char address[4] = {};
    int32_t r = s.Pick(address);
    if (r != ZOR_OK) {
        // The terminal is looked at only after Pick has failed, and only to choose the message:
        // both cases exit with kExitNoAddress.
        if (!HasTerminal()) {
            Fail(
                "no terminal to show the tag format form on: run zorlw pick in a terminal "
                "(its standard streams may be redirected, the form uses /dev/tty)");
        } else {
            Fail("no address chosen");
        }
        return kExitNoAddress;
    }
    // Standard output gets the bare address and nothing else, while the failures above go to
    // standard error, so a script can capture the tag.
    std::printf("%s\n", address);
    return kExitOk;
}

}  // namespace zorlw
