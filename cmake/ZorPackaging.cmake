# Versions on the products, install rules of both builds, and their packages (CPack):
#   Win32: a zip with ZORLWDV.dll at the top, the tools and the host library stand-in in
#          tools/ (never a HOLNET.dll beside the driver: copying the folder into a host's
#          would replace the host's own), the integrator's guide, a README.txt naming every
#          file, the Wireshark dissector in wireshark/ and SHA256SUMS.
#   POSIX: a .deb and a .tar.gz with the driver under its soname, the public header, a
#          pkg-config file, a CMake package config, zorlw, zorsim and their man pages, and
#          the Wireshark dissector in Wireshark's Lua plugins folder.
# Installed binaries are stripped; their debug information goes to ZOR_DEBUG_DIR, one
# file per binary that its debug link names. scripts/package makes them all into dist/.
include(GNUInstallDirs)

# ---- one version ----------------------------------------------------------------------
target_link_libraries(zorsim PRIVATE zor_version)
target_link_libraries(zorlw PRIVATE zor_version)
target_sources(zorlw PRIVATE ${PROJECT_SOURCE_DIR}/programs/zorlw/version.cpp)
zor_version_resource(zorlwdv DESCRIPTION "T.R.K loss-in-weight feeder controller driver")
zor_version_resource(zorlw DESCRIPTION "zorlw: host command line for the ZORLWDV driver")
zor_version_resource(zorsim_program DESCRIPTION "zorsim: simulated feeder controller")
if(ZOR_WIN32)
  # The file's properties say what it is: it bears the host library's name, and must not
  # be taken for the host's own.
  zor_version_resource(holnet_dll DESCRIPTION
    "Stand-in for the host library HOLNET.dll, for the ZORLWDV tools and tests only: not the host's own")
