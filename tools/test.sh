#!/usr/bin/env bash
# Builds everything under AddressSanitizer and UndefinedBehaviorSanitizer and runs every
# test. Extra arguments go to ctest (for example -R Boot).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
. tools/build-config.sh
krevo_configure build -DKREVO_SANITIZE=ON
jobs=$(nproc)
ninja -C build -j"$jobs"
if [ "$KREVO_HOST_MODE" = emulated ]; then
  echo "test: this host cannot start i386 programs: the tests run under the i386 emulator, with leak checking off (the emulator cannot stop the world for it)"
fi
cd build
ASAN_OPTIONS=abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest -j"$jobs" --output-on-failure "$@"
