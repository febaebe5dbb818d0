// Memory accessibility attribute registers (MAARs): pairs of bounds that say which
// physical ranges the processor may access speculatively. Pair i is MAAR index 2i (the
// upper bound) and 2i + 1 (the lower bound), selected through MAARI (CP0 17 select 2)
// and written through MAAR (CP0 17 select 1). A bound register holds address >> 4 in
// 64 KB steps (bits 12 up) with the attribute bits below.
#pragma once
#include <krevo/types.h>

namespace krevo {

constexpr u32 MIPS_MAAR_VALID = 0x1, MIPS_MAAR_S = 0x2;
constexpr u32 MIPS_MAAR_ADDR = 0xFFFFF000u;
constexpr phys_addr_t MAAR_ALIGN = 0x10000;  // 64 KB

// The register values of a pair (attributes with the valid bit added by the caller).
constexpr u32 maar_upper_reg(phys_addr_t upper, u32 attrs) { return ((upper >> 4) & MIPS_MAAR_ADDR) | attrs; }
constexpr u32 maar_lower_reg(phys_addr_t lower, u32 attrs) { return (lower >> 4) | attrs; }
// And back: the bounds a pair's registers describe.
constexpr phys_addr_t maar_lower_addr(u32 reg) { return (reg & MIPS_MAAR_ADDR) << 4; }
constexpr phys_addr_t maar_upper_addr(u32 reg) { return ((reg & MIPS_MAAR_ADDR) << 4) | 0xFFFF; }
static_assert(maar_upper_addr(maar_upper_reg(0x2FFFF, 0)) == 0x2FFFF);

struct maar_range {
  phys_addr_t lower, upper;
  u32 attrs;
};

// Writes cfg[0 .. min(num_cfg, num_pairs)) as pairs 0, 1, ...; the number written. A
// lower bound must have its low 16 bits clear and an upper bound all of them set.
unsigned maar_config(const maar_range* cfg, unsigned num_cfg, unsigned num_pairs);
// The pairs the platform sets up from the boot memory map; weak, so a platform may
// replace it. The number of pairs written.
unsigned platform_maar_init(unsigned num_pairs);
// The pair for the RAM range [start, start + size): lower rounded up and the upper end
// rounded down to 64 KB.
constexpr maar_range maar_for_range(phys_addr_t start, phys_addr_t size) {
  return {(start + MAAR_ALIGN - 1) & ~(MAAR_ALIGN - 1), ((start + size) & ~(MAAR_ALIGN - 1)) - 1, MIPS_MAAR_S};
}
static_assert(maar_for_range(0x10001, 0x20000).lower == 0x20000 && maar_for_range(0x10001, 0x20000).upper == 0x2FFFF);
// Logs pair i as the registers hold it ("  [%d]: disabled", or the range and
// " speculate"); true when the pair is valid.
bool maar_print_pair(unsigned i, u32 lower_reg, u32 upper_reg);
// Sets up the pairs from the boot memory map on the first call and replays them on the
// processors that start later; nothing on a processor without MAARs.
void maar_init();

}  // namespace krevo
