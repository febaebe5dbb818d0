// The IEEE 754 library's double operations (integer arithmetic on bit patterns, reading
// and writing the task's FCSR) against the host's SSE2 instruction for the same
// operation, over a table of normal operands.
//
// Build without the sanitizers for meaningful figures.
#include <benchmark/benchmark.h>
#include <emmintrin.h>

#include <cstdint>
#include <cstring>
#include <random>

#include "ieee754.h"
#include "krevo_test.h"

namespace {

constexpr unsigned N = 256;

struct operands {
  std::uint64_t x[N], y[N];
  operands() {
    std::mt19937_64 g(1);
    for (unsigned i = 0; i < N; i++) {
      x[i] = (std::uint64_t(1023 - 20 + g() % 40) << 52) | (g() & ((1ull << 52) - 1));
      y[i] = (std::uint64_t(1023 - 20 + g() % 40) << 52) | (g() & ((1ull << 52) - 1));
    }
  }
};
const operands& ops() {
  static operands o;
  return o;
}

krevo_test::KernelEnv& env() {
  static krevo_test::KernelEnv* e = new krevo_test::KernelEnv();
  return *e;
}

template <krevo::ieee754dp (*Op)(krevo::ieee754dp, krevo::ieee754dp)>
void BM_Library(benchmark::State& state) {
  env().run([&] {
    const operands& o = ops();
    unsigned i = 0;
    for (auto _ : state) {
      benchmark::DoNotOptimize(Op({o.x[i]}, {o.y[i]}));
      i = (i + 1) % N;
    }
  });
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

krevo::ieee754dp sqrt_of_x(krevo::ieee754dp x, krevo::ieee754dp) { return krevo::ieee754dp_sqrt(x); }

BENCHMARK(BM_Library<krevo::ieee754dp_add>)->Name("ieee754dp_add");
BENCHMARK(BM_Library<krevo::ieee754dp_mul>)->Name("ieee754dp_mul");
BENCHMARK(BM_Library<krevo::ieee754dp_div>)->Name("ieee754dp_div");
BENCHMARK(BM_Library<sqrt_of_x>)->Name("ieee754dp_sqrt");

enum class host_op { add, mul, div, sqrt };

template <host_op O>
void BM_HostSse2(benchmark::State& state) {
  const operands& o = ops();
  unsigned i = 0;
  for (auto _ : state) {
    __m128d a = _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&o.x[i])));
    __m128d b = _mm_castsi128_pd(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&o.y[i])));
    __m128d r;
    if constexpr (O == host_op::add) r = _mm_add_sd(a, b);
    else if constexpr (O == host_op::mul) r = _mm_mul_sd(a, b);
    else if constexpr (O == host_op::div) r = _mm_div_sd(a, b);
    else r = _mm_sqrt_sd(a, a);
    benchmark::DoNotOptimize(r);
    i = (i + 1) % N;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_HostSse2<host_op::add>)->Name("host_sse2_addsd");
BENCHMARK(BM_HostSse2<host_op::mul>)->Name("host_sse2_mulsd");
BENCHMARK(BM_HostSse2<host_op::div>)->Name("host_sse2_divsd");
BENCHMARK(BM_HostSse2<host_op::sqrt>)->Name("host_sse2_sqrtsd");

}  // namespace
