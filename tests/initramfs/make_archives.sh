#!/bin/sh
# Makes the unpacker's reference archives with cpio and the standard compressors, into
# $1. Run as root: the trees hold device nodes and files of other owners (without root
# the build goes on with neither, says so, and the comparisons with cpio fail).
#   tree.cpio        a tree of every entry type: nested directories made before their
#                    contents, files of several sizes (one larger than a decompressor's
#                    block), three hard links to one inode, symbolic links, a FIFO,
#                    character and block nodes (one minor above 255), other owners, set-id
#                    and sticky modes, and times of their own
#   tree.cpio.*      that archive compressed with gzip, bzip2, xz, xz --format=lzma,
#                    lz4 -l and lzop
#   over.cpio.xz     a second archive that replaces files of the first
#   stream           tree.cpio, zero padding, over.cpio.xz, zero padding
#   tree.odc         tree.cpio's tree in the old portable format ("070707")
set -eu
out=$1
mkdir -p "$out"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

mk_tree() {
  d=$1
  mkdir -p "$d/etc/deep/er" "$d/bin" "$d/dev" "$d/tmp" "$d/srv"
  printf 'root:x:0:0::/:/bin/sh\n' > "$d/etc/passwd"
  : > "$d/etc/empty"
  printf 'a' > "$d/etc/one"
  printf 'abc' > "$d/etc/deep/three"
  head -c 5000 /dev/urandom > "$d/etc/deep/er/five-thousand"
  head -c 300000 /dev/urandom > "$d/bin/large"
  printf 'linked data\n' > "$d/bin/h1"
  ln "$d/bin/h1" "$d/bin/h2"
  ln "$d/bin/h1" "$d/etc/h3"
  ln -s ../etc/passwd "$d/bin/rel-link"
  ln -s /a/target/that/does/not/exist "$d/srv/dangling"
  mkfifo "$d/tmp/fifo"
  if [ "$(id -u)" = 0 ]; then
    mknod "$d/dev/null" c 1 3
    mknod "$d/dev/sdb1" b 8 17
    mknod "$d/dev/wide" c 4 300
  else
    echo "make_archives: not root: the reference archives hold no device nodes or other owners" >&2
    : > "$d/dev/null" && : > "$d/dev/sdb1" && : > "$d/dev/wide"
  fi
  chmod 0600 "$d/etc/passwd"
  chmod 04755 "$d/bin/large"
  chmod 1777 "$d/tmp"
  chmod 0700 "$d/srv"
  if [ "$(id -u)" = 0 ]; then
    chown 1000:2000 "$d/etc/deep/three" "$d/srv"
    chown -h 33:44 "$d/bin/rel-link"
  fi
  # Times: files then directories (children first), each its own.
  t=1000000000
  for f in etc/passwd etc/empty etc/one etc/deep/three etc/deep/er/five-thousand bin/large \
           bin/h1 tmp/fifo dev/null dev/sdb1 dev/wide; do
    t=$((t + 3600)); touch -d "@$t" "$d/$f"
  done
  for f in etc/deep/er etc/deep etc bin dev tmp srv .; do
    t=$((t + 86400)); touch -d "@$t" "$d/$f"
  done
}

list() { (cd "$1" && find . | sort); }

mk_tree "$tmp/tree"
(cd "$tmp/tree" && list . | cpio -o -H newc --quiet) > "$out/tree.cpio"
(cd "$tmp/tree" && list . | cpio -o -H odc --quiet) > "$out/tree.odc"
gzip -9 -n -c "$out/tree.cpio" > "$out/tree.cpio.gz"
bzip2 -9 -c "$out/tree.cpio" > "$out/tree.cpio.bz2"
xz --check=crc32 --lzma2=preset=6,dict=1MiB -c "$out/tree.cpio" > "$out/tree.cpio.xz"
xz --format=lzma --lzma1=preset=6,dict=1MiB -c "$out/tree.cpio" > "$out/tree.cpio.lzma"
lz4 -l -9 -q -c "$out/tree.cpio" > "$out/tree.cpio.lz4"
lzop -9 -c "$out/tree.cpio" > "$out/tree.cpio.lzo"

# The second archive: new contents for a file, a new mode for a directory, a new file in
# an existing directory.
o="$tmp/over"
mkdir -p "$o/etc" "$o/srv"
printf 'replaced, and longer than before\n' > "$o/etc/one"
printf 'new\n' > "$o/srv/added"
chmod 0750 "$o/srv"
touch -d @1200000000 "$o/etc/one" "$o/srv/added"
touch -d @1200003600 "$o/etc" "$o/srv" "$o"
(cd "$o" && list . | cpio -o -H newc --quiet) | xz --check=crc32 -c > "$out/over.cpio.xz"

{ cat "$out/tree.cpio"; head -c 512 /dev/zero; cat "$out/over.cpio.xz"; head -c 8 /dev/zero; } > "$out/stream"
touch "$out/stamp"
