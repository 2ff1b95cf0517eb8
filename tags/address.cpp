/*
 * Holds the controller's operations in one constant table and looks up codes, names and read-backs
 * by scanning it from the top. The lookups return pointers into that table, so a result needs no
 * freeing and null means no match. Judging a tag is split in two, the feeder digit and the
 * operation code, and the address check needs both to succeed. A setting's row holds its
 * read-back's code, followed forwards by a code lookup and backwards by a scan.
 */
#include "tags/address.h"

#include "entry/zorlwdv.h"

namespace zor {

// Rows stand in ascending code order, which CodeRanges relies on to join neighbours into runs. The
// last field must be null or the code of another row, or ReadBackOf finds nothing.
const std::array<Operation, 22> kOperations = {{
    {"01", "01 - Write feed rate setpoint", ZOR_TYPE_FLOAT, ZOR_KIND_WRITE_FLOAT,
     "feed_rate_setpoint", "feed rate setpoint", "setpoint", "81"},
    {"02", "02 - Write high refill level", ZOR_TYPE_FLOAT, ZOR_KIND_WRITE_FLOAT,
     "high_refill_level", "high refill level", "high refill", "82"},
    {"03", "03 - Write low refill level", ZOR_TYPE_FLOAT, ZOR_KIND_WRITE_FLOAT, "low_refill_level",
     "low refill level", "low refill", "83"},
    {"04", "04 - Write overfill shutdown", ZOR_TYPE_FLOAT, ZOR_KIND_WRITE_FLOAT,
     "overfill_shutdown_level", "overfill shutdown", "overfill level", "84"},
    {"05", "05 - Write underlevel shutdown", ZOR_TYPE_FLOAT, ZOR_KIND_WRITE_FLOAT,
     "underlevel_shutdown", "underlevel shutdown", "underlevel", "85"},
    {"06", "06 - Write learn file number", ZOR_TYPE_UNSIGNED16, ZOR_KIND_WRITE_UNSIGNED16,
     "learn_file_number", "learn file number", "learn file", "86"},
    {"07", "07 - Reset total amount", ZOR_TYPE_UNSIGNED16, ZOR_KIND_COMMAND, "reset_total",
     "reset total amount", "reset total", nullptr},
    // Two blanks after "Read" in 51: the controller's documentation spells it so.
    {"51", "51 - Read  present feed rate", ZOR_TYPE_FLOAT, ZOR_KIND_READ_ONLY, "present_feed_rate",
     "present feed rate", "feed rate", nullptr},
    {"52", "52 - Read hopper level", ZOR_TYPE_FLOAT, ZOR_KIND_READ_ONLY, "hopper_level",
     "hopper level", "hopper level", nullptr},
    {"53", "53 - Read amount feed", ZOR_TYPE_FLOAT, ZOR_KIND_READ_ONLY, "amount_fed", "amount feed",
     "amount fed", nullptr},
    {"54", "54 - Read control output to feeder", ZOR_TYPE_FLOAT, ZOR_KIND_READ_ONLY,
     "control_output", "control output to feeder", "ctrl output", nullptr},
    {"55", "55 - Read output status", ZOR_TYPE_UNSIGNED16, ZOR_KIND_READ_ONLY, "output_status",
     "output status", "output status", nullptr},
    {"56", "56 - Read average feed rate", ZOR_TYPE_FLOAT, ZOR_KIND_READ_ONLY, "average_feed_rate",
     "average feed rate", "avg feed rate", nullptr},
    {"57", "57 - Read mean feed rate", ZOR_TYPE_FLOAT, ZOR_KIND_READ_ONLY, "mean_feed_rate",
     "mean feed rate", "mean feed rate", nullptr},
    {"58", "58 - Read 2 STD", ZOR_TYPE_FLOAT, ZOR_KIND_READ_ONLY, "two_std", "2 STD", "2 STD",
     nullptr},
    {"59", "59 - Read SIGMA", ZOR_TYPE_FLOAT, ZOR_KIND_READ_ONLY, "sigma", "SIGMA", "SIGMA",
     nullptr},
    {"81", "81 - Read feed rate setpoint", ZOR_TYPE_FLOAT, ZOR_KIND_READ_ONLY, "feed_rate_setpoint",
     "feed rate setpoint", "setpoint", nullptr},
    {"82", "82 - Read high refill level", ZOR_TYPE_FLOAT, ZOR_KIND_READ_ONLY, "high_refill_level",
     "high refill level", "high refill", nullptr},
    {"83", "83 - Read low refill level", ZOR_TYPE_FLOAT, ZOR_KIND_READ_ONLY, "low_refill_level",
     "low refill level", "low refill", nullptr},
    {"84", "84 - Read overfill shutdown level", ZOR_TYPE_FLOAT, ZOR_KIND_READ_ONLY,
     "overfill_shutdown_level", "overfill shutdown level", "overfill level", nullptr},
    {"85", "85 - Read underlevel shutdown", ZOR_TYPE_FLOAT, ZOR_KIND_READ_ONLY,
     "underlevel_shutdown", "underlevel shutdown", "underlevel", nullptr},
    {"86", "86 - Read learn file number", ZOR_TYPE_UNSIGNED16, ZOR_KIND_READ_ONLY,
     "learn_file_number", "learn file number", "learn file", nullptr},
}};

const Operation* FindOperation(char c1, char c2) {
    for (const Operation& op : kOperations) {
        if (op.code[0] == c1 && op.code[1] == c2) {
            return &op;
        }
    }
    return nullptr;
}

const Operation* FindOperation(std::string_view code) {
    return code.size() == 2 ? FindOperation(code[0], code[1]) : nullptr;
}

// The first character isn't judged here: "951" still yields the entry for 51, and it is
// FeederOfTag that turns the 9 down.
const Operation* OperationOfTag(std::string_view tag) {
    return tag.size() == 3 ? FindOperation(tag[1], tag[2]) : nullptr;
}

// Only the first character counts, so "3" and "351" both give 3. The upper bound is '1' + 4 = '5',
// exclusive, so "551" gives 0.
int FeederOfTag(std::string_view tag) {
    return !tag.empty() && tag[0] >= '1' && tag[0] < '1' + kFeederCount ? tag[0] - '0' : 0;
}

const Operation* FindOperationByName(std::string_view name, bool read) {
    for (const Operation& op : kOperations) {
        // A setting and its read-back share a name, so the direction decides: "feed_rate_setpoint"
        // gives 01 when written and 81 when read.
        if (IsRead(op) == read && name == op.name) {
            return &op;
        }
    }
    return nullptr;
}

const Operation* ReadBackOf(const Operation& setting) {
    // The null test must come first, since a string_view can't be built from a null pointer.
    return setting.readBack != nullptr ? FindOperation(setting.readBack) : nullptr;
}

const Operation* SettingOf(const Operation& readBack) {
    for (const Operation& op : kOperations) {
        // The string_view makes this compare characters; two plain pointers would be compared by
        // address.
        if (op.readBack != nullptr && std::string_view(op.readBack) == readBack.code) {
            return &op;
        }
    }
    return nullptr;
}

bool ValidateAddress(const char* text) {
    // Look at no more than four bytes: the three characters and the terminator.
    for (int i = 0; i < 3; ++i) {
        // Stopping at the first terminator keeps a short text such as "15" from being read past
        // its end.
        if (text[i] == '\0') {
            return false;
        }
    }
    if (text[3] != '\0') {
        return false;
    }
    // FeederOfTag takes a string_view, whose length is found by looking for the terminator, so
    // this call has to follow the checks above.
    return FeederOfTag(text) != 0 && FindOperation(text[1], text[2]) != nullptr;
}

}  // namespace zor
