#!/usr/bin/env bash
# Builds everything under AddressSanitizer and UndefinedBehaviorSanitizer and runs every
# test. Extra arguments go to ctest (for example -R Boot).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
jobs=$(nproc)
[ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DKREVO_SANITIZE=ON >/dev/null
ninja -C build -j"$jobs"
cd build
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest -j"$jobs" --output-on-failure "$@"
