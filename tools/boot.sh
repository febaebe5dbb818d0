#!/usr/bin/env bash
# Builds the simulated box and boots it on this terminal. Arguments go to krevo-box
# (see `tools/boot.sh --help`).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
[ -f build-box/build.ninja ] || cmake -S . -B build-box -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKREVO_TESTS=OFF -DKREVO_BENCH=OFF >/dev/null
ninja -C build-box krevo-box >/dev/null
exec build-box/krevo-box "$@"
