# Fails when the driver's sources log a text that its message table (TABLE) does not
# hold at the same level: every message goes through the table, which the guide's
# catalogue and the host-side readers are held to. A message is an `err(LEVEL, "text"`
# call in a source or header of the driver's folders (SOURCE_DIRS, comma-separated);
# the driver's own calls pass the table's entries and have no literal text.
# In: SOURCE_DIRS, TABLE.
set(levels_ZOR_LOG_TRACE 8)
set(levels_ZOR_LOG_EVENT 32)

# Adjacent literals make one text: "a" "b" -> a b, with the escapes of \" and \\ undone.
function(literal_text out literals)
  string(REGEX MATCHALL "\"([^\"\\\\]|\\\\.)*\"" pieces "${literals}")
  set(text "")
  foreach(piece IN LISTS pieces)
    string(REGEX REPLACE "^\"(.*)\"$" "\\1" piece "${piece}")
    string(APPEND text "${piece}")
  endforeach()
  string(REPLACE "\\\"" "\"" text "${text}")
  string(REPLACE "\\\\" "\\" text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The file as one line, so that a call may span several; the list separator is no C++
# of ours.
function(read_flat out path)
  file(READ "${path}" text)
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" " " text "${text}")
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

read_flat(table "${TABLE}")
string(REGEX MATCHALL
  "{MessageId::k[A-Za-z0-9]+,[ ]*ZOR_LOG_[A-Z]+,[ ]*(\"([^\"\\\\]|\\\\.)*\"[ ]*)+}"
  entries "${table}")
set(known "")
foreach(entry IN LISTS entries)
  string(REGEX MATCH "ZOR_LOG_[A-Z]+" level_name "${entry}")
  literal_text(message "${entry}")
  list(APPEND known "${levels_${level_name}}|${message}")
endforeach()
list(LENGTH known count)
if(count EQUAL 0)
  message(FATAL_ERROR "no messages found in ${TABLE}: the extraction is broken")
endif()

string(REPLACE "," ";" dirs "${SOURCE_DIRS}")
set(unknown "")
set(copies "")
foreach(dir IN LISTS dirs)
  file(GLOB sources "${dir}/*.cpp" "${dir}/*.h")
  foreach(src IN LISTS sources)
    read_flat(text "${src}")
    string(REGEX MATCHALL
      "[^A-Za-z0-9_]err\\([ ]*[A-Za-z_][A-Za-z0-9_]*[ ]*,[ ]*(\"([^\"\\\\]|\\\\.)*\"[ ]*)+"
      calls "${text}")
    get_filename_component(name "${src}" NAME)
    foreach(call IN LISTS calls)
      string(REGEX MATCH "err\\([ ]*([A-Za-z_][A-Za-z0-9_]*)" _ "${call}")
      set(level "${levels_${CMAKE_MATCH_1}}")
      literal_text(message "${call}")
      list(FIND known "${level}|${message}" at)
      if(at EQUAL -1)
        string(APPEND unknown "\n  ${name}: ${CMAKE_MATCH_1}: \"${message}\"")
      else()
        string(APPEND copies "\n  ${name}: \"${message}\"")
      endif()
    endforeach()
  endforeach()
endforeach()

if(unknown)
  message(FATAL_ERROR "the driver logs texts that ${TABLE} does not hold at that level "
                      "(add each to the table and log it with Log<MessageId::...>):${unknown}")
endif()
if(copies)
  message(STATUS "texts logged past the table, in step with it:${copies}")
endif()
message(STATUS "all ${count} messages of the driver's table; no other text is logged")
