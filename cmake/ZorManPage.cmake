# Build step: a man page made by help2man from PROGRAM's --help, compressed as Debian
# wants it (gzip -9n: no name or time stamp inside). The version is the project's, so
# that making the page does not depend on the driver loading.
# SUBCOMMANDS (optional): ON for a program with commands: each command its --help lists
# gets a section of its own under COMMANDS, with that command's own --help.
# INCLUDE (optional): a help2man include file of sections of its own (files, signals).
# In: HELP2MAN, PROGRAM, NAME, SUMMARY, VERSION, OUT, SUBCOMMANDS, INCLUDE.
set(_page "${OUT}.tmp")
set(_include "${OUT}.h2m")
set(_section "")
set(_commands "")
if(SUBCOMMANDS)
  include(${CMAKE_CURRENT_LIST_DIR}/ZorCommandList.cmake)
  zor_command_list(${PROGRAM} _commands)
endif()
foreach(command IN LISTS _commands)
  execute_process(COMMAND ${PROGRAM} ${command} --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} ${command} --help failed")
  endif()
  # Plain text for roff: backslashes as \e, no line taken for a request.
  string(REPLACE "\\" "\\e" help "${help}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" help "${help}")
  string(REPLACE "${PROGRAM}" "${NAME}" help "${help}")
  string(APPEND _section ".SS \"${NAME} ${command}\"\n.nf\n${help}.fi\n")
endforeach()
set(_include_option "")
if(_section)
  file(WRITE "${_include}" "[COMMANDS]\n${_section}")
  set(_include_option "--include=${_include}")
endif()
if(INCLUDE)
  list(APPEND _include_option "--include=${INCLUDE}")
endif()
execute_process(
  COMMAND ${HELP2MAN} --no-info --no-discard-stderr --name=${SUMMARY}
          --version-string=${VERSION} ${_include_option} --output=${_page} ${PROGRAM}
  RESULT_VARIABLE rc ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "help2man ${PROGRAM}: ${out}")
endif()
# The page names the program as installed, not by its path in the build tree.
file(READ "${_page}" text)
string(REPLACE "${PROGRAM}" "${NAME}" text "${text}")
file(WRITE "${_page}" "${text}")
execute_process(COMMAND gzip -9n -c ${_page} OUTPUT_FILE ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "gzip ${_page} failed")
endif()
file(REMOVE "${_page}" "${_include}")
