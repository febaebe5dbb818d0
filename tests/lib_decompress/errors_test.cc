// The decompressors' failures: the messages and results each format defines, and the
// edge cases of the containers.
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "harness.h"
#include <krevo/decompress/bunzip2.h>
#include <krevo/decompress/inflate.h>
#include <krevo/decompress/unlz4.h>
#include <krevo/decompress/unlzma.h>
#include <krevo/decompress/unlzo.h>
#include <krevo/decompress/unxz.h>

namespace lib_decompress {
namespace {

Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
Bytes head(const Bytes& a, size_t n) { return Bytes(a.begin(), a.begin() + static_cast<long>(std::min(n, a.size()))); }

void expect_failure(const Outcome& r, int result, const char* message, const char* what) {
  EXPECT_EQ(r.result, result) << what;
  if (message) {
    ASSERT_FALSE(r.errors.empty()) << what;
    EXPECT_EQ(r.errors.back(), message) << what;
  } else {
    EXPECT_TRUE(r.errors.empty()) << what << ": " << r.errors[0];
  }
}

Options short_flush() {
  Options o;
  o.flush_accepts = 100;
  return o;
}
Options fill_mode() {
  Options o;
  o.in = In::Fill;
  return o;
}

// Every format: a flush that takes fewer bytes than offered.
TEST(DecompressErrors, ShortFlush) {
  expect_failure(run(krevo::gunzip, fixture("text.gz"), short_flush()), -1, "write error", "gzip");
  expect_failure(run(krevo::bunzip2, fixture("text.bz2"), short_flush()), -4, "Compressed file ends unexpectedly", "bzip2");
  expect_failure(run(krevo::unlzma, fixture("text.dict4k.lzma"), short_flush()), -1, "LZMA data is corrupt", "lzma");
  expect_failure(run(krevo::unxz, fixture("text.xz"), short_flush()), -1, "XZ-compressed data is corrupt", "xz");
  expect_failure(run(krevo::unlzo, fixture("text.lzo"), short_flush()), -1, nullptr, "lzo");
  expect_failure(run(krevo::unlz4, fixture("text.lz4"), short_flush()), -1, nullptr, "lz4");
}

TEST(DecompressErrors, Gzip) {
  Bytes gz = fixture("text.gz");
  // 1F 9E selects gzip, whose header check wants 1F 8B.
  Bytes packed = gz;
  packed[1] = 0x9e;
  Outcome r = run(krevo::gunzip, packed);
  expect_failure(r, -1, "Not a gzip file", "1F 9E");
  EXPECT_EQ(r.pos, 0);
  Bytes method = gz;
  method[2] = 7;
  expect_failure(run(krevo::gunzip, method), -1, "Not a gzip file", "method");
  expect_failure(run(krevo::gunzip, head(gz, 9)), -1, "Not a gzip file", "short header");
  // A file name with no terminating zero in the input.
  Bytes named = {0x1f, 0x8b, 0x08, 0x08, 0, 0, 0, 0, 0, 3, 'a', 'b', 'c'};
  expect_failure(run(krevo::gunzip, named), -1, "header error", "name");
  expect_failure(run(krevo::gunzip, head(gz, gz.size() / 2)), -1, "read error", "truncated");
  Bytes bad = gz;
  bad[10] = 0xFF;  // reserved block type
  expect_failure(run(krevo::gunzip, bad), -1, "uncompression error", "damaged");
}

TEST(DecompressErrors, Bzip2) {
  Bytes bz = fixture("text.bz2");
  for (unsigned char digit : {'0', 'x'}) {
    Bytes b = bz;
    b[3] = digit;
    expect_failure(run(krevo::bunzip2, b), -2, nullptr, "digit");
  }
  // The block CRC follows the 4-byte stream header and the 6-byte block magic.
  Bytes crc = bz;
  crc[12] ^= 0x40;
  Outcome r = run(krevo::bunzip2, crc);
  expect_failure(r, -1, "Data integrity error when decompressing.", "block CRC");
  EXPECT_TRUE(r.out == fixture("text"));  // the block was still written
  // The bit after the block CRC marks a randomised block.
  Bytes rnd = bz;
  rnd[14] |= 0x80;
  expect_failure(run(krevo::bunzip2, rnd), -7, nullptr, "randomised");
  // Input that ends: the bits read as zero and the block fails its checks.
  Outcome cut = run(krevo::bunzip2, head(bz, bz.size() / 2));
  EXPECT_TRUE(cut.result == -2 || cut.result == -5) << cut.result;
}

// A classic LZMA header with unknown size, and raw LZMA data from a range encoder of
// the published algorithm, bit by bit with fresh probabilities (each context once).
struct RangeEncoder {
  uint64_t low = 0;
  uint32_t range = 0xFFFFFFFFu;
  uint8_t cache = 0;
  uint64_t cache_size = 1;
  Bytes out = {0x5D, 0x00, 0x00, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  void shift_low() {
    if (static_cast<uint32_t>(low) < 0xFF000000u || (low >> 32)) {
      uint8_t carry = static_cast<uint8_t>(low >> 32), temp = cache;
      do {
        out.push_back(static_cast<uint8_t>(temp + carry));
        temp = 0xFF;
      } while (--cache_size);
      cache = static_cast<uint8_t>(low >> 24);
    }
    cache_size++;
    low = (low & 0x00FFFFFFu) << 8;
  }
  void bit(int b) {
    uint32_t bound = (range >> 11) * 1024;
    if (b) {
      low += bound;
      range -= bound;
    } else {
      range = bound;
    }
    while (range < (1u << 24)) {
      range <<= 8;
      shift_low();
    }
  }
  Bytes finish() {
    for (int i = 0; i < 5; i++) shift_low();
    return out;
  }
};

TEST(DecompressErrors, Lzma) {
  Bytes lz = fixture("text.lzma");
  Bytes props = lz;
  props[0] = 225;
  expect_failure(run(krevo::unlzma, props), -1, "bad header", "properties");
  // A declared size smaller than the data: decoding stops there, inside a match or not.
  Bytes text = fixture("text");
  for (uint64_t n : {1000u, 77777u}) {
    Bytes sized = lz;
    for (int i = 0; i < 8; i++) sized[5 + i] = static_cast<unsigned char>(n >> (8 * i));
    Outcome r = run(krevo::unlzma, sized);
    EXPECT_EQ(r.result, 0);
    ASSERT_EQ(r.out.size(), n);
    EXPECT_TRUE(std::equal(r.out.begin(), r.out.end(), text.begin()));
  }
  // A dictionary smaller than the distances used.
  Bytes dict = lz;
  dict[1] = 0x00, dict[2] = 0x10, dict[3] = 0x00, dict[4] = 0x00;
  expect_failure(run(krevo::unlzma, dict), -1, "LZMA data is corrupt", "dictionary");
  // The first symbol a match at distance 4, and a one-byte repeat, with nothing
  // produced yet.
  RangeEncoder match;
  for (int b : {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1}) match.bit(b);  // match, new, length 2, slot 3
  expect_failure(run(krevo::unlzma, match.finish()), -1, "LZMA data is corrupt", "distance before start");
  RangeEncoder rep;
  for (int b : {1, 1, 0, 0}) rep.bit(b);  // match, repeat, rep0, short
  expect_failure(run(krevo::unlzma, rep.finish()), -1, "LZMA data is corrupt", "repeat before start");
  // A fill that runs dry mid-stream.
  Options dry = fill_mode();
  dry.fill_limit = static_cast<long>(lz.size() / 2);
  Outcome r = run(krevo::unlzma, lz, dry);
  EXPECT_EQ(r.result, -1);
  ASSERT_FALSE(r.errors.empty());
  EXPECT_EQ(r.errors[0], "unexpected EOF");
  expect_failure(run(krevo::unlzma, head(lz, 10)), -1, "unexpected EOF", "short header");
}

TEST(DecompressErrors, Xz) {
  Bytes xz = fixture("text.xz");
  Bytes magic = xz;
  magic[2] = 'Y';
  expect_failure(run(krevo::unxz, magic), -1, "Input is not in the XZ format (wrong magic bytes)", "magic");
  // A reserved stream flag, with the header CRC made to match.
  Bytes flags = xz;
  flags[6] = 0x01;
  uint32_t crc = static_cast<uint32_t>(crc32(0, flags.data() + 6, 2));
  for (int i = 0; i < 4; i++) flags[8 + i] = static_cast<unsigned char>(crc >> (8 * i));
  expect_failure(run(krevo::unxz, flags), -1,
                 "Input was encoded with settings that are not supported by this XZ decoder", "flags");
  Bytes bad = xz;
  bad[bad.size() / 2] ^= 0x10;
  expect_failure(run(krevo::unxz, bad), -1, "XZ-compressed data is corrupt", "damaged");
  // Cut short, in single-call mode (no fill, no flush) and streaming.
  Options whole;
  whole.out = Out::Buffer;
  whole.out_size = 600000;
  expect_failure(run(krevo::unxz, head(xz, xz.size() - 10), whole), -1, "XZ-compressed data is corrupt", "cut, single");
  expect_failure(run(krevo::unxz, head(xz, xz.size() - 10), fill_mode()), -1, "XZ-compressed data is corrupt", "cut, fill");
}

// Offsets in the lzop fixtures: the name length byte, and the first block.
size_t lzo_first_block(const Bytes& f) { return 34 + f[33] + 4; }

TEST(DecompressErrors, Lzop) {
  Bytes lzo = fixture("text.lzo");
  size_t blk = lzo_first_block(lzo);
  Bytes magic = lzo;
  magic[3] = 'X';
  expect_failure(run(krevo::unlzo, magic), -1, "invalid header", "magic");
  expect_failure(run(krevo::unlzo, head(lzo, 32)), -1, "invalid header", "short header");
  expect_failure(run(krevo::unlzo, head(lzo, blk - 2)), -1, "invalid header", "cut in the name");
  Bytes big = lzo;
  big[blk + 1] = 0x05;  // 0x05xxxx > 256 KB
  expect_failure(run(krevo::unlzo, big), -1, "dest len longer than block size", "block size");
  Bytes zero = lzo;
  for (int i = 4; i < 8; i++) zero[blk + i] = 0;
  expect_failure(run(krevo::unlzo, zero), -1, "file corrupted", "compressed length 0");
  expect_failure(run(krevo::unlzo, head(lzo, blk + 100)), -1, "file corrupted", "cut");
  expect_failure(run(krevo::unlzo, head(lzo, blk + 100), fill_mode()), -1, "file corrupted", "cut, fill");
  Bytes bad = lzo;
  for (size_t i = blk + 12 + 50; i < blk + 12 + 80; i++) bad[i] = 0xFF;
  expect_failure(run(krevo::unlzo, bad), -1, "Compressed data violation", "damaged");
  // The end marker: position = header + blocks + 4 (the whole file).
  Outcome one = run(krevo::unlzo, fixture("one.lzo"));
  EXPECT_EQ(one.result, 0);
  EXPECT_EQ(one.pos, static_cast<long>(fixture("one.lzo").size()));
}

TEST(DecompressErrors, Lz4) {
  Bytes lz4 = fixture("text.lz4");
  Bytes magic = lz4;
  magic[0] = 0x03;
  expect_failure(run(krevo::unlz4, magic), -1, "invalid header", "magic");
  expect_failure(run(krevo::unlz4, head(lz4, 3), fill_mode()), -1, "data corrupted", "short header, fill");
  expect_failure(run(krevo::unlz4, head(lz4, lz4.size() - 5)), -1, "data corrupted", "cut");
  expect_failure(run(krevo::unlz4, head(lz4, lz4.size() - 5), fill_mode()), -1, "data corrupted", "cut, fill");
  expect_failure(run(krevo::unlz4, head(lz4, 6)), -1, "data corrupted", "size word cut");
  Bytes bad = lz4;
  for (size_t i = 8; i < 40; i++) bad[i] = 0xFF;
  expect_failure(run(krevo::unlz4, bad), -1, "Decoding failed", "damaged");
  Bytes huge = {0x02, 0x21, 0x4C, 0x18, 0x91, 0x80, 0x80, 0x00};
  expect_failure(run(krevo::unlz4, huge, fill_mode()), -1, "chunk length is longer than allocated", "chunk size");
  // Two frames back to back: both decoded, the second magic skipped.
  Bytes two = cat(fixture("one.lz4"), lz4);
  Outcome r = run(krevo::unlz4, two);
  EXPECT_EQ(r.result, 0);
  EXPECT_EQ(r.out, cat(fixture("one"), fixture("text")));
  EXPECT_EQ(r.pos, static_cast<long>(two.size()));
}

// The input and output combinations that unlzo and unlz4 refuse.
std::vector<std::string> g_errors;
void record(const char* m) { g_errors.emplace_back(m); }
long some_fill(void*, unsigned long) { return 0; }
long some_flush(void*, unsigned long n) { return static_cast<long>(n); }

KERNEL_TEST(DecompressErrors, BufferCombinations) {
  unsigned char in[16] = {}, out[16];
  struct Case {
    krevo::decompress_fn fn;
    unsigned char* input;
    krevo::decompress_fill_fn fill;
    krevo::decompress_flush_fn flush;
    unsigned char* output;
    const char* message;
  } cases[] = {
      {krevo::unlzo, in, some_fill, some_flush, nullptr, "Both input pointer and fill function provided, don't know what to do"},
      {krevo::unlzo, nullptr, nullptr, some_flush, nullptr, "NULL input pointer and missing fill function"},
      {krevo::unlzo, in, nullptr, nullptr, nullptr, "NULL output pointer and no flush function provided"},
      {krevo::unlz4, in, some_fill, some_flush, nullptr, "Both input pointer and fill function provided,"},
      {krevo::unlz4, nullptr, nullptr, nullptr, out, "NULL input pointer and missing fill function"},
      {krevo::unlz4, in, nullptr, nullptr, nullptr, "NULL output pointer and no flush function provided"},
  };
  for (const Case& c : cases) {
    g_errors.clear();
    int r = c.fn(c.input, sizeof in, c.fill, c.flush, c.output, nullptr, record);
    EXPECT_EQ(r, -1) << c.message;
    ASSERT_EQ(g_errors.size(), 1u) << c.message;
    EXPECT_EQ(g_errors[0], c.message);
  }
}

}  // namespace
}  // namespace lib_decompress
