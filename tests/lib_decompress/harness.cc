#include "harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <krevo/vmalloc.h>


namespace lib_decompress {

namespace {

// A kernel buffer of exactly `size` bytes, taken inside KernelEnv::run: from the test
// arena, whose guards catch an access past either end, or from vmalloc (whose slack and
// guard page are poisoned) when too large for the arena. No buffer for size 0.
struct KernelBuffer {
  unsigned char* p = nullptr;
  size_t size;
  bool from_vmalloc;
  explicit KernelBuffer(size_t n) : size(n), from_vmalloc(n > (1u << 20)) {
    if (!n) return;
    p = static_cast<unsigned char*>(from_vmalloc ? krevo::vmalloc(n) : krevo_test::arena_alloc(n));
    EXPECT_NE(p, nullptr) << n << " bytes";
  }
  ~KernelBuffer() {
    if (from_vmalloc) krevo::vfree(p);
    else krevo_test::arena_free(p);
  }
  KernelBuffer(const KernelBuffer&) = delete;
  KernelBuffer& operator=(const KernelBuffer&) = delete;
};

// The callbacks are plain functions: they work on the one run in progress.
struct Current {
  const Bytes* in = nullptr;
  size_t in_pos = 0;
  long fill_left = -1;
  long flush_accepts = -1;
  bool count_only = false;
  size_t flush_limit = 0;
  Outcome* run = nullptr;
};
Current cur;

long test_fill(void* buf, unsigned long size) {
  size_t left = cur.in->size() - cur.in_pos;
  size_t n = size < left ? size : left;
  if (cur.fill_left >= 0 && n > static_cast<size_t>(cur.fill_left)) n = static_cast<size_t>(cur.fill_left);
  std::memcpy(buf, cur.in->data() + cur.in_pos, n);
  cur.in_pos += n;
  if (cur.fill_left >= 0) cur.fill_left -= static_cast<long>(n);
  return static_cast<long>(n);
}

long test_flush(void* buf, unsigned long len) {
  unsigned long take = len;
  if (cur.flush_accepts >= 0 && take > static_cast<unsigned long>(cur.flush_accepts)) take = cur.flush_accepts;
  if (cur.count_only) {
    if (cur.run->flushed + take > cur.flush_limit) return 0;
    cur.run->flushed += take;
    return static_cast<long>(take);
  }
  cur.run->flushed += take;
  auto* p = static_cast<unsigned char*>(buf);
  cur.run->out.insert(cur.run->out.end(), p, p + take);
  return static_cast<long>(take);
}

void test_error(const char* msg) { cur.run->errors.emplace_back(msg); }

}  // namespace

Bytes fixture(const std::string& name) {
  std::ifstream f(std::string(KREVO_FIXTURES) + "/" + name, std::ios::binary);
  EXPECT_TRUE(f.good()) << name;
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

Outcome run(krevo::decompress_fn fn, const Bytes& data, const Options& o) {
  krevo_test::KernelEnv env;
  return run(env, fn, data, o);
}

Outcome run(krevo_test::KernelEnv& env, krevo::decompress_fn fn, const Bytes& data, const Options& o) {
  Outcome r;
  cur = Current{&data, 0, o.fill_limit, o.flush_accepts, o.count_only, o.flush_limit, &r};
  env.run([&] {
    bool fill = o.in == In::Fill;
    // The input in kernel memory at its exact size, so that reading past it is caught.
    KernelBuffer input(fill ? 0 : data.size());
    if (input.size) std::memcpy(input.p, data.data(), data.size());
    KernelBuffer outbuf(o.out == Out::Buffer ? o.out_size : 0);
    long pos = r.pos;
    r.result = fn(input.p, static_cast<long>(input.size), fill ? test_fill : nullptr,
                  o.out == Out::Flush ? test_flush : nullptr, outbuf.p, &pos, test_error);
    r.pos = pos;
    if (o.out == Out::Buffer) r.out.assign(outbuf.p, outbuf.p + outbuf.size);
  });
  cur = Current{};
  return r;
}

}  // namespace lib_decompress
