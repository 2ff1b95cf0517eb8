// What the dialog must offer, written out here rather than taken from the driver's own
// table, so that a change there shows up as a failure.
#ifndef ZOR_TESTS_DIALOG_EXPECTED_TEXTS_H
#define ZOR_TESTS_DIALOG_EXPECTED_TEXTS_H

#include <string>
#include <vector>

namespace zortest {

inline const std::vector<std::string> kOperationTexts = {
    "01 - Write feed rate setpoint",
    "02 - Write high refill level",
    "03 - Write low refill level",
    "04 - Write overfill shutdown",
    "05 - Write underlevel shutdown",
    "06 - Write learn file number",
    "07 - Reset total amount",
    "51 - Read  present feed rate",
    "52 - Read hopper level",
    "53 - Read amount feed",
    "54 - Read control output to feeder",
    "55 - Read output status",
    "56 - Read average feed rate",
    "57 - Read mean feed rate",
    "58 - Read 2 STD",
    "59 - Read SIGMA",
    "81 - Read feed rate setpoint",
    "82 - Read high refill level",
    "83 - Read low refill level",
    "84 - Read overfill shutdown level",
    "85 - Read underlevel shutdown",
    "86 - Read learn file number",
};
// Positions in that list of the operations the tests pick.
constexpr int kOp01 = 0, kOp55 = 11, kOp86 = 21;

}  // namespace zortest

#endif
