// Cache maintenance of the BMIPS4380: the primary caches' probe from Config1, the
// 64-byte-line routines behind the maintenance hooks, the read-ahead cache, and the
// cacheflush system call.
//
// Both hardware threads are one core and share one set of caches, so processor 0's set of
// foreign processors is empty and every routine runs on the calling processor only. The
// whole-cache index routines take the geometry from the record of the processor they run
// on; cpu_cache_init_secondary gives the second thread the probed values.
#include <krevo/cpumask.h>
#include <krevo/highmem.h>
#include <krevo/init.h>
#include <krevo/kernel.h>
#include <krevo/mm.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/smp.h>
#include <krevo/string.h>
#include "asm/cacheflush.h"
#include "asm/cpu-info.h"
#include "asm/genex-vectors.h"
#include "asm/io.h"
#include "asm/mipsregs.h"
#include "asm/page.h"
#include "asm/pgtable.h"
#include "asm/smp.h"
#include "asm/traps.h"
#include "asm/uaccess.h"
#include "../lib/uaccess_site.h"

namespace krevo {

unsigned long icache_size, dcache_size, scache_size;

namespace {

constexpr unsigned long LINE = 64;         // both primary caches, fixed at build time
constexpr unsigned long UNROLL = 32 * LINE;  // one round of the unrolled loops

// One cache operation on a line. A user line goes through the TLB and may fault: the
// operation's site then resumes at its fix-up, which skips the line.
inline void cache_line(unsigned op, unsigned long addr) {
  if (uaccess::mapped(static_cast<u32>(addr))) {
    u32 fixup = 0;
    (void)hw_cache(op, static_cast<u32>(addr), uaccess::addr(__protected_cache_op), &fixup);
  } else {
    (void)hw_cache(op, static_cast<u32>(addr));
  }
}

// One unrolled round: 32 lines from addr.
inline void cache_round(unsigned op, unsigned long addr) {
  for (unsigned long off = 0; off < UNROLL; off += LINE) cache_line(op, addr + off);
}

// Index operations over every line of every way, with this processor's geometry.
void blast_index(unsigned op, const cache_desc& c) {
  unsigned long ws_inc = 1ul << c.waybit;
  unsigned long ws_end = static_cast<unsigned long>(c.ways) << c.waybit;
  for (unsigned long ws = 0; ws < ws_end; ws += ws_inc)
    for (unsigned long a = KSEG0; a < KSEG0 + c.waysize; a += UNROLL) cache_round(op, a | ws);
}

// Hit operations over one 4 KB page.
void blast_page(unsigned op, unsigned long page) {
  cache_round(op, page);
  cache_round(op, page + UNROLL);
}

// Index operations on one page's index in every way.
void blast_page_indexed(unsigned op, const cache_desc& c, unsigned long page) {
  unsigned long start = KSEG0 + (page & (c.waysize - 1));
  unsigned long ws_inc = 1ul << c.waybit;
  unsigned long ws_end = static_cast<unsigned long>(c.ways) << c.waybit;
  for (unsigned long ws = 0; ws < ws_end; ws += ws_inc) blast_page(op, start | ws);
}

// One operation per line of [start, end). An empty range touches nothing.
void blast_range(unsigned op, unsigned long start, unsigned long end) {
  if (end <= start) return;
  unsigned long a = start & ~(LINE - 1), last = (end - 1) & ~(LINE - 1);
  for (;; a += LINE) {
    cache_line(op, a);
    if (a == last) break;
  }
}

void blast_dcache64() { blast_index(Index_Writeback_Inv_D, current_cpu_data().dcache); }
void blast_icache64() { blast_index(Index_Invalidate_I, current_cpu_data().icache); }
void r4k_blast_dcache_page_dc64(unsigned long page) { blast_page(Hit_Writeback_Inv_D, page); }
void blast_icache64_page(unsigned long page) { blast_page(Hit_Invalidate_I, page); }

}  // namespace

// Not installed in any hook: the index forms of the page routines.
void blast_dcache64_page_indexed(unsigned long page) {
  blast_page_indexed(Index_Writeback_Inv_D, current_cpu_data().dcache, page);
}
void blast_icache64_page_indexed(unsigned long page) {
  blast_page_indexed(Index_Invalidate_I, current_cpu_data().icache, page);
}

void cache_noop() {}

void (*r4k_blast_dcache)();
void (*r4k_blast_icache)();
void (*r4k_blast_dcache_page)(unsigned long);
void (*r4k_blast_icache_page)(unsigned long);
void (*r4k_blast_scache)();
void (*r4k_blast_scache_page)(unsigned long);

// --- before the probe ---------------------------------------------------------------------
// The hooks are empty until the probe fills them, except that code written natively must
// still be seen by the processor: the instruction-range hooks drop what it decoded.

namespace {

void early_icache_range(unsigned long start, unsigned long end) {
  if (end > start) hw_icache_invalidate(static_cast<u32>(start), static_cast<u32>(end - start));
}
void early_flush_all() { (void)hw_cache(Index_Invalidate_I, KSEG0); }
void nothing_mm(mm_struct*) {}
void nothing_range(vm_area_struct*, unsigned long, unsigned long) {}
void nothing_addr(unsigned long) {}
void nothing_ptr(void*) {}
void nothing_vmap(unsigned long, int) {}
void nothing_dma(unsigned long, unsigned long) {}

}  // namespace

void (*flush_cache_all)() = cache_noop;
void (*__flush_cache_all)() = early_flush_all;
void (*flush_cache_mm)(mm_struct*) = nothing_mm;
void (*flush_cache_range)(vm_area_struct*, unsigned long, unsigned long) = nothing_range;
void (*flush_cache_page)(vm_area_struct*, unsigned long, unsigned long) = nothing_range;
void (*flush_icache_range)(unsigned long, unsigned long) = early_icache_range;
void (*local_flush_icache_range)(unsigned long, unsigned long) = early_icache_range;
void (*__flush_icache_user_range)(unsigned long, unsigned long) = early_icache_range;
void (*__local_flush_icache_user_range)(unsigned long, unsigned long) = early_icache_range;
void (*flush_cache_sigtramp)(unsigned long) = nothing_addr;
void (*flush_icache_all)() = cache_noop;
void (*flush_data_cache_page)(unsigned long) = nothing_addr;
void (*local_flush_data_cache_page)(void*) = nothing_ptr;
void (*__flush_kernel_vmap_range)(unsigned long, int) = nothing_vmap;
void (*__flush_cache_vmap)() = cache_noop;
void (*__flush_cache_vunmap)() = cache_noop;
void (*_dma_cache_wback_inv)(unsigned long, unsigned long) = nothing_dma;
void (*_dma_cache_wback)(unsigned long, unsigned long) = nothing_dma;
void (*_dma_cache_inv)(unsigned long, unsigned long) = nothing_dma;

// --- the routines behind the hooks ---------------------------------------------------------

namespace {

// Runs func on the processors that do not share this one's caches (none on this chip),
// then here.
void r4k_on_each_cpu(smp_call_func_t func, void* info) {
  if (!cpumask_empty(&cpu_foreign_map[0]))
    on_each_cpu(func, info, 1);
  else
    func(info);
}

// Whether the address space has an identifier on a processor whose caches may hold its
// lines.
bool has_valid_asid(mm_struct* mm) {
  const cpumask* mask =
      cpumask_empty(&cpu_foreign_map[0]) ? cpu_present_mask : &cpu_sibling_map[smp_processor_id()];
  unsigned cpu;
  for_each_cpu(cpu, mask) if (cpu_context(cpu, mm)) return true;
  return false;
}

// The entry that maps a user address in an address space, or null without one.
pte_t* user_pte(mm_struct* mm, unsigned long addr) {
  if (!mm || !mm->pgd) return nullptr;
  pgd_t* pgd = mm->pgd + (addr >> PGDIR_SHIFT);
  if (pgd_none(pgd)) return nullptr;
  return pte_offset_kernel(pgd, addr);
}
bool pte_present(const pte_t* pte) { return pte && (pte->pte & _PAGE_PRESENT); }

void local_r4k___flush_cache_all(void*) {
  r4k_blast_dcache();
  r4k_blast_icache();
}
void r4k___flush_cache_all() { r4k_on_each_cpu(local_r4k___flush_cache_all, nullptr); }

void local_r4k_flush_cache_mm(void* arg) {
  if (!has_valid_asid(static_cast<mm_struct*>(arg))) return;
  r4k_blast_dcache();
}
void r4k_flush_cache_mm(mm_struct* mm) { r4k_on_each_cpu(local_r4k_flush_cache_mm, mm); }

void local_r4k_flush_cache_range(void* arg) {
  auto* vma = static_cast<vm_area_struct*>(arg);
  if (!has_valid_asid(vma->owner)) return;
  r4k_blast_dcache();
  if (vma->flags & VM_EXEC) r4k_blast_icache();
}
void r4k_flush_cache_range(vm_area_struct* vma, unsigned long, unsigned long) {
  r4k_on_each_cpu(local_r4k_flush_cache_range, vma);
}

// A page to flush through a kernel address: at the user address's colour when some
// process maps it and its lines were not left dirty by the kernel, else at its linear
// address with page faults off.
struct kernel_view {
  page* pg;
  bool coherent;
  void* addr;
};
kernel_view map_for_flush(page* pg, unsigned long user_addr) {
  if (page_mapcount(pg) > 0 && !Page_dcache_dirty(pg)) return {pg, true, kmap_coherent(pg, user_addr)};
  pagefault_disable();
  return {pg, false, page_address(pg)};
}
void unmap_for_flush(const kernel_view& v) {
  if (v.coherent)
    kunmap_coherent();
  else
    pagefault_enable();
}

struct flush_cache_page_args {
  vm_area_struct* vma;
  unsigned long addr, pfn;
};

void local_r4k_flush_cache_page(void* arg) {
  auto* fcp = static_cast<flush_cache_page_args*>(arg);
  mm_struct* mm = fcp->vma->owner;
  bool exec = fcp->vma->flags & VM_EXEC;
  unsigned long addr = fcp->addr & PAGE_MASK;
  if (!has_valid_asid(mm)) return;
  pte_t* pte = user_pte(mm, addr);
  if (!pte_present(pte)) return;
  if (mm == current->mm && (pte->pte & _PAGE_VALID)) {
    r4k_blast_dcache_page(addr);
    if (exec) r4k_blast_icache_page(addr);
    return;
  }
  page* pg = pfn_to_page(fcp->pfn);
  if (!pg) return;
  kernel_view v = map_for_flush(pg, addr);
  unsigned long k = reinterpret_cast<unsigned long>(v.addr);
  r4k_blast_dcache_page(k);
  if (exec) {
    hw_icache_invalidate(static_cast<u32>(k), PAGE_SIZE);
    r4k_blast_icache_page(k);
  }
  unmap_for_flush(v);
}
void r4k_flush_cache_page(vm_area_struct* vma, unsigned long addr, unsigned long pfn) {
  flush_cache_page_args args{vma, addr, pfn};
  r4k_on_each_cpu(local_r4k_flush_cache_page, &args);
}

struct flush_icache_range_args {
  unsigned long start, end;
};

// The data side at >= the data cache's size, the instruction side at > its own.
void local_r4k_flush_icache_range(unsigned long start, unsigned long end) {
  if (end <= start) return;
  unsigned long size = end - start;
  if (size >= dcache_size)
    r4k_blast_dcache();
  else
    blast_range(Hit_Writeback_Inv_D, start, end);
  hw_icache_invalidate(static_cast<u32>(start), static_cast<u32>(size));
  if (size > icache_size)
    r4k_blast_icache();
  else
    blast_range(Hit_Invalidate_I, start, end);
}
void local_r4k_flush_icache_range_ipi(void* arg) {
  auto* fir = static_cast<flush_icache_range_args*>(arg);
  local_r4k_flush_icache_range(fir->start, fir->end);
}
void __r4k_flush_icache_range(unsigned long start, unsigned long end) {
  flush_icache_range_args args{start, end};
  r4k_on_each_cpu(local_r4k_flush_icache_range_ipi, &args);
  // A release 6 processor would need an instruction hazard barrier here.
}
// User ranges take the same path: every line operation on a user address carries the
// skip-on-fault fix-up (cache_line).
void r4k_flush_icache_range(unsigned long start, unsigned long end) { __r4k_flush_icache_range(start, end); }
void r4k_flush_icache_user_range(unsigned long start, unsigned long end) {
  __r4k_flush_icache_range(start, end);
}
void local_r4k_flush_icache_user_range(unsigned long start, unsigned long end) {
  local_r4k_flush_icache_range(start, end);
}

void r4k_flush_icache_all() {}

void r4k_flush_data_cache_page(unsigned long addr) { r4k_blast_dcache_page(addr); }
void local_r4k_flush_data_cache_page(void* addr) {
  r4k_blast_dcache_page(reinterpret_cast<unsigned long>(addr));
}

struct flush_kernel_vmap_range_args {
  unsigned long vaddr;
  int size;
};
void local_r4k_flush_kernel_vmap_range(void* arg) {
  auto* v = static_cast<flush_kernel_vmap_range_args*>(arg);
  blast_range(Hit_Writeback_Inv_D, v->vaddr, v->vaddr + v->size);
}
void local_r4k_flush_kernel_vmap_range_index(void*) { r4k_blast_dcache(); }
void r4k_flush_kernel_vmap_range(unsigned long vaddr, int size) {
  flush_kernel_vmap_range_args args{vaddr, size};
  if (static_cast<unsigned long>(size) >= dcache_size)
    on_each_cpu(local_r4k_flush_kernel_vmap_range_index, nullptr, 1);
  else
    on_each_cpu(local_r4k_flush_kernel_vmap_range, &args, 1);
}
void r4k__flush_cache_vmap() { r4k_blast_dcache(); }
void r4k__flush_cache_vunmap() { r4k_blast_dcache(); }

// DMA ranges, on this processor: a whole-cache write-back at the data cache's size (also
// for the invalidate-only hook), else one operation per line; then a barrier.
void r4k_dma_cache(unsigned op, unsigned long addr, unsigned long size) {
  BUG_ON(size == 0);
  if (size >= dcache_size)
    r4k_blast_dcache();
  else
    blast_range(op, addr, addr + size);
  hw_sync();
}
void r4k_dma_cache_wback_inv(unsigned long addr, unsigned long size) {
  r4k_dma_cache(Hit_Writeback_Inv_D, addr, size);
}
void r4k_dma_cache_inv(unsigned long addr, unsigned long size) { r4k_dma_cache(Hit_Invalidate_D, addr, size); }

// One line of the signal trampoline, data then instructions.
struct flush_cache_sigtramp_args {
  mm_struct* mm;
  page* pg;
  unsigned long addr;
};
void local_r4k_flush_cache_sigtramp(void* arg) {
  auto* fcs = static_cast<flush_cache_sigtramp_args*>(arg);
  if (!has_valid_asid(fcs->mm)) return;
  if (fcs->mm == current->mm) {
    unsigned long line = fcs->addr & ~(LINE - 1);
    cache_line(Hit_Writeback_Inv_D, line);
    cache_line(Hit_Invalidate_I, line);
    return;
  }
  kernel_view v = map_for_flush(fcs->pg, fcs->addr);
  unsigned long line = (reinterpret_cast<unsigned long>(v.addr) + (fcs->addr & ~PAGE_MASK)) & ~(LINE - 1);
  cache_line(Hit_Writeback_Inv_D, line);
  hw_icache_invalidate(static_cast<u32>(line), LINE);
  cache_line(Hit_Invalidate_I, line);
  unmap_for_flush(v);
}
void r4k_flush_cache_sigtramp(unsigned long addr) {
  mm_struct* mm = current->mm;
  page* pg = nullptr;
  if (!mm || get_user_pages_fast(addr, 1, 0, &pg) != 1 || !pg) return;
  flush_cache_sigtramp_args args{mm, pg, addr};
  r4k_on_each_cpu(local_r4k_flush_cache_sigtramp, &args);
  put_page(pg);
}

// --- the probe ------------------------------------------------------------------------------

constexpr const char* way_string[] = {nullptr,   "direct mapped", "2-way",  "3-way",  "4-way",  "5-way",
                                      "6-way",   "7-way",         "8-way",  "9-way",  "10-way", "11-way",
                                      "12-way",  "13-way",        "14-way", "15-way", "16-way"};
const char* ways_text(unsigned ways) { return ways < 17 && way_string[ways] ? way_string[ways] : ""; }

// One primary cache's descriptor from its Config1 fields (line size, sets, associativity).
// Returns its size in bytes.
unsigned long probe_one(cache_desc& c, u32 lfield, u32 sfield, u32 afield, const char* bad_line) {
  if (lfield == 7) panic("%s", bad_line);
  c.linesz = lfield ? static_cast<u8>(2u << lfield) : 0;
  unsigned sets = 32u << ((sfield + 1) & 7);
  c.ways = static_cast<u16>(afield + 1);
  unsigned long size = c.linesz ? static_cast<unsigned long>(sets) * c.ways * c.linesz : 0;
  c.waysize = size / c.ways;
  c.waybit = c.waysize ? static_cast<u8>(__builtin_ctz(c.waysize)) : 0;
  c.sets = c.linesz ? static_cast<u16>(size / (c.ways * c.linesz)) : 0;
  return size;
}

void probe_pcache() {
  cpu_data_entry& c = current_cpu_data();
  u32 config = read_c0_config();
  if (!(config & (1u << 31))) panic("Don't know how to probe P-caches on this cpu.");
  u32 config1 = read_c0_config1();

  c.icache.flags = 0;
  icache_size = probe_one(c.icache, (config1 >> 19) & 7, (config1 >> 22) & 7, (config1 >> 16) & 7,
                          "Invalid icache line size");
  if (config & (1u << 3)) c.icache.flags |= MIPS_CACHE_VTAG;

  c.dcache.flags = 0;
  dcache_size = probe_one(c.dcache, (config1 >> 10) & 7, (config1 >> 13) & 7, (config1 >> 7) & 7,
                          "Invalid dcache line size");
  c.options |= MIPS_CPU_PREFETCH;

  if ((c.processor_id & 0xffc0) == 0x0400 && !(config & (1u << 17)) && c.icache.linesz != 16)
    panic("Improper R4000SC processor configuration detected");

  if (c.dcache.waysize > PAGE_SIZE) c.dcache.flags |= MIPS_CACHE_ALIASES;

  pr_info("Primary instruction cache %ldkB, %s, %s, linesize %d bytes.\n",
          static_cast<long>(icache_size >> 10), (c.icache.flags & MIPS_CACHE_VTAG) ? "VIVT" : "VIPT",
          ways_text(c.icache.ways), c.icache.linesz);
  pr_info("Primary data cache %ldkB, %s, %s, %s, linesize %d bytes\n", static_cast<long>(dcache_size >> 10),
          (c.dcache.flags & MIPS_CACHE_PINDEX) ? "PIPT" : "VIPT", ways_text(c.dcache.ways),
          (c.dcache.flags & MIPS_CACHE_ALIASES) ? "cache aliases" : "no aliases", c.dcache.linesz);

  if ((c.isa_level & MIPS_CPU_ISA_ANY_MIPSR) && !(c.scache.flags & MIPS_CACHE_NOT_PRESENT))
    panic("Dunno how to handle MIPS32 / MIPS64 second level cache");
}

}  // namespace

void r4k_cache_init() {
  probe_pcache();

  r4k_blast_dcache = blast_dcache64;
  r4k_blast_icache = blast_icache64;
  r4k_blast_dcache_page = r4k_blast_dcache_page_dc64;
  r4k_blast_icache_page = blast_icache64_page;
  if (!scache_size) {
    r4k_blast_scache = cache_noop;
    r4k_blast_scache_page = nothing_addr;
  }

  const cpu_data_entry& c = current_cpu_data();
  unsigned long colour = c.dcache.linesz ? static_cast<unsigned long>(c.dcache.sets) * c.dcache.linesz - 1 : 0;
  shm_align_mask = colour > PAGE_SIZE - 1 ? colour : PAGE_SIZE - 1;

  flush_cache_all = cache_noop;
  __flush_cache_all = r4k___flush_cache_all;
  flush_cache_mm = r4k_flush_cache_mm;
  flush_cache_page = r4k_flush_cache_page;
  flush_cache_range = r4k_flush_cache_range;
  __flush_kernel_vmap_range = r4k_flush_kernel_vmap_range;
  __flush_cache_vmap = r4k__flush_cache_vmap;
  __flush_cache_vunmap = r4k__flush_cache_vunmap;
  flush_cache_sigtramp = r4k_flush_cache_sigtramp;
  flush_icache_all = r4k_flush_icache_all;
  local_flush_data_cache_page = local_r4k_flush_data_cache_page;
  flush_data_cache_page = r4k_flush_data_cache_page;
  flush_icache_range = r4k_flush_icache_range;
  local_flush_icache_range = local_r4k_flush_icache_range;
  __flush_icache_user_range = r4k_flush_icache_user_range;
  __local_flush_icache_user_range = local_r4k_flush_icache_user_range;
  _dma_cache_wback_inv = r4k_dma_cache_wback_inv;
  _dma_cache_wback = r4k_dma_cache_wback_inv;
  _dma_cache_inv = r4k_dma_cache_inv;

  build_clear_page();
  build_copy_page();

  local_r4k___flush_cache_all(nullptr);

  if (static_cast<unsigned>(cca) >= 8) cca = static_cast<int>(read_c0_config() & 7);
  _page_cachable_default = static_cast<unsigned long>(cca) << _CACHE_SHIFT;
  write_c0_config((read_c0_config() & ~7u) | static_cast<u32>(cca));

  board_cache_error_setup = r4k_cache_error_setup;
  flush_data_cache_page = r4k_blast_dcache_page;
}

int r4k_cache_init_pm() { return 0; }
arch_initcall(r4k_cache_init_pm);

void cpu_cache_init_secondary() {
  cpu_data_entry& c = current_cpu_data();
  const cpu_data_entry& boot = boot_cpu_data();
  if (&c == &boot) return;
  c.icache = boot.icache;
  c.dcache = boot.dcache;
  c.scache = boot.scache;
  c.options |= boot.options & MIPS_CPU_PREFETCH;
}

namespace {

// Words 5 and 6 of the cache-error vector (lui k0 / ori k0, k0) take the reporter's
// address halves; the reporter is a native gate.
constexpr u32 kLuiK0 = 0x3C1A0000, kOriK0K0 = 0x375A0000;
static_assert(except_vec2_generic_code[5] == kLuiK0 && except_vec2_generic_code[6] == kOriK0K0);
static_assert(sizeof except_vec2_generic_code <= 0x80);

void cache_error_gate(u32) { cache_parity_error(); }

}  // namespace

// The cache-error vector: 0x80 bytes of the handler at exception base + 0x100, uncached.
void r4k_cache_error_setup() {
  u32 code[0x80 / 4] = {};
  memcpy(code, except_vec2_generic_code, sizeof except_vec2_generic_code);
  u32 gate = static_cast<u32>(reinterpret_cast<uintptr_t>(&cache_error_gate));
  code[5] |= gate >> 16;
  code[6] |= gate & 0xFFFF;
  hw_bind_gate(gate, cache_error_gate);
  set_uncached_handler(0x100, code, sizeof code);
  hw_icache_invalidate(static_cast<u32>((read_c0_ebase() & 0x1FFFF000u) | KSEG0) + 0x100, sizeof code);
}

// --- the read-ahead cache and cacheflush -----------------------------------------------------

void brcm_inv_prefetch(unsigned long, unsigned long) {
  uintptr_t cbr = (read_c0_brcm_cbr() & ~0x3FFFFu) | 0x80000000u;
  __raw_writel(__raw_readl(cbr) | 0x100u, cbr);
  (void)__raw_readl(cbr);
}

int brcm_cacheflush(unsigned long addr, unsigned long bytes, unsigned int cache) {
  if (cache == RACACHE) {
    brcm_inv_prefetch(0, 0);
    return 0;
  }
  if (cache & ICACHE) {
    flush_icache_range(addr, addr + bytes);
    return 0;
  }
  if (cache & DCACHE) {
    if (bytes == 0 || bytes >= dcache_size) {
      r4k_blast_dcache();
      r4k_blast_scache();
      hw_sync();
      return 0;
    }
    // The walk: every page of the range must be present in the caller's page tables.
    mm_struct* mm = current->mm;
    for (unsigned long pg = addr & PAGE_MASK; pg < addr + bytes; pg += PAGE_SIZE) {
      if (!pte_present(user_pte(mm, pg))) return -EFAULT;
      r4k_blast_dcache_page(pg);
      r4k_blast_scache_page(pg);
    }
  }
  if (cache & RACACHE) brcm_inv_prefetch(0, 0);
  hw_sync();
  return 0;
}

long sys_cacheflush(unsigned long addr, unsigned long bytes, unsigned int cache) {
  if (bytes == 0) return 0;
  if (!__access_ok(static_cast<u32>(addr), static_cast<u32>(bytes), get_fs())) return -EFAULT;
  return brcm_cacheflush(addr, bytes, cache);
}

void brcm_get_cache_info(brcm_cache_info* info) {
  info->max_writeback = 64;
  info->max_writethrough = 256;
  info->prefetch_enabled = 1;
}

}  // namespace krevo
