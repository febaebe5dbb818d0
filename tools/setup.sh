#!/usr/bin/env bash
# Installs what building and testing the simulated box needs: the i386 toolchain and
# libraries (the box's ILP32 data model), the MIPS test-program toolchain and the
# standard compression tools used for reference fixtures. A no-op when all is present.
set -euo pipefail

i386_pkgs=(zlib1g-dev liblzo2-dev liblz4-dev liblzma-dev libgtest-dev libbenchmark-dev libbz2-dev)
host_pkgs=(g++-multilib cmake ninja-build ccache clang lld xz-utils bzip2 gzip lz4 lzop liblzo2-dev python3 openssl)

missing=()
for p in "${host_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
for p in "${i386_pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p:i386" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p:i386")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup: missing packages ${missing[*]}; run this script as root to install them" >&2
  exit 1
fi
echo "setup: installing ${missing[*]}"
dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
