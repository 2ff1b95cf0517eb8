#ifndef ZORLW_TERMINAL_H
#define ZORLW_TERMINAL_H

#include <cstdio>

namespace zorlw {

bool IsTerminal(std::FILE* f);
// Rows and columns of the terminal on standard output (24 x 80 when unknown).
int TerminalRows();
int TerminalColumns();
// Makes the terminal on standard output obey the cursor and erase sequences that redraw a
// table in place (on Windows a console must be asked to). false when it cannot.
bool EnableTerminalControls();
// Prints code-page-437 text in the terminal's encoding: box drawing stays box drawing on
// a UTF-8 terminal or a Windows console; elsewhere it falls back to ASCII.
void PrintCodePage437(const char* text);

}  // namespace zorlw

#endif
