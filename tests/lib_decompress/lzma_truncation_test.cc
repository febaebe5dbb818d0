// Classic LZMA streams cut short: with the uncompressed size known, the stream is whole
// once that many bytes are out, so only the range coder's last normalisation byte may be
// missing; a cut before that is a failure that says so.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include <krevo/decompress/unlzma.h>

namespace lib_decompress {
namespace {

// The same text the fixture rules feed to xz: the numbers 1 to n, one a line.
Bytes counting_text(int n) {
  std::string s;
  for (int i = 1; i <= n; i++) s += std::to_string(i) + "\n";
  return Bytes(s.begin(), s.end());
}

std::vector<int> cut_lengths() {
  std::istringstream in(KREVO_CUT_LENGTHS);
  std::vector<int> v;
  for (int n; in >> n;) v.push_back(n);
  return v;
}

Bytes with_size(Bytes lz, uint64_t size) {
  for (int i = 0; i < 8; i++) lz[5 + i] = static_cast<unsigned char>(size >> (8 * i));
  return lz;
}

Bytes head(const Bytes& a, size_t n) { return Bytes(a.begin(), a.begin() + static_cast<long>(n)); }

// The shortest input that still decodes is the consumed length or one byte less (the
// coder's last byte): every cut from there up decodes in full, silently, and counts
// what it consumed; every shorter cut fails, first of all with the message. Returns that length's
// distance from the consumed length (0 or 1), or -1 after a failed expectation.
int expect_cut_rule(krevo_test::KernelEnv& env, const Bytes& lz, const Bytes& text, In in,
                    const std::string& what) {
  Options o;
  o.in = in;
  Outcome full = run(env, krevo::unlzma, lz, o);
  EXPECT_EQ(full.result, 0) << what;
  EXPECT_TRUE(full.errors.empty()) << what;
  EXPECT_TRUE(full.out == text) << what;
  long consumed = full.pos;
  if (full.result != 0 || consumed < 18 || consumed > static_cast<long>(lz.size())) {
    ADD_FAILURE() << what << ": consumed " << consumed;
    return -1;
  }
  int spare = -1;
  for (long len = consumed; len >= consumed - 4 && len >= 13; len--) {
    std::string at = what + " cut to " + std::to_string(len) + " of " + std::to_string(consumed);
    Outcome r = run(env, krevo::unlzma, head(lz, static_cast<size_t>(len)), o);
    if (r.result == 0 && spare < 0) {
      EXPECT_TRUE(r.errors.empty()) << at << ": " << r.errors[0];
      EXPECT_TRUE(r.out == text) << at;
      EXPECT_EQ(r.pos, len) << at;
      continue;
    }
    if (spare < 0) spare = static_cast<int>(consumed - len - 1);
    EXPECT_LT(r.result, 0) << at;
    EXPECT_FALSE(r.errors.empty()) << at;
    if (!r.errors.empty()) {
      EXPECT_EQ(r.errors[0], "unexpected EOF") << at;
    }
  }
  EXPECT_TRUE(spare == 0 || spare == 1) << what << ": decodes " << spare << " bytes short";
  return spare;
}

// A known size, in memory and through fill; both ends of the coder occur among the
// lengths (the last byte needed by the output, and one the output does not need).
TEST(LzmaTruncation, KnownSizeNeedsNoFinalNormalisation) {
  krevo_test::KernelEnv env;
  int ends[2] = {0, 0};
  for (int n : cut_lengths()) {
    Bytes text = counting_text(n);
    Bytes lz = with_size(fixture("cut/seq" + std::to_string(n) + ".lzma"), text.size());
    for (In in : {In::Buffer, In::Fill}) {
      std::string what = "seq" + std::to_string(n) + (in == In::Fill ? " fill" : " buffer");
      int spare = expect_cut_rule(env, lz, text, in, what);
      if (spare >= 0) ends[spare]++;
    }
  }
  EXPECT_GT(ends[0], 0) << "no stream whose last byte the output needs";
  EXPECT_GT(ends[1], 0) << "no stream with a last byte the output does not need";
}

// With the end marker instead of a size the same holds: the output is complete at the
// marker.
TEST(LzmaTruncation, EndMarkerNeedsNoFinalNormalisation) {
  krevo_test::KernelEnv env;
  for (int n : cut_lengths()) {
    Bytes text = counting_text(n);
    Bytes lz = fixture("cut/seq" + std::to_string(n) + ".lzma");
    ASSERT_EQ(lz[5], 0xFF) << "xz writes the size as unknown";
    expect_cut_rule(env, lz, text, In::Buffer, "seq" + std::to_string(n) + " end marker");
  }
}

// Cut well before the end: a failure with the message, whatever the input mode.
TEST(LzmaTruncation, OutputCutShortFails) {
  krevo_test::KernelEnv env;
  Bytes text = counting_text(4181);
  Bytes lz = with_size(fixture("cut/seq4181.lzma"), text.size());
  for (In in : {In::Buffer, In::Fill}) {
    Options o;
    o.in = in;
    Outcome r = run(env, krevo::unlzma, head(lz, lz.size() / 2), o);
    EXPECT_EQ(r.result, -1);
    ASSERT_FALSE(r.errors.empty());
    EXPECT_EQ(r.errors[0], "unexpected EOF");
    EXPECT_LT(r.out.size(), text.size());
  }
}

}  // namespace
}  // namespace lib_decompress
