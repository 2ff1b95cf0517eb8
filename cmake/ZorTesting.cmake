# zor_add_gtest(NAME SOURCES ... [LIBS ...] [LABELS ...] [SERIAL])
# One GoogleTest program; natively each test case becomes a CTest test, in the Win32
# build the whole program is one CTest test run under Wine (one Wine start per program).
# SERIAL runs its tests with no other test beside them: for tests that hold measured
# times to the line's own figures, which other tests' load would blur.
function(zor_add_gtest name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} zor_gtest_main)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  if(ZOR_WIN32)
    add_test(NAME ${name} COMMAND ${name})
    set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}")
  else()
    set(serial "")
    if(ARG_SERIAL)
      set(serial RUN_SERIAL TRUE)
    endif()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}" ${serial})
  endif()
endfunction()

# zor_add_com_pair_test(NAME COMMAND PROGRAM [ARGS...] [LABELS ...] [FIXTURE name] [PAIRS 2])
# A Win32 test program run under Wine with a COM pair of its own: scripts/with-com-pair
# wires two COM ports of the build's Wine prefix to each other and names them in
# ZOR_TEST_COM_A and ZOR_TEST_COM_B. With PAIRS 2 a second pair is wired too and named in
# ZOR_TEST_COM_C and ZOR_TEST_COM_D. The numbers are handed out here, two per pair and
# never twice in one build, because CTest runs these tests side by side and two tests on
# the same numbers would tear down each other's links. The Wine prefix must exist before
# the links go in: the test waits for the fixture that makes it (zor_wineprefix unless
# FIXTURE names another).
function(zor_add_com_pair_test name)
  cmake_parse_arguments(ARG "" "FIXTURE;PAIRS" "COMMAND;LABELS" ${ARGN})
  get_property(next GLOBAL PROPERTY ZOR_NEXT_COM_PORT)
  if(NOT next)
    set(next 21)
  endif()
  math(EXPR com_a "${next}")
  math(EXPR com_b "${next} + 1")
  math(EXPR following "${next} + 2")
  set(outer "")
  if(ARG_PAIRS EQUAL 2)
    # The outer pair's names move to C and D before the inner pair takes A and B.
    math(EXPR com_c "${next} + 2")
    math(EXPR com_d "${next} + 3")
    math(EXPR following "${next} + 4")
    set(outer ${PROJECT_SOURCE_DIR}/scripts/with-com-pair ${CMAKE_BINARY_DIR}/wineprefix
              ${com_c} ${com_d} -- sh -c
              "ZOR_TEST_COM_C=$ZOR_TEST_COM_A ZOR_TEST_COM_D=$ZOR_TEST_COM_B exec \"$@\"" sh)
  endif()
  set_property(GLOBAL PROPERTY ZOR_NEXT_COM_PORT ${following})
  if(NOT ARG_FIXTURE)
    set(ARG_FIXTURE zor_wineprefix)
  endif()
  list(GET ARG_COMMAND 0 program)
  list(REMOVE_AT ARG_COMMAND 0)
  add_test(NAME ${name}
    COMMAND ${outer} ${PROJECT_SOURCE_DIR}/scripts/with-com-pair ${CMAKE_BINARY_DIR}/wineprefix
            ${com_a} ${com_b} -- ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${program}>
            ${ARG_COMMAND})
  set_tests_properties(${name} PROPERTIES
    FIXTURES_REQUIRED ${ARG_FIXTURE} TIMEOUT 300 LABELS "com;${ARG_LABELS}")
endfunction()

# zor_add_line_test(NAME SOURCES ... [LIBS ...] [LABELS ...] [TIMEOUT s] [PAIRS 2] [SERIAL])
# A GoogleTest program whose cases need a real line. Natively it is zor_add_gtest's, its
# lines pseudo-terminals; in the Win32 build it runs under Wine as NAME_com on a COM pair
# of its own (two with PAIRS 2: zor_add_com_pair_test), with that test's time limit.
function(zor_add_line_test name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT;PAIRS" "SOURCES;LIBS;LABELS" ${ARGN})
  if(ZOR_WIN32)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_LIBS} zor_gtest_main)
    set(pairs "")
    if(ARG_PAIRS)
      set(pairs PAIRS ${ARG_PAIRS})
    endif()
    zor_add_com_pair_test(${name}_com COMMAND ${name} ${pairs} LABELS ${ARG_LABELS})
    if(ARG_SERIAL)
      set_tests_properties(${name}_com PROPERTIES RUN_SERIAL TRUE)
    endif()
  else()
    set(timeout "")
    if(ARG_TIMEOUT)
      set(timeout TIMEOUT ${ARG_TIMEOUT})
    endif()
    set(serial "")
    if(ARG_SERIAL)
      set(serial SERIAL)
    endif()
    zor_add_gtest(${name} SOURCES ${ARG_SOURCES} LIBS ${ARG_LIBS} ${timeout}
      LABELS ${ARG_LABELS} ${serial})
  endif()
endfunction()
