#include "harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>


namespace lib_decompress {

namespace {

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
  // The input on the host heap at its exact size, so that reading past it is caught.
  Bytes input(data);
  Bytes outbuf(o.out == Out::Buffer ? o.out_size : 0);
  cur = Current{&data, 0, o.fill_limit, o.flush_accepts, o.count_only, o.flush_limit, &r};
  env.run([&] {
    bool fill = o.in == In::Fill;
    r.result = fn(fill ? nullptr : input.data(), fill ? 0 : static_cast<long>(input.size()),
                  fill ? test_fill : nullptr, o.out == Out::Flush ? test_flush : nullptr,
                  o.out == Out::Buffer ? outbuf.data() : nullptr, &r.pos, test_error);
  });
  if (o.out == Out::Buffer) r.out = outbuf;
  cur = Current{};
  return r;
}

}  // namespace lib_decompress
