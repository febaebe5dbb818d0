#!/bin/sh
# Makes the built-in initial RAM file system: the newc archive of usr/initramfs.list with
# Debian's static mipsel busybox when it can be had, compressed with xz (CRC32 check, a
# dictionary as large as the archive, which the kernel's decoder allocates whole).
#   mkinitramfs.sh SOURCE_DIR OUT_DIR MTIME
# Writes OUT_DIR/initramfs_data.cpio.xz, replacing it only when its contents change.
set -eu
src=$1 out=$2 mtime=$3
mkdir -p "$out"
list="$out/initramfs.list"
sed "s|@SRC@|$src|g" "$src/usr/initramfs.list" > "$list.tmp"

sh "$src/tests/cpu/fetch-busybox.sh" "$out"
bb="$out/busybox"
# A static, little-endian, 32-bit MIPS executable: ELF class 1, data 1, machine 8, type 2,
# and no program interpreter.
is_static_mipsel() {
  python3 - "$1" <<'PY'
import struct, sys
b = open(sys.argv[1], "rb").read()
ok = b[:4] == b"\x7fELF" and b[4] == 1 and b[5] == 1
if ok:
    e_type, e_machine = struct.unpack_from("<HH", b, 16)
    phoff, = struct.unpack_from("<I", b, 28)
    phentsize, phnum = struct.unpack_from("<HH", b, 42)
    interp = any(struct.unpack_from("<I", b, phoff + i * phentsize)[0] == 3 for i in range(phnum))
    ok = e_type == 2 and e_machine == 8 and not interp
sys.exit(0 if ok else 1)
PY
}
if [ -f "$bb" ] && is_static_mipsel "$bb"; then
  echo "initramfs: /bin/busybox from busybox-static $(cat "$out/busybox.version" 2>/dev/null || echo '(version unknown)') for mipsel"
  {
    echo "file /bin/busybox 0755 $bb"
    for applet in sh mount umount cat sleep findfs switch_root; do
      echo "link /bin/$applet busybox"
    done
  } >> "$list.tmp"
elif [ -f "$bb" ]; then
  echo "initramfs: $bb is not a static little-endian 32-bit MIPS executable: the archive holds no busybox" >&2
else
  echo "initramfs: Debian's busybox-static for mipsel could not be had: the archive holds no busybox" >&2
fi
mv "$list.tmp" "$list"

python3 "$src/tools/mkcpio.py" --mtime "$mtime" "$list" "$out/initramfs_data.cpio"
size=$(stat -c %s "$out/initramfs_data.cpio")
dict=$(( size < 4096 ? 4096 : size ))
xz --format=xz --check=crc32 --lzma2=preset=9e,dict="$dict" -c "$out/initramfs_data.cpio" > "$out/initramfs_data.cpio.xz.tmp"
if cmp -s "$out/initramfs_data.cpio.xz.tmp" "$out/initramfs_data.cpio.xz"; then
  rm "$out/initramfs_data.cpio.xz.tmp"
else
  mv "$out/initramfs_data.cpio.xz.tmp" "$out/initramfs_data.cpio.xz"
fi