endif()
if(NOT ZOR_WIN32)
  # The soname changes only when the host interface does: ZorMain and its records.
  set_target_properties(zorlwdv PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
endif()

# ---- install rules --------------------------------------------------------------------
set(ZOR_DEBUG_DIR ${CMAKE_BINARY_DIR}/debug-symbols
    CACHE PATH "where installing puts the debug information of the stripped binaries")

# zor_install_split(DESTINATION-RELATIVE-PATH...): strips each installed binary and keeps
# its debug information apart, linked from the binary by name.
function(zor_install_split)
  foreach(file IN LISTS ARGN)
    install(CODE "
      set(ZOR_SPLIT_OBJCOPY \"${CMAKE_OBJCOPY}\")
      set(ZOR_SPLIT_STRIP \"${CMAKE_STRIP}\")
      set(ZOR_SPLIT_FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${file}\")
      set(ZOR_SPLIT_DEBUG_DIR \"${ZOR_DEBUG_DIR}\")
      include(\"${PROJECT_SOURCE_DIR}/cmake/ZorSplitDebug.cmake\")")
  endforeach()
endfunction()

set(_zor_docs ${PROJECT_SOURCE_DIR}/docs/integration.md ${PROJECT_SOURCE_DIR}/CHANGELOG.md)
# The Wireshark dissector of zorlw tap's captures, and its README (the capture format).
set(_zor_dissector ${PROJECT_SOURCE_DIR}/contrib/wireshark/zorlw.lua)
set(_zor_dissector_readme ${PROJECT_SOURCE_DIR}/contrib/wireshark/README.md)

if(ZOR_WIN32)
  install(FILES $<TARGET_FILE:zorlwdv> DESTINATION .)
  install(PROGRAMS $<TARGET_FILE:zorlw> $<TARGET_FILE:zorsim_program> DESTINATION tools)
  install(FILES $<TARGET_FILE:holnet_dll> DESTINATION tools)
  install(FILES ${_zor_docs} DESTINATION .)
  # What each file of the zip is, and the first commands to try.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/README-win32.txt DESTINATION . RENAME README.txt)
  install(FILES ${_zor_dissector} ${_zor_dissector_readme} DESTINATION wireshark)
  zor_install_split(ZORLWDV.dll tools/zorlw.exe tools/zorsim.exe tools/HOLNET.dll)
  # Last: the checksums of everything above.
  install(CODE "
    set(ZOR_SUMS_ROOT \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/ZorChecksums.cmake\")")
else()
  set(_zor_private ${CMAKE_INSTALL_LIBDIR}/zorlwdv)
  install(TARGETS zorlwdv LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/entry/zorlwdv.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  # The host library stand-in in a folder of its own: a host brings its own libholnet.so,
  # and only zorlw and hosts under test load this one.
  install(TARGETS holnet LIBRARY DESTINATION ${_zor_private})
  install(TARGETS zorlw zorsim_program RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # Wireshark's global Lua plugins folder (tshark -G folders) under a /usr prefix, so that
  # Wireshark and tshark decode a capture with no -X option; its README with the docs.
  install(FILES ${_zor_dissector} DESTINATION ${CMAKE_INSTALL_LIBDIR}/wireshark/plugins)
  install(FILES ${_zor_dissector_readme} DESTINATION ${CMAKE_INSTALL_DOCDIR}/wireshark)
  # zorlw finds the installed driver and stand-in by these paths from its own folder.
  file(RELATIVE_PATH _zor_bin_to_lib /${CMAKE_INSTALL_BINDIR} /${CMAKE_INSTALL_LIBDIR})
  target_compile_definitions(zordriverhost PRIVATE
    ZOR_INSTALLED_DRIVER="${_zor_bin_to_lib}/libzorlwdv.so.${PROJECT_VERSION_MAJOR}"
    ZOR_INSTALLED_HOST_LIBRARY="${_zor_bin_to_lib}/zorlwdv/libholnet.so")

  # pkg-config and CMake package files; both find the tree from where they lie, so an
  # installed tree may be moved as a whole.
  file(RELATIVE_PATH ZOR_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
  string(REGEX REPLACE "/$" "" ZOR_PC_TO_PREFIX "${ZOR_PC_TO_PREFIX}")
  configure_file(${PROJECT_SOURCE_DIR}/packaging/zorlwdv.pc.in
    ${CMAKE_BINARY_DIR}/packaging/zorlwdv.pc @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/zorlwdv.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
  include(CMakePackageConfigHelpers)
  set(ZOR_SONAME libzorlwdv.so.${PROJECT_VERSION_MAJOR})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/packaging/zorlwdv-config.cmake.in
    ${CMAKE_BINARY_DIR}/packaging/zorlwdv-config.cmake
    INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zorlwdv
    PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
  write_basic_package_version_file(${CMAKE_BINARY_DIR}/packaging/zorlwdv-config-version.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/zorlwdv-config.cmake
    ${CMAKE_BINARY_DIR}/packaging/zorlwdv-config-version.cmake
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zorlwdv)

  # Man pages from the programs' own --help (not in the sanitizer builds, which are not
  # installed and whose programs may report at exit).
  find_program(ZOR_HELP2MAN help2man)
  if(ZOR_HELP2MAN AND NOT ZOR_SANITIZE)
    set(_zor_pages "")
    foreach(entry
        "zorlw|zorlw|talk to a feeder controller through the ZORLWDV driver|ON"
        "zorsim_program|zorsim|simulated T.R.K loss-in-weight feeder controller|OFF")
      string(REPLACE "|" ";" entry "${entry}")
      list(GET entry 0 target)
      list(GET entry 1 name)
      list(GET entry 2 summary)
      list(GET entry 3 commands)
      set(page ${CMAKE_BINARY_DIR}/man/${name}.1.gz)
      add_custom_command(OUTPUT ${page}
        COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${ZOR_HELP2MAN} -DPROGRAM=$<TARGET_FILE:${target}>
                -DNAME=${name} -DSUMMARY=${summary} -DVERSION=${PROJECT_VERSION} -DOUT=${page}
                -DSUBCOMMANDS=${commands}
                -P ${PROJECT_SOURCE_DIR}/cmake/ZorManPage.cmake
        DEPENDS ${target} ${PROJECT_SOURCE_DIR}/cmake/ZorManPage.cmake
                ${PROJECT_SOURCE_DIR}/cmake/ZorCommandList.cmake VERBATIM)
      list(APPEND _zor_pages ${page})
    endforeach()
    # The gateway's own page, zorlw-gateway(1), which its unit names: `zorlw gateway
    # --help` and the sections help cannot hold (the file, the signals, the service).
    set(_zor_gateway_help ${CMAKE_BINARY_DIR}/man/zorlw-gateway)
    file(GENERATE OUTPUT ${_zor_gateway_help}
      CONTENT "#!/bin/sh\nexec \"$<TARGET_FILE:zorlw>\" gateway \"$@\"\n"
      FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                       WORLD_READ WORLD_EXECUTE)
    set(page ${CMAKE_BINARY_DIR}/man/zorlw-gateway.1.gz)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${ZOR_HELP2MAN} -DPROGRAM=${_zor_gateway_help}
              -DNAME=zorlw-gateway "-DSUMMARY=serve a feeder controller's line over Modbus TCP and MQTT"
              -DVERSION=${PROJECT_VERSION} -DOUT=${page}
              -DINCLUDE=${PROJECT_SOURCE_DIR}/packaging/zorlw-gateway.h2m
              -P ${PROJECT_SOURCE_DIR}/cmake/ZorManPage.cmake
      DEPENDS zorlw ${PROJECT_SOURCE_DIR}/cmake/ZorManPage.cmake
              ${PROJECT_SOURCE_DIR}/packaging/zorlw-gateway.h2m VERBATIM)
    list(APPEND _zor_pages ${page})
    add_custom_target(zor_man_pages ALL DEPENDS ${_zor_pages})
    install(FILES ${_zor_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()

  # The gateway as a service: its systemd unit, and its configuration, the example of
  # every key (a conffile: an edited one survives an upgrade). Neither is enabled or
  # started by the package: the .deb has no maintainer scripts that would.
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/zorlw-gateway.service
    DESTINATION lib/systemd/system)
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/gateway.toml
    DESTINATION ${CMAKE_INSTALL_FULL_SYSCONFDIR}/zorlwdv)

  # What Debian asks of every package's documentation folder.
  string(TIMESTAMP ZOR_RELEASE_DATE_RFC2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/debian/changelog.in
    ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/packaging/changelog.gz
    COMMAND sh -c "gzip -9n < changelog > changelog.gz"
    WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/packaging
    DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog VERBATIM)
  add_custom_target(zor_debian_changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/packaging/changelog.gz)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz
    ${PROJECT_SOURCE_DIR}/packaging/debian/copyright ${_zor_docs} ${PROJECT_SOURCE_DIR}/README.md
    DESTINATION ${CMAKE_INSTALL_DOCDIR})

  zor_install_split(
    ${CMAKE_INSTALL_LIBDIR}/libzorlwdv.so.${PROJECT_VERSION} ${_zor_private}/libholnet.so
    ${CMAKE_INSTALL_BINDIR}/zorlw ${CMAKE_INSTALL_BINDIR}/zorsim)
endif()

# ---- packages -------------------------------------------------------------------------
set(CPACK_PACKAGE_NAME zorlwdv)
set(CPACK_PACKAGE_VENDOR "the ZORLWDV developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
  "driver for T.R.K loss-in-weight feeder controllers on RS-232")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES OFF)  # done by the install rules, which keep the debug information
if(ZOR_WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME zorlwdv-${PROJECT_VERSION}-win32)
  # The files at the top of the zip, as they go into a host's folder.
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
else()
  set(CPACK_GENERATOR DEB TGZ)
  string(TOLOWER "${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}" _zor_platform)
  set(CPACK_PACKAGE_FILE_NAME zorlwdv-${PROJECT_VERSION}-${_zor_platform})
  set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_MAINTAINER "ZORLWDV developers <zorlwdv@example.org>")
  set(CPACK_DEBIAN_PACKAGE_SECTION comm)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The synopsis is the summary above; this is the extended description under it.
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"A SCADA/HMI host loads libzorlwdv.so and drives it through its one export,
ZorMain, to read and write the tags of up to four gravimetric feeders over a
serial line. The package also holds zorlw, a host command line that loads the
driver as a host does, with its gateway, which serves the line over Modbus
TCP and runs as the systemd service zorlw-gateway (installed, not enabled),
zorsim, a simulated controller on a pseudo-terminal, the host library
stand-in they use, the public header, pkg-config and CMake package files,
and the integrator's guide.")
  # The driver's folder is the loader's: its cache is renewed after install and removal.
  # The gateway's configuration under /etc is a conffile.
  set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${PROJECT_SOURCE_DIR}/packaging/debian/triggers
    ${PROJECT_SOURCE_DIR}/packaging/debian/conffiles)
  # /etc lies outside the prefix: staged under DESTDIR, it lands in the packages and never
  # in the building machine's own /etc.
  set(CPACK_SET_DESTDIR ON)
  # The dissector in Wireshark's plugins folder is of use with Wireshark or tshark only.
  set(CPACK_DEBIAN_PACKAGE_SUGGESTS "wireshark | tshark")
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${CMAKE_BINARY_DIR}/bin)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
endif()
include(CPack)
