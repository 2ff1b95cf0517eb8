# cmake -DCAPTURE=FILE -DDISSECTOR=zorlw.lua -DEXPECTED="kind;kind;..." -P tshark_reads.cmake
# Reads a capture with Debian's tshark and the project's dissector; fails unless tshark
# reads it without error and each packet decodes to the expected kind.
find_program(TSHARK tshark)
if(NOT TSHARK)
  message(FATAL_ERROR "tshark is not installed: scripts/setup installs it (Debian package tshark)")
endif()
execute_process(
  COMMAND ${TSHARK} -X lua_script:${DISSECTOR} -r ${CAPTURE} -T fields -e zorlw.kind
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "tshark could not read ${CAPTURE} (${rc}): ${err}")
endif()
string(STRIP "${out}" out)
string(REPLACE "\n" ";" kinds "${out}")
if(NOT kinds STREQUAL EXPECTED)
  message(FATAL_ERROR "tshark decoded ${CAPTURE} as\n  ${kinds}\nexpected\n  ${EXPECTED}")
endif()
message(STATUS "tshark read ${CAPTURE}: ${kinds}")
