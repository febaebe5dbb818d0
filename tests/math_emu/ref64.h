// Vectors of the 64-bit integer conversions, written at build time by gen_ref64 (a 64-bit
// host program: a 32-bit build would convert through x87 or helper calls) and read by
// the conversion tests.
#pragma once
#include <cstdint>

namespace ref64 {

enum conv : std::uint8_t { dp_flong, sp_flong, dp_tlong, sp_tlong };

struct record {
  std::uint8_t conv;
  std::uint8_t rm;
  std::uint16_t pad;
  std::uint32_t flags;  // library exception bit order
  std::uint64_t in;     // integer, or a double / single pattern
  std::uint64_t out;    // a double / single pattern, or an integer
};
static_assert(sizeof(record) == 24);

}  // namespace ref64
