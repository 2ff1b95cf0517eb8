// The gateway's Modbus register map, made from the operations table: what each unit's
// input registers, holding registers and coils hold. The server answers from it, and
// `zorlw gateway --print-map` and the guide's table show it.
#ifndef ZOR_GATEWAY_REGISTER_MAP_H
#define ZOR_GATEWAY_REGISTER_MAP_H

#include <string>
#include <vector>

#include "tags/address.h"

namespace zorgateway {

enum class Table { kInputRegisters, kHoldingRegisters, kCoils };
const char* TableName(Table t);  // "input", "holding", "coil"

struct MapRow {
    Table table = Table::kInputRegisters;
    int firstUnit = 1, lastUnit = 4;  // the units (feeders, or 0 and 255) it holds for
    int address = 0;                  // 0-based PDU address
    int count = 2;                    // registers (or coils)
    std::string name;                 // the machine name, or the status field's
    std::string type;                 // "float32", "uint32", "uint16", "bool"
    bool writable = false;
    std::string meaning;  // for people: "present feed rate (code 51)"
    // The operation it reads or writes; null for the status block.
    const zor::Operation* op = nullptr;
};

// Every row, in table and address order.
std::vector<MapRow> RegisterMap();

}  // namespace zorgateway

#endif
