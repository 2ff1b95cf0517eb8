#include "tags/address.h"

#include "entry/zorlwdv.h"

namespace zor {

const std::array<Operation, 22> kOperations = {{
    {"01", "01 - Write feed rate setpoint", ZOR_TYPE_FLOAT, ZOR_KIND_WRITE_FLOAT},
    {"02", "02 - Write high refill level", ZOR_TYPE_FLOAT, ZOR_KIND_WRITE_FLOAT},
    {"03", "03 - Write low refill level", ZOR_TYPE_FLOAT, ZOR_KIND_WRITE_FLOAT},
    {"04", "04 - Write overfill shutdown", ZOR_TYPE_FLOAT, ZOR_KIND_WRITE_FLOAT},
    {"05", "05 - Write underlevel shutdown", ZOR_TYPE_FLOAT, ZOR_KIND_WRITE_FLOAT},
    {"06", "06 - Write learn file number", ZOR_TYPE_UNSIGNED16, ZOR_KIND_WRITE_UNSIGNED16},
    {"07", "07 - Reset total amount", ZOR_TYPE_UNSIGNED16, ZOR_KIND_COMMAND},
    // Two blanks after "Read" in 51: the controller's documentation spells it so.
    {"51", "51 - Read  present feed rate", ZOR_TYPE_FLOAT, ZOR_KIND_READ_ONLY},
    {"52", "52 - Read hopper level", ZOR_TYPE_FLOAT, ZOR_KIND_READ_ONLY},
    {"53", "53 - Read amount feed", ZOR_TYPE_FLOAT, ZOR_KIND_READ_ONLY},
    {"54", "54 - Read control output to feeder", ZOR_TYPE_FLOAT, ZOR_KIND_READ_ONLY},
    {"55", "55 - Read output status", ZOR_TYPE_UNSIGNED16, ZOR_KIND_READ_ONLY},
    {"56", "56 - Read average feed rate", ZOR_TYPE_FLOAT, ZOR_KIND_READ_ONLY},
    {"57", "57 - Read mean feed rate", ZOR_TYPE_FLOAT, ZOR_KIND_READ_ONLY},
    {"58", "58 - Read 2 STD", ZOR_TYPE_FLOAT, ZOR_KIND_READ_ONLY},
    {"59", "59 - Read SIGMA", ZOR_TYPE_FLOAT, ZOR_KIND_READ_ONLY},
    {"81", "81 - Read feed rate setpoint", ZOR_TYPE_FLOAT, ZOR_KIND_READ_ONLY},
    {"82", "82 - Read high refill level", ZOR_TYPE_FLOAT, ZOR_KIND_READ_ONLY},
    {"83", "83 - Read low refill level", ZOR_TYPE_FLOAT, ZOR_KIND_READ_ONLY},
    {"84", "84 - Read overfill shutdown level", ZOR_TYPE_FLOAT, ZOR_KIND_READ_ONLY},
    {"85", "85 - Read underlevel shutdown", ZOR_TYPE_FLOAT, ZOR_KIND_READ_ONLY},
    {"86", "86 - Read learn file number", ZOR_TYPE_UNSIGNED16, ZOR_KIND_READ_ONLY},
}};

const Operation* FindOperation(char c1, char c2) {
    for (const Operation& op : kOperations) {
        if (op.code[0] == c1 && op.code[1] == c2) {
            return &op;
        }
    }
    return nullptr;
}

bool ValidateAddress(const char* text) {
    // Look at no more than four bytes: the three characters and the terminator.
    for (int i = 0; i < 3; ++i) {
        if (text[i] == '\0') {
            return false;
        }
    }
    if (text[3] != '\0') {
        return false;
    }
    return text[0] >= '1' && text[0] < '1' + kFeederCount &&
           FindOperation(text[1], text[2]) != nullptr;
}

}  // namespace zor
