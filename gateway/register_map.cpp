/*
 * Builds the list of Modbus rows from the operations table. RegisterMap walks that table twice,
 * first for the values and writes and then for the tags' status rows, adds a status head for the
 * feeder units and one for the gateway units, and sorts the whole at the end. The helpers fill a
 * row from their arguments, so an address is decided where the row is pushed. Rows point into
 * zor::kOperations instead of copying an operation, so their pointers hold as long as that table
 * does.
 */
#include "gateway/register_map.h"

#include <algorithm>

#include "entry/zorlwdv.h"

namespace zorgateway {

// The switch has no default, so a compiler can warn when an enumerator is added without a name;
// the last return serves a value outside the enum.
const char* TableName(Table t) {
    switch (t) {
        case Table::kInputRegisters:
            return "input";
        case Table::kHoldingRegisters:
            return "holding";
        case Table::kCoils:
            return "coil";
    }
    return "input";
}

namespace {

// Measurements at (code - 51) * 2, settings at (N - 1) * 2: two registers a tag, so that
// a tag's address follows from its code alone.
constexpr int kFirstMeasurement = 51;
// The status head takes 1 + 1 + 4 * 2 = 10 registers, so the first tag's status begins at 110. A
// longer head would run into it unless this offset grows too.
constexpr int kTagStatusBase = kStatusBase + 10;
constexpr int kTagStatusRegisters = 4;

// Needs a code of two decimal digits and does not check it: "51" gives 5 * 10 + 1 = 51.
int Code(const zor::Operation& op) {
    return (op.code[0] - '0') * 10 + (op.code[1] - '0');
}

// Either type fills two registers, which the count of 2 in the tag rows relies on.
const char* ValueType(const zor::Operation& op) {
    return op.dataType == ZOR_TYPE_FLOAT ? "float32" : "uint32";
}

std::string CodeText(const zor::Operation& op) {
    return std::string(" (code ") + op.code + ")";
}

MapRow Row(Table table, int firstUnit, int lastUnit, int address, int count, std::string name,
           const char* type, std::string meaning) {
    MapRow r;
    r.table = table;
    r.firstUnit = firstUnit;
    r.lastUnit = lastUnit;
    r.address = address;
    r.count = count;
    r.name = std::move(name);
    r.type = type;
    r.meaning = std::move(meaning);
    return r;
}

// The register count follows from the type: one for uint16, two for any other. The string_view
// makes the test compare the text and not the pointers.
MapRow Status(int firstUnit, int lastUnit, int address, StatusField field, std::string name,
              const char* type, std::string meaning, const zor::Operation* about = nullptr) {
    MapRow r =
        Row(Table::kInputRegisters, firstUnit, lastUnit, address,
            std::string_view(type) == "uint16" ? 1 : 2, std::move(name), type, std::move(meaning));
    r.status = field;
    r.about = about;
    return r;
}

// The rows both kinds of unit begin their status block with; the counts are the
// feeder's or the line's.
void StatusHead(std::vector<MapRow>& rows, int firstUnit, int lastUnit, const char* whose) {
    const int s = kStatusBase;
    rows.push_back(Status(firstUnit, lastUnit, s, StatusField::kPortUp, "port_up", "uint16",
                          "1 while the port is open, 0 while it is lost"));
    rows.push_back(Status(firstUnit, lastUnit, s + 1, StatusField::kTagsNotGood, "tags_not_good",
                          "uint16",
                          firstUnit == 1 ? "the feeder's tags now stale or bad"
                                         : "tags now stale or bad, of every feeder"));
    rows.push_back(Status(firstUnit, lastUnit, s + 2, StatusField::kP95Ms, "response_p95_ms",
                          "float32", "the line's answer times, 95th percentile, ms"));
    rows.push_back(Status(firstUnit, lastUnit, s + 4, StatusField::kGood, "good_readings", "uint32",
                          std::string("good readings of ") + whose));
    rows.push_back(Status(firstUnit, lastUnit, s + 6, StatusField::kFailed, "failed_readings",
                          "uint32", std::string("failed readings of ") + whose));
    rows.push_back(Status(firstUnit, lastUnit, s + 8, StatusField::kReconnects, "reconnects",
                          "uint32", "times the port was opened again"));
}

}  // namespace

std::vector<MapRow> RegisterMap() {
    std::vector<MapRow> rows;
    int tagIndex = 0;
    for (const zor::Operation& op : zor::kOperations) {
        // The upper bound keeps reads from code 60 up, such as the settings' read-backs, out of
        // these value rows; they still get status rows below. Code 53 lands at (53 - 51) * 2 = 4.
        if (zor::IsRead(op) && Code(op) >= kFirstMeasurement && Code(op) < 60) {
            MapRow r = Row(Table::kInputRegisters, 1, 4, (Code(op) - kFirstMeasurement) * 2, 2,
                           op.name, ValueType(op), op.label + CodeText(op));
            r.op = &op;
            rows.push_back(r);
        } else if (op.tagKind == ZOR_KIND_WRITE_FLOAT || op.tagKind == ZOR_KIND_WRITE_UNSIGNED16) {
            // Code 03 lands at (3 - 1) * 2 = 4, the same number as code 53 but in another table,
            // so the two do not clash.
            MapRow r =
                Row(Table::kHoldingRegisters, 1, 4, (Code(op) - 1) * 2, 2, op.name, ValueType(op),
                    std::string(op.label) + " (writes code " + op.code + ", reads back code " +
                        op.readBack + ")");
            r.op = &op;
            r.writable = true;
            rows.push_back(r);
        } else if (op.tagKind == ZOR_KIND_COMMAND) {
            // The address is fixed at 0, so the map has room for one command per feeder; a second
            // one in the table would claim the same coil.
            MapRow r = Row(Table::kCoils, 1, 4, 0, 1, op.name, "bool",
                           std::string(op.label) + " (code " + op.code + ") when set ON");
            r.op = &op;
            r.writable = true;
            rows.push_back(r);
        }
    }

    StatusHead(rows, 1, 4, "the feeder's tags");
    for (const zor::Operation& op : zor::kOperations) {
        if (!zor::IsRead(op)) {
            continue;
        }
        // tagIndex advances on reads alone, so the third read gets 110 + 2 * 4 = 118. The address
        // follows the table's order and not the code: a read inserted earlier moves the status of
        // those after it.
        const int a = kTagStatusBase + tagIndex++ * kTagStatusRegisters;
        // A read-back carries its setting's name, so the suffix tells whose status this is.
        const std::string name = std::string(op.name) + (Code(op) >= 80 ? "_read_back" : "");
        const std::string what = op.label + CodeText(op);
        rows.push_back(Status(1, 4, a, StatusField::kTagQuality, name + "_quality", "uint16",
                              what + ": 0 good, 1 stale, 2 bad, 3 not polled", &op));
        rows.push_back(Status(1, 4, a + 1, StatusField::kTagFailure, name + "_failure", "uint16",
                              what + ": the last failure kind's number, 0 none", &op));
        rows.push_back(Status(1, 4, a + 2, StatusField::kTagAgeMs, name + "_age_ms", "uint32",
                              what + ": ms since its value was read, 4294967295 none", &op));
    }

    StatusHead(rows, kGatewayUnitLow, kGatewayUnitHigh, "every tag");
    // The same address as the first feeder tag's quality; they do not clash, because these units
    // hold no tag rows.
    rows.push_back(Status(kGatewayUnitLow, kGatewayUnitHigh, kStatusBase + 10, StatusField::kSweeps,
                          "sweeps", "uint32", "sweeps over the tags done"));

    // Both status blocks begin at 100, so without the unit step between table and address their
    // rows would be mixed.
    std::stable_sort(rows.begin(), rows.end(), [](const MapRow& a, const MapRow& b) {
        if (a.table != b.table) {
            return a.table < b.table;
        }
        if (IsGatewayUnit(a.firstUnit) != IsGatewayUnit(b.firstUnit)) {
            return IsGatewayUnit(b.firstUnit);
        }
        return a.address < b.address;
    });
    return rows;
}

}  // namespace zorgateway
