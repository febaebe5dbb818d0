# Sourced by the build scripts: configures build directory $1 (further arguments go to
# cmake) for this host. Where the host cannot start i386 programs the build is a cross
# build whose programs run under the i386 emulator (cmake/i386-emulated.cmake); a
# directory configured for the other kind of host is configured anew.
# ccache keys on paths below the checkout, so clones and work trees share the cache.
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=true

krevo_configure() {
  local dir=$1; shift
  local mode
  mode=$(tools/host-i386) || true
  if [ -f "$dir/build.ninja" ] && ! grep -qx "KREVO_HOST_MODE:STRING=$mode" "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  if [ ! -f "$dir/build.ninja" ]; then
    local extra=()
    [ "$mode" = emulated ] && extra=(-DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/i386-emulated.cmake")
    cmake -S . -B "$dir" -G Ninja -DKREVO_HOST_MODE="$mode" "${extra[@]}" "$@" >/dev/null
  fi
  KREVO_HOST_MODE=$mode
}
