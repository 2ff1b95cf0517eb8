// The gateway's Modbus register map, made from the operations table: what each unit's
// input registers, holding registers and coils hold. The server answers from it, and
// `zorlw gateway --print-map` and the guide's table show it.
#ifndef ZOR_GATEWAY_REGISTER_MAP_H
#define ZOR_GATEWAY_REGISTER_MAP_H

#include <cstdint>
#include <string>
#include <vector>

#include "tags/address.h"

namespace zorgateway {

enum class Table { kInputRegisters, kHoldingRegisters, kCoils };
const char* TableName(Table t);  // "input", "holding", "coil"

// The units that address the gateway itself (its status block) rather than a feeder.
inline constexpr int kGatewayUnitLow = 0, kGatewayUnitHigh = 255;
inline bool IsGatewayUnit(int unit) {
    return unit == kGatewayUnitLow || unit == kGatewayUnitHigh;
}
// Where the status block begins, in every unit's input registers.
inline constexpr int kStatusBase = 100;

// What a row of the status block tells. The line-wide ones are the same on every unit,
// the counts are the feeder's on units 1-4 and the line's on units 0 and 255.
enum class StatusField : uint8_t {
    kNone,         // not a status row
    kPortUp,       // 1 while the port is open, 0 while it is lost
    kTagsNotGood,  // how many of the unit's tags are stale or bad now
    kP95Ms,        // the line's answer times' 95th percentile, ms
    kGood,         // good readings in all
    kFailed,       // failed readings in all
    kReconnects,   // times the port was opened again
    kSweeps,       // sweeps over the tags done
    kTagQuality,   // a tag's Quality (3: not polled)
    kTagFailure,   // a tag's last failure kind, its fixed number
    kTagAgeMs,     // ms since its value was read (0xFFFFFFFF: no value)
};
// kTagQuality's value for a tag the gateway does not poll.
inline constexpr uint16_t kNotPolled = 3;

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
    StatusField status = StatusField::kNone;
    const zor::Operation* about = nullptr;  // a tag's status row: the tag's read operation
};

// Every row, in table order, and within a table the feeders' rows before the gateway's,
// each in address order.
// Units 1-4 each hold a row with firstUnit 1 and lastUnit 4; a row with firstUnit 0 and
// lastUnit 255 is held by those two units alone.
std::vector<MapRow> RegisterMap();

}  // namespace zorgateway

#endif
