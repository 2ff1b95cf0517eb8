# One version for everything that carries one: the project version declared in the
# top-level CMakeLists.txt. The driver's banner, zorlw and zorsim see it as ZOR_VERSION
# through the target zor_version; the Win32 products carry it in their version resource;
# the POSIX driver in its file name and soname; the packages in their names.

add_library(zor_version INTERFACE)
target_compile_definitions(zor_version INTERFACE ZOR_VERSION="${PROJECT_VERSION}")

# What a file's properties show on Windows, and the Debian changelog's date. The year of
# the copyright is the release's: SOURCE_DATE_EPOCH, when set, makes it reproducible.
set(ZOR_PRODUCT_NAME "ZORLWDV")
string(TIMESTAMP ZOR_RELEASE_YEAR "%Y" UTC)
set(ZOR_COPYRIGHT "Copyright (C) ${ZOR_RELEASE_YEAR} the ZORLWDV developers")

# zor_version_resource(TARGET DESCRIPTION text): gives a Win32 program or library a
# VERSIONINFO resource with the project version, its file name and the description.
# No effect in the POSIX builds.
function(zor_version_resource target)
  cmake_parse_arguments(ARG "" "DESCRIPTION" "" ${ARGN})
  if(NOT ZOR_WIN32)
    return()
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(ZOR_RC_FILETYPE VFT_DLL)
  else()
    set(ZOR_RC_FILETYPE VFT_APP)
  endif()
  get_target_property(name ${target} OUTPUT_NAME)
  if(NOT name)
    set(name ${target})
  endif()
  set(ZOR_RC_INTERNAL_NAME ${name})
  if(type STREQUAL "SHARED_LIBRARY")
    set(ZOR_RC_FILENAME ${name}.dll)
  else()
    set(ZOR_RC_FILENAME ${name}.exe)
  endif()
  set(ZOR_RC_DESCRIPTION "${ARG_DESCRIPTION}")
  foreach(part MAJOR MINOR PATCH)
    set(ZOR_RC_${part} ${PROJECT_VERSION_${part}})
    if(ZOR_RC_${part} STREQUAL "")
      set(ZOR_RC_${part} 0)
    endif()
  endforeach()
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/version/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()
