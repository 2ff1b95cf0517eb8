/*
 * Prints the gateway's register map in two forms, a Markdown table and a JSON array. Both walk the
 * rows of RegisterMap() in the same order and number them through Reference, so the two forms
 * agree on addresses.
 */
#include "gateway/map_print.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace zorgateway {
namespace {

// The 1-based reference of a PDU address as Modbus tools number them: 30001 for input
// register 0, 40001 for holding register 0, 00001 for coil 0.
std::string Reference(const MapRow& r) {
    // Holding register 5 becomes 40006; a table that is neither input nor holding registers counts
    // from 1, padded to five digits.
    const int base = r.table == Table::kInputRegisters     ? 30001
                     : r.table == Table::kHoldingRegisters ? 40001
                                                           : 1;
    char text[16];
    std::snprintf(text, sizeof text, "%05d", base + r.address);
    return text;
}

std::string Units(const MapRow& r) {
    // The gateway's own rows answer at two separate unit numbers, hence the comma; other rows
    // cover a range from first to last.
    return IsGatewayUnit(r.firstUnit)
               ? std::to_string(kGatewayUnitLow) + ", " + std::to_string(kGatewayUnitHigh)
               : std::to_string(r.firstUnit) + "-" + std::to_string(r.lastUnit);
}

}  // namespace

std::string MapRowText(const MapRow& r) {
    // The order of the cells must match the header line in MapText.
    return "| " + std::string(TableName(r.table)) + " | " + Units(r) + " | " +
           std::to_string(r.address) + " | " + Reference(r) + " | " + std::to_string(r.count) +
           " | `" + r.name + "` | " + r.type + " | " + (r.writable ? "write" : "read") + " | " +
           r.meaning + " |";
}

std::string MapText() {
    std::string s =
        "| table | units | address | reference | registers | name | type | access | meaning |\n"
        "|---|---|---|---|---|---|---|---|---|\n";
    for (const MapRow& r : RegisterMap()) {
        s += MapRowText(r) + "\n";
    }
    return s;
}

std::string MapJson() {
    std::string s = "[\n";
    for (const MapRow& r : RegisterMap()) {
        // The ordered variant keeps keys as inserted; the plain json type would sort them by name.
        nlohmann::ordered_json j;
        j["table"] = TableName(r.table);
        // Two numbers either way: separate units for a gateway row, the ends of a range for
        // others.
        j["units"] = IsGatewayUnit(r.firstUnit)
                         ? nlohmann::ordered_json::array({kGatewayUnitLow, kGatewayUnitHigh})
                         : nlohmann::ordered_json::array({r.firstUnit, r.lastUnit});
        j["address"] = r.address;
        j["reference"] = Reference(r);
        j["registers"] = r.count;
        j["name"] = r.name;
        j["type"] = r.type;
        j["writable"] = r.writable;
        j["meaning"] = r.meaning;
        // A row with no operation behind it gets a JSON null, so the key is present in every
        // object.
        j["code"] = r.op != nullptr ? nlohmann::ordered_json(r.op->code) : nullptr;
        // The opening "[\n" is 2 characters, so a longer text already holds a row and needs a
        // comma first.
        s += (s.size() > 2 ? ",\n" : "") + j.dump();
    }
    return s + "\n]\n";
}

}  // namespace zorgateway
