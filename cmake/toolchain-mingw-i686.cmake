# Cross build of the 32-bit Windows products with Debian's mingw-w64.
# The -posix compiler variant is used so that std::thread works in tests and tools.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(ZOR_MINGW_PREFIX i686-w64-mingw32)
# zor_mingw_tool(VARIABLE PACKAGE NAMES...): finds a tool of the cross toolchain, or stops
# with the Debian package that provides it.
macro(zor_mingw_tool variable package)
  find_program(${variable} NAMES ${ARGN})
  if(NOT ${variable})
    message(FATAL_ERROR "${ARGV2} is missing: install the Debian package ${package} "
      "(scripts/setup does)")
  endif()
endmacro()
zor_mingw_tool(CMAKE_C_COMPILER g++-mingw-w64-i686
  ${ZOR_MINGW_PREFIX}-gcc-posix ${ZOR_MINGW_PREFIX}-gcc)
zor_mingw_tool(CMAKE_CXX_COMPILER g++-mingw-w64-i686
  ${ZOR_MINGW_PREFIX}-g++-posix ${ZOR_MINGW_PREFIX}-g++)
zor_mingw_tool(CMAKE_RC_COMPILER binutils-mingw-w64-i686 ${ZOR_MINGW_PREFIX}-windres)
zor_mingw_tool(ZOR_OBJDUMP binutils-mingw-w64-i686 ${ZOR_MINGW_PREFIX}-objdump)
zor_mingw_tool(ZOR_DLLTOOL binutils-mingw-w64-i686 ${ZOR_MINGW_PREFIX}-dlltool)

set(CMAKE_FIND_ROOT_PATH /usr/${ZOR_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Test programs run under Wine through this wrapper (own prefix inside the build tree).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run)
