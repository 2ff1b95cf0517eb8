#ifndef ZORLW_TERMINAL_H
#define ZORLW_TERMINAL_H

#include <cstdio>

namespace zorlw {

bool IsTerminal(std::FILE* f);
// Rows of the terminal on standard output (24 when unknown).
int TerminalRows();
// Prints code-page-437 text in the terminal's encoding: box drawing stays box drawing on
// a UTF-8 terminal or a Windows console; elsewhere it falls back to ASCII.
void PrintCodePage437(const char* text);

}  // namespace zorlw

#endif
