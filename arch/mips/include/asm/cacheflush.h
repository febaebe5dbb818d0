// Cache maintenance of the BMIPS4380's primary caches (arch/mips/mm/c-r4k.cc, cache.cc).
//
// The kernel asks for write-back and invalidation through hooks that the cache probe
// (cpu_cache_init) fills with the routines for this processor's 64-byte lines. The data
// cache aliases (16 KB ways): a physical page can sit in it under several colours, which
// the page rules (__flush_dcache_page, __flush_anon_page, __update_cache) deal with.
//
// On the hosted board the caches hold no data; every cache operation still goes to the
// processor (hw_cache), which records it, and the instruction-cache routines tell the
// processor to drop what it decoded, since native stores into code go unnoticed. Before
// the probe the instruction-range hooks do only that, and the other hooks nothing.
#pragma once
#include <krevo/mm_types.h>
#include <krevo/page-flags.h>
#include <krevo/types.h>
#include "asm/hosted.h"

namespace krevo {

struct mm_struct;
struct vm_area_struct;

// Cache operation fields of the CACHE instruction (operation << 2 | cache).
enum cache_op : unsigned {
  Index_Invalidate_I = 0x00,
  Index_Writeback_Inv_D = 0x01,
  Hit_Invalidate_I = 0x10,
  Hit_Invalidate_D = 0x11,
  Hit_Writeback_Inv_D = 0x15,
};

// Cache descriptor flags (cpu_data_entry::icache/dcache.flags; 0x01 is
// MIPS_CACHE_NOT_PRESENT).
constexpr u32 MIPS_CACHE_VTAG = 0x02, MIPS_CACHE_ALIASES = 0x04, MIPS_CACHE_PINDEX = 0x20;

// Sizes of the probed caches in bytes (0 until probed; no secondary cache here).
extern unsigned long icache_size, dcache_size, scache_size;
// The colour mask of shared mappings and alias tests (4095 until probed).
extern unsigned long shm_align_mask;
// The cacheability attribute of every entry the kernel builds (attribute << 9), and the
// "cca" option (-1: keep what the firmware left in Config).
extern unsigned long _page_cachable_default;
extern int cca;
// Memory-area protection bits (read 1, write 2, execute 4, shared 8) to page-table bits.
extern unsigned long protection_map[16];

// The whole-cache and page routines chosen by the probe.
extern void (*r4k_blast_dcache)();
extern void (*r4k_blast_icache)();
extern void (*r4k_blast_dcache_page)(unsigned long addr);
extern void (*r4k_blast_icache_page)(unsigned long addr);
extern void (*r4k_blast_scache)();
extern void (*r4k_blast_scache_page)(unsigned long addr);
void cache_noop();

// The maintenance hooks.
extern void (*flush_cache_all)();
extern void (*__flush_cache_all)();
extern void (*flush_cache_mm)(mm_struct* mm);
extern void (*flush_cache_range)(vm_area_struct* vma, unsigned long start, unsigned long end);
extern void (*flush_cache_page)(vm_area_struct* vma, unsigned long page, unsigned long pfn);
extern void (*flush_icache_range)(unsigned long start, unsigned long end);
extern void (*local_flush_icache_range)(unsigned long start, unsigned long end);
extern void (*__flush_icache_user_range)(unsigned long start, unsigned long end);
extern void (*__local_flush_icache_user_range)(unsigned long start, unsigned long end);
extern void (*flush_cache_sigtramp)(unsigned long addr);
extern void (*flush_icache_all)();
extern void (*flush_data_cache_page)(unsigned long addr);
extern void (*local_flush_data_cache_page)(void* addr);
extern void (*__flush_kernel_vmap_range)(unsigned long vaddr, int size);
extern void (*__flush_cache_vmap)();
extern void (*__flush_cache_vunmap)();
extern void (*_dma_cache_wback_inv)(unsigned long start, unsigned long size);
extern void (*_dma_cache_wback)(unsigned long start, unsigned long size);
extern void (*_dma_cache_inv)(unsigned long start, unsigned long size);

// The probe and hook set-up (from cpu_cache_init), the level-3 hook, and the copy of the
// boot processor's cache geometry into another processor's record when it starts (the
// threads share one set of caches; the whole-cache routines read the record of the
// processor they run on).
void r4k_cache_init();
int r4k_cache_init_pm();
void cpu_cache_init_secondary();
// The "cca" option: cca=N.
int cca_setup(char* s);

// The cache-error vector's set-up (board_cache_error_setup).
void r4k_cache_error_setup();

// A page mapped at the colour of a user address (a colour slot), and its removal.
void* kmap_coherent(page* pg, unsigned long addr);
void kunmap_coherent();

// The page rules.
void __flush_dcache_page(page* pg);
void __flush_anon_page(page* pg, unsigned long vmaddr);
void __update_cache(unsigned long address, u32 pte);

// The data-cache-dirty flag of a page-cache page: written through the kernel address,
// lines not yet written back.
constexpr unsigned PG_dcache_dirty = PG_arch_1;
inline bool Page_dcache_dirty(const page* pg) { return test_bit(PG_dcache_dirty, &pg->flags); }
void SetPageDcacheDirty(page* pg);
void ClearPageDcacheDirty(page* pg);

inline void flush_dcache_page(page* pg) { __flush_dcache_page(pg); }
inline void flush_kernel_dcache_page(page* pg) { __flush_dcache_page(pg); }

// The read-ahead cache in front of memory: invalidated whole (the arguments are ignored).
void brcm_inv_prefetch(unsigned long addr, unsigned long size);
// The cacheflush system call (4147) and its body.
long sys_cacheflush(unsigned long addr, unsigned long bytes, unsigned int cache);
int brcm_cacheflush(unsigned long addr, unsigned long bytes, unsigned int cache);
// The sysfs record of the platform's cache: maximum write-back, maximum write-through,
// read-ahead enabled.
struct brcm_cache_info {
  u32 max_writeback, max_writethrough, prefetch_enabled;
};
void brcm_get_cache_info(brcm_cache_info* info);

// cacheflush's cache argument.
constexpr unsigned ICACHE = 1u << 0, DCACHE = 1u << 1, BCACHE = ICACHE | DCACHE,
                   RACACHE = 1u << 31;

}  // namespace krevo
