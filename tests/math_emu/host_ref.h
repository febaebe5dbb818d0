// The host's IEEE arithmetic as the reference for the library: SSE2 scalar operations
// (never x87), the rounding mode set with fesetround and the five flags read with
// fetestexcept. Flags come back in the library's exception bit order (inexact 0x01,
// underflow 0x02, overflow 0x04, divide-by-zero 0x08, invalid 0x10).
#pragma once
#include <cstdint>

namespace host_ref {

enum class op { add, sub, mul, div, sqrt };

struct result {
  std::uint64_t bits;
  unsigned flags;
};

// Sets the host rounding mode from a library RM value (0 nearest, 1 toward zero, 2 up,
// 3 down).
void set_rm(unsigned rm);

result sp(op o, std::uint32_t x, std::uint32_t y);
result dp(op o, std::uint64_t x, std::uint64_t y);
result sp_to_dp(std::uint32_t x);
result dp_to_sp(std::uint64_t x);
result int_to_sp(std::int32_t x);
result int_to_dp(std::int32_t x);
result sp_to_int(std::uint32_t x);  // rounded by the mode
result dp_to_int(std::uint64_t x);
// x < y, x == y, x > y as 1, 2, 4 (0 when unordered), with the quiet comparison's flags.
result sp_relation(std::uint32_t x, std::uint32_t y);
result dp_relation(std::uint64_t x, std::uint64_t y);

}  // namespace host_ref
