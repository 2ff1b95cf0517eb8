// `zorlw gateway --print-map`: the register map as people read it (the guide's Markdown
// table, row for row) or as programs read it (JSON), both from RegisterMap().
#ifndef ZOR_GATEWAY_MAP_PRINT_H
#define ZOR_GATEWAY_MAP_PRINT_H

#include <string>

#include "gateway/register_map.h"

namespace zorgateway {

// "| input | 1-4 | 0 | 30001 | 2 | `present_feed_rate` | float32 | read | present feed
// rate (code 51) |": a row as the guide's tables show it, with its 1-based reference.
std::string MapRowText(const MapRow& row);
// The heading and every row, one a line.
std::string MapText();
// One JSON array of objects, one row of the map a line.
std::string MapJson();

}  // namespace zorgateway

#endif
