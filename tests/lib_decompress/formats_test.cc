// Every start-up decompressor against the standard tools' output: the decoded bytes and
// the consumed count, in each input and output mode.
#include <gtest/gtest.h>

#include <string>

#include "harness.h"
#include <krevo/decompress/bunzip2.h>
#include <krevo/decompress/generic.h>
#include <krevo/decompress/inflate.h>
#include <krevo/decompress/unlz4.h>
#include <krevo/decompress/unlzma.h>
#include <krevo/decompress/unlzo.h>
#include <krevo/decompress/unxz.h>

namespace lib_decompress {
namespace {

struct Format {
  const char* suffix;
  krevo::decompress_fn fn;
  const char* name;
  // Whether the consumed count covers the whole input also when it came through fill
  // (gzip, bzip2 and LZMA count only the last input buffer).
  bool fill_pos_total;
};

const Format kFormats[] = {
    {".gz", krevo::gunzip, "gzip", false},   {".bz2", krevo::bunzip2, "bzip2", false},
    {".lzma", krevo::unlzma, "lzma", false}, {".xz", krevo::unxz, "xz", true},
    {".lzo", krevo::unlzo, "lzo", true},     {".lz4", krevo::unlz4, "lz4", true},
};

// On the test's one board: its bring-up costs far more than a decode.
void expect_decodes(krevo_test::KernelEnv& env, const Format& f, const std::string& sample, const std::string& file,
                    In in, Out out) {
  Bytes want = fixture(sample);
  Bytes comp = fixture(file);
  Options o;
  o.in = in;
  o.out = out;
  o.out_size = want.size() ? want.size() : 1;
  Outcome r = run(env, f.fn, comp, o);
  std::string what = file + (in == In::Fill ? " fill" : " buffer") + (out == Out::Flush ? " flush" : " out");
  ASSERT_EQ(r.result, 0) << what << (r.errors.empty() ? "" : ": " + r.errors[0]);
  EXPECT_TRUE(r.errors.empty()) << what << ": " << r.errors[0];
  if (out == Out::Buffer) r.out.resize(want.size());
  ASSERT_EQ(r.out.size(), want.size()) << what;
  EXPECT_TRUE(r.out == want) << what;
  if (in == In::Buffer || f.fill_pos_total) {
    EXPECT_EQ(r.pos, static_cast<long>(comp.size())) << what;
  }
}

KERNEL_TEST(Decompress, MethodBySignature) {
  struct Case {
    unsigned char head[2];
    krevo::decompress_fn fn;
    const char* name;
  } cases[] = {
      {{0x1f, 0x8b}, krevo::gunzip, "gzip"}, {{0x1f, 0x9e}, krevo::gunzip, "gzip"},
      {{0x42, 0x5a}, krevo::bunzip2, "bzip2"}, {{0x5d, 0x00}, krevo::unlzma, "lzma"},
      {{0xfd, 0x37}, krevo::unxz, "xz"}, {{0x89, 0x4c}, krevo::unlzo, "lzo"},
      {{0x02, 0x21}, krevo::unlz4, "lz4"}, {{0x5d, 0x01}, nullptr, nullptr},
      {{0x00, 0x00}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    const char* name = "unset";
    EXPECT_EQ(krevo::decompress_method(c.head, 2, &name), c.fn);
    EXPECT_EQ(name ? std::string(name) : "none", c.name ? std::string(c.name) : "none");
  }
  const unsigned char one[1] = {0x1f};
  const char* name = "unset";
  EXPECT_EQ(krevo::decompress_method(one, 1, &name), nullptr);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(krevo::decompress_method(one, -1, nullptr), nullptr);
  // Every fixture is recognised by its own decompressor.
  for (const Format& f : kFormats) {
    krevo_test::kvector<unsigned char> comp = krevo_test::kcopy(fixture(std::string("text") + f.suffix));
    EXPECT_EQ(krevo::decompress_method(comp.data(), static_cast<long>(comp.size()), &name), f.fn) << f.suffix;
    EXPECT_STREQ(name, f.name);
  }
}

TEST(Decompress, EverySampleInEveryMode) {
  krevo_test::KernelEnv env;
  for (const Format& f : kFormats)
    for (const char* s : {"text", "random", "runs", "empty", "one"})
      for (In in : {In::Buffer, In::Fill})
        for (Out out : {Out::Buffer, Out::Flush})
          expect_decodes(env, f, s, std::string(s) + f.suffix, in, out);
}

// Past 8 MB: two legacy LZ4 chunks, in both input modes.
TEST(Decompress, LargeLz4Stream) {
  const Format& lz4 = kFormats[5];
  krevo_test::KernelEnv env;
  expect_decodes(env, lz4, "big", "big.lz4", In::Buffer, Out::Flush);
  expect_decodes(env, lz4, "big", "big.lz4", In::Fill, Out::Flush);
}

TEST(Decompress, Variants) {
  const Format& gz = kFormats[0];
  const Format& bz = kFormats[1];
  const Format& lzma = kFormats[2];
  const Format& xz = kFormats[3];
  const Format& lzo = kFormats[4];
  krevo_test::KernelEnv env;
  for (Out out : {Out::Buffer, Out::Flush}) {
    expect_decodes(env, gz, "text", "text.named.gz", In::Buffer, out);
    expect_decodes(env, bz, "text", "text.b1.bz2", In::Buffer, out);
    expect_decodes(env, bz, "text", "text.b1.bz2", In::Fill, out);
    for (const char* v : {"none", "crc32", "sha256", "x86", "powerpc", "arm", "armthumb", "sparc"})
      expect_decodes(env, xz, "text", std::string("text.") + v + ".xz", In::Buffer, out);
    expect_decodes(env, lzma, "text", "text.lc0lp2pb0.lzma", In::Buffer, out);
    expect_decodes(env, lzma, "random", "random.lc4pb4.lzma", In::Fill, out);
    // A 4 KB dictionary: the flush ring wraps about 150 times.
    expect_decodes(env, lzma, "text", "text.dict4k.lzma", In::Buffer, out);
    expect_decodes(env, lzo, "text", "text.1.lzo", In::Buffer, out);
    expect_decodes(env, lzo, "text", "text.1.lzo", In::Fill, out);
  }
}

// `xz --format=lzma -9` asks for a 64 MiB dictionary: the flushing decoder takes its
// whole window from vmalloc, which a box with 1 GB of RAM holds.
TEST(Decompress, LzmaPresetNineOnALargeBox) {
  krevo_test::KernelEnv env(krevo_test::KernelEnv::board_with_ram(1024));
  Bytes comp = fixture("text.9.lzma");
  ASSERT_EQ(comp[1] | comp[2] << 8 | comp[3] << 16 | comp[4] << 24, 64 << 20);  // the dictionary size
  Outcome r = run(env, krevo::unlzma, comp);
  EXPECT_EQ(r.result, 0);
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_TRUE(r.out == fixture("text"));
}

}  // namespace
}  // namespace lib_decompress
