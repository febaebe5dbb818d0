#!/bin/sh
# Fetches the static busybox of Debian's mipsel port into $1 (a build directory), with
# its package version in busybox.version, for the decoder test and the initial RAM file
# system. Best effort: when the package cannot be had, the build goes on and the
# test fails, saying so.
out="$1"
stamp="$out/busybox.stamp"
if [ -f "$out/busybox" ]; then touch "$stamp"; exit 0; fi
tmp=$(mktemp -d)
cd "$tmp" || exit 0
if ! apt-get download busybox-static:mipsel >/dev/null 2>&1; then
  # apt knows the package only once the mipsel architecture is added.
  if [ "$(id -u)" = 0 ] && ! dpkg --print-foreign-architectures | grep -qx mipsel; then
    dpkg --add-architecture mipsel && apt-get update -qq >/dev/null 2>&1 &&
      apt-get download busybox-static:mipsel >/dev/null 2>&1
  fi
fi
deb=$(ls busybox-static_*_mipsel.deb 2>/dev/null | head -n 1)
if [ -n "$deb" ] && dpkg-deb -x "$deb" x 2>/dev/null && [ -f x/bin/busybox ]; then
  cp x/bin/busybox "$out/busybox"
  dpkg-deb -f "$deb" Version > "$out/busybox.version" 2>/dev/null || true
fi
cd / && rm -rf "$tmp"
touch "$stamp"
exit 0
