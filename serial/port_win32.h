// The Win32 platform's mapping between the device-control block and LineState, apart
// so that tests can check that members the layer does not touch survive unchanged.
#ifndef ZOR_SERIAL_PORT_WIN32_H
#define ZOR_SERIAL_PORT_WIN32_H

#include <windows.h>

#include "serial/port.h"

namespace zor::win32 {

// Copies the touched members out and keeps the whole block in state->platform.
void LineStateFromDcb(const DCB& dcb, LineState* state);
// The block kept in state.platform with the touched members put back.
DCB DcbFromLineState(const LineState& state);

}  // namespace zor::win32

#endif
