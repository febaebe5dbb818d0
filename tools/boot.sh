#!/usr/bin/env bash
# Builds the simulated box and boots it on this terminal. Arguments go to krevo-box
# (see `tools/boot.sh --help`).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh
. tools/build-config.sh
krevo_configure build-box -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKREVO_TESTS=OFF -DKREVO_BENCH=OFF
ninja -C build-box krevo-box >/dev/null
if [ "$KREVO_HOST_MODE" = emulated ]; then
  exec tools/i386-emulator build-box/krevo-box "$@"
fi
exec build-box/krevo-box "$@"
