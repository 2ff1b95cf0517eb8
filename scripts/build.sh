# Sourced (not run) by the scripts that build before they run: the one way they configure
# a build folder from a preset and build it. Call from the checkout's top folder.

# A build job per processor.
zor_jobs=$(nproc 2>/dev/null || echo 2)

# zor_configure NAME PRESET DIR LOG [CMAKE-OPTION...]
# Configures DIR with PRESET's settings, whatever folder the preset itself names. The
# output goes to LOG; when the configure fails, LOG is shown and "NAME: configure FAILED"
# said, on standard error, and it returns 1.
zor_configure() {
  local name=$1 preset=$2 dir=$3 log=$4
  shift 4
  mkdir -p "$(dirname "$dir")" "$(dirname "$log")"
  if ! cmake --preset "$preset" -B "$dir" "$@" >"$log" 2>&1; then
    cat "$log" >&2
    echo "$name: configure FAILED" >&2
    return 1
  fi
}

# zor_build NAME DIR LOG [TARGET...]
# Builds the targets in DIR (all of them when none is named). LOG keeps the output, shown
# on standard error when the build fails; LOG "-" lets the output through to standard
# output as it comes. A failure says "NAME: build FAILED" on standard error and returns 1.
zor_build() {
  local name=$1 dir=$2 log=$3
  shift 3
  local targets=()
  [ $# -eq 0 ] || targets=(--target "$@")
  [ "$log" = - ] || mkdir -p "$(dirname "$log")"
  if [ "$log" = - ]; then
    cmake --build "$dir" "${targets[@]}" -j "$zor_jobs" && return 0
  elif cmake --build "$dir" "${targets[@]}" -j "$zor_jobs" >"$log" 2>&1; then
    return 0
  else
    cat "$log" >&2
  fi
  echo "$name: build FAILED" >&2
  return 1
}
