// The platform's memory windows: the wired upper-memory entries, the uncached decision of
// /dev/mem, the coherent window of uncached DMA views, and the start-up RAM wrap-around
// check. The fixed register and RAM windows behind ioremap are in asm/io.h
// (plat_ioremap, plat_iounmap).
#pragma once
#include <krevo/gfp.h>
#include "asm/brcmstb.h"
#include <krevo/types.h>

namespace krevo {

struct device;
struct filp;

// One wired TLB entry as its four CP0 registers.
struct tlb_entry_regs {
  u32 entrylo0, entrylo1, entryhi, pagemask;
};
// 0xC0000000-0xCFFFFFFF onto physical 0x40000000-0x4FFFFFFF, cacheable non-coherent: two
// pairs of 64 MB pages, so that nothing above 0xD0000000 matches them.
constexpr unsigned UPPERMEM_ENTRIES = 2;
extern const tlb_entry_regs uppermem_mappings[UPPERMEM_ENTRIES];

// The coherent window (one 4 MB page table) and the wrap-around check's page pair.
constexpr unsigned long CONSISTENT_BASE = 0xDF400000ul, CONSISTENT_END = 0xDF800000ul;
constexpr unsigned long WRAPAROUND_VA = 0xDF1FE000ul;

// The calling processor's TLB start-up.
void brcm_tlb_init();
// 1 when a /dev/mem mapping of phys through f must be uncached.
int __uncached_access(const filp* f, phys_addr_t phys);

// The coherent window: consistent_init prepares its page table (0 or -ENOMEM);
// brcm_map_coherent maps size bytes (whole pages) of phys uncached there and stores the
// address in *vaddr (0, or -EINVAL when no record or no room); brcm_unmap_coherent
// removes the mapping that starts at vaddr and returns the physical address it mapped,
// or 0.
int consistent_init();
[[nodiscard]] int brcm_map_coherent(device* dev, phys_addr_t phys, size_t size, void** vaddr,
                                    gfp_t gfp);
phys_addr_t brcm_unmap_coherent(void* vaddr);

// One test of the start-up RAM wrap-around check (brcm_wraparound_check): the word at
// physical base must not change when the word at physical probe does (a stop otherwise).
void __brcm_wraparound_check(phys_addr_t base, phys_addr_t probe, int memc);

}  // namespace krevo
