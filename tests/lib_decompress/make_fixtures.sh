#!/usr/bin/env bash
# Makes the reference fixtures of the decompressor tests with the standard tools:
# deterministic sample files and their gzip, bzip2, xz (with its check and filter
# variants), classic LZMA, legacy LZ4 and lzop forms. Usage: make_fixtures.sh OUTDIR
set -euo pipefail
out=$1
mkdir -p "$out"
cd "$out"

python3 - <<'PY'
import random
r = random.Random(20170426)
words = ("kernel start archive block stream window dictionary literal match "
         "repeat length distance symbol table huffman range coder state box").split()
def text(n):
    parts, size = [], 0
    while size < n:
        w = r.choice(words) + (" " if r.random() < 0.9 else "\n")
        parts.append(w); size += len(w)
    return "".join(parts)[:n].encode()
open("text", "wb").write(text(600_000))
open("random", "wb").write(r.randbytes(100_000))
# Runs of every length around the bzip2 run-length thresholds, and long runs.
runs = bytearray()
for i in range(2000):
    runs += bytes([r.randrange(4)]) * (1 + i % 9) + bytes([r.randrange(256)]) * r.choice((1, 3, 4, 5, 250, 260, 1000))
open("runs", "wb").write(bytes(runs))
open("small", "wb").write(text(12_000) + r.randbytes(2_000) + bytes(runs[:6_000]))
open("empty", "wb").write(b"")
open("one", "wb").write(b"x")
# Past 8 MB: two legacy LZ4 chunks, many lzop blocks, long flushing streams.
big = bytearray()
while len(big) < 9_000_000:
    big += text(1 << 16) if r.random() < 0.7 else r.randbytes(1 << 14)
open("big", "wb").write(bytes(big[:9_000_000]))
PY

for s in text random runs small empty one; do
  gzip -9 -n -c "$s" > "$s.gz"
  bzip2 -9 -c "$s" > "$s.bz2"
  xz -6 -c "$s" > "$s.xz"
  xz --format=lzma -6 -c "$s" > "$s.lzma"
  lz4 -l -9 -q -c "$s" > "$s.lz4"
  lzop -9 -c "$s" > "$s.lzo"
done
# The large sample at the tools' default speeds.
gzip -n -c big > big.gz
bzip2 -9 -c big > big.bz2
xz -1 -c big > big.xz
xz --format=lzma -1 -c big > big.lzma
lz4 -l -q -c big > big.lz4
lzop -c big > big.lzo
# gzip with the original file name in the header.
gzip -9 -N -c text > text.named.gz
# bzip2 with 100 KB blocks: several blocks per stream.
bzip2 -1 -c text > text.b1.bz2
# xz integrity checks and branch filters.
xz --check=none -c text > text.none.xz
xz --check=crc32 -c text > text.crc32.xz
xz --check=sha256 -c text > text.sha256.xz
xz --x86 --lzma2=preset=6 -c text > text.x86.xz
xz --powerpc --lzma2=preset=6 -c text > text.powerpc.xz
xz --arm --lzma2=preset=6 -c text > text.arm.xz
xz --armthumb --lzma2=preset=6 -c text > text.armthumb.xz
xz --sparc --lzma2=preset=6 -c text > text.sparc.xz
# Classic LZMA with other literal and position settings and a small dictionary.
xz --format=lzma --lzma1=preset=6,lc=0,lp=2,pb=0 -c text > text.lc0lp2pb0.lzma
xz --format=lzma --lzma1=preset=6,lc=4,lp=0,pb=4 -c random > random.lc4pb4.lzma
xz --format=lzma --lzma1=dict=4KiB -c text > text.dict4k.lzma
# The highest preset: a 64 MiB dictionary, which the flushing decoder allocates whole.
xz --format=lzma -9 -c text > text.9.lzma
# lzop at its fastest level too (other block checksums).
lzop -1 -c text > text.1.lzo
touch stamp
