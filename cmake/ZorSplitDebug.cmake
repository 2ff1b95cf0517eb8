# Install step: moves the debug information of one installed binary into a file of its
# own in ZOR_SPLIT_DEBUG_DIR and strips the binary, which keeps a debug link to that file
# (name and checksum), so a debugger given the folder finds it.
# In: ZOR_SPLIT_OBJCOPY, ZOR_SPLIT_STRIP, ZOR_SPLIT_FILE, ZOR_SPLIT_DEBUG_DIR.
get_filename_component(_name "${ZOR_SPLIT_FILE}" NAME)
set(_debug "${ZOR_SPLIT_DEBUG_DIR}/${_name}.debug")
file(MAKE_DIRECTORY "${ZOR_SPLIT_DEBUG_DIR}")
foreach(step
    "${ZOR_SPLIT_OBJCOPY};--only-keep-debug;${ZOR_SPLIT_FILE};${_debug}"
    "${ZOR_SPLIT_STRIP};--strip-unneeded;--remove-section=.comment;${ZOR_SPLIT_FILE}"
    "${ZOR_SPLIT_OBJCOPY};--add-gnu-debuglink=${_debug};${ZOR_SPLIT_FILE}")
  execute_process(COMMAND ${step} RESULT_VARIABLE rc ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "splitting the debug information of ${ZOR_SPLIT_FILE}: ${step}: ${out}")
  endif()
endforeach()
message(STATUS "Stripped: ${ZOR_SPLIT_FILE} (debug information: ${_debug})")
