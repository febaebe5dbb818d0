#!/usr/bin/env bash
# Installs what building and testing the simulated box needs: the i386 toolchain and
# libraries (the box's ILP32 data model), the MIPS test-program toolchain (clang, lld, and
# llvm's assembler and object tools for reference words) and the
# standard compression tools used for reference fixtures. On a host that cannot start
# i386 programs it also installs Debian's user-mode emulator for i386, which then runs
# every built program (see tools/i386-emulator). A no-op when all is present.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

i386_pkgs=(zlib1g-dev liblzo2-dev liblz4-dev liblzma-dev libgtest-dev libbenchmark-dev libbz2-dev)
host_pkgs=(g++-multilib cmake ninja-build ccache clang lld llvm xz-utils bzip2 gzip lz4 lzop liblzo2-dev python3 openssl cpio)

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
need_root() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing $*; run this script as root to install them" >&2
    exit 1
  fi
}

missing=()
for p in "${host_pkgs[@]}"; do installed "$p" || missing+=("$p"); done
for p in "${i386_pkgs[@]}"; do installed "$p:i386" || missing+=("$p:i386"); done
if [ ${#missing[@]} -gt 0 ]; then
  need_root "packages ${missing[*]}"
  echo "setup: installing ${missing[*]}"
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# Can this host start i386 programs? The answer is kept in the build directories'
# configuration (tools/host-i386 prints it); here only the emulator is installed where
# the answer is no.
if ! "$here/host-i386" >/dev/null; then
  # Bookworm's own release (7.2) places the guest's shared libraries inside the address
  # sanitizer's shadow; the backports release (10.0) lays the guest out above it.
  if ! command -v qemu-i386 >/dev/null || ! qemu-i386 --version | grep -qE 'version (9|[1-9][0-9])\.'; then
    need_root "the i386 emulator (qemu-user from bookworm-backports)"
    echo "setup: this host cannot start i386 programs; installing Debian's user-mode emulator (qemu-user, bookworm-backports)"
    src=/etc/apt/sources.list.d/krevo-bookworm-backports.sources
    if ! apt-cache policy qemu-user 2>/dev/null | grep -q bookworm-backports; then
      cat >"$src" <<'SRC'
Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm-backports
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
      apt-get update -qq
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      -t bookworm-backports qemu-user >/dev/null
  fi
fi
