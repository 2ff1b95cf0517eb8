# Install step: writes SHA256SUMS at the top of the installed tree ZOR_SUMS_ROOT, one line
# per file in the form `sha256sum -c` reads, paths relative to the top and sorted.
file(GLOB_RECURSE _files RELATIVE "${ZOR_SUMS_ROOT}" "${ZOR_SUMS_ROOT}/*")
list(REMOVE_ITEM _files SHA256SUMS)
list(SORT _files)
set(_sums "")
foreach(f IN LISTS _files)
  file(SHA256 "${ZOR_SUMS_ROOT}/${f}" h)
  string(APPEND _sums "${h}  ${f}\n")
endforeach()
file(WRITE "${ZOR_SUMS_ROOT}/SHA256SUMS" "${_sums}")
message(STATUS "Checksums: ${ZOR_SUMS_ROOT}/SHA256SUMS")
