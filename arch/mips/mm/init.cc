// Memory start-up of the processor port (the zone, the release of boot memory, the
// MAARs, the release of start-up memory), the coloured kernel mappings, the zero pages
// and the copies of user pages.
#include <krevo/bootmem.h>
#include <krevo/gfp.h>
#include <krevo/highmem.h>
#include <krevo/kernel.h>
#include <krevo/memblock.h>
#include <krevo/mm.h>
#include <krevo/page-flags.h>
#include <krevo/page_frag.h>
#include <krevo/preempt.h>
#include <krevo/sched.h>
#include <krevo/string.h>
#include "asm/bootinfo.h"
#include "asm/cacheflush.h"
#include "asm/cpu-info.h"
#include "asm/hosted.h"
#include "asm/irqflags.h"
#include "asm/io.h"
#include "asm/kmap_coherent.h"
#include "asm/maar.h"
#include "asm/mipsregs.h"
#include "asm/page.h"
#include "asm/pgtable.h"
#include "asm/tlbflush.h"

namespace krevo {

// --- coloured kernel mappings ------------------------------------------------------------

unsigned kmap_wired_base;

namespace {

// What each processor has mapped: the slot addresses, innermost last.
struct kmap_stack {
  unsigned depth;
  unsigned long va[KMAP_DEPTH];
};
kmap_stack kmap_stacks[NR_CPUS];

constexpr u32 KMAP_BITS = _PAGE_PRESENT | _PAGE_WRITE | _PAGE_ACCESSED | _PAGE_MODIFIED | _PAGE_GLOBAL |
                          _PAGE_VALID | _PAGE_DIRTY;
static_assert(KMAP_BITS == 0x1CF);

unsigned slot_of(unsigned cpu, bool irq, unsigned long addr) {
  return cpu * 2 * KMAP_COLOURS + (irq ? KMAP_COLOURS : 0) + ((addr >> PAGE_SHIFT) & (KMAP_COLOURS - 1));
}
static_assert(2 * 2 * KMAP_COLOURS * NR_CPUS / 2 == KMAP_SLOTS);

void write_wired(unsigned index, u32 hi, u32 lo) {
  u32 old_hi = read_c0_entryhi();
  write_c0_entryhi(hi);
  write_c0_entrylo0(lo);
  write_c0_entrylo1(lo);
  write_c0_index(index);
  tlb_write_indexed();
  write_c0_entryhi(old_hi);
}

}  // namespace

void kmap_coherent_init() {
  // The slots tell the data cache's colours apart only while a way is at most
  // KMAP_COLOURS pages.
  BUG_ON(shm_align_mask >= KMAP_COLOURS * PAGE_SIZE);
  kmap_wired_base = num_wired_entries();
  unsigned end = kmap_wired_base + NR_CPUS * KMAP_DEPTH;
  for (unsigned i = kmap_wired_base; i < end; i++) write_wired(i, unique_entryhi(i), 0);
  write_c0_wired(end);
}

void* __kmap_pgprot(page* pg, unsigned long addr, u32 prot) {
  BUG_ON(Page_dcache_dirty(pg));
  pagefault_disable();
  unsigned long flags;
  local_irq_save(flags);
  unsigned cpu = smp_processor_id();
  kmap_stack& st = kmap_stacks[cpu];
  BUG_ON(st.depth == KMAP_DEPTH);
  unsigned long va = colour_slot_address(slot_of(cpu, in_interrupt(), addr));
  for (unsigned i = 0; i < st.depth; i++) BUG_ON(st.va[i] == va);  // one entry per slot
  u32 pte = static_cast<u32>(page_to_pfn(pg) << PAGE_SHIFT) | prot;
  write_wired(kmap_wired_base + cpu * KMAP_DEPTH + st.depth, static_cast<u32>(va & ~0x1FFFul),
              pte_to_entrylo(pte));
  hw_map_window(static_cast<u32>(va), static_cast<u32>(page_to_phys(pg)));
  st.va[st.depth++] = va;
  local_irq_restore(flags);
  return reinterpret_cast<void*>(va);
}

void* kmap_coherent(page* pg, unsigned long addr) {
  return __kmap_pgprot(pg, addr, static_cast<u32>(_page_cachable_default) | KMAP_BITS);
}

void* kmap_noncoherent(page* pg, unsigned long addr) {
  return __kmap_pgprot(pg, addr, (3u << _CACHE_SHIFT) | KMAP_BITS);
}

void kunmap_coherent() {
  unsigned long flags;
  local_irq_save(flags);
  unsigned cpu = smp_processor_id();
  kmap_stack& st = kmap_stacks[cpu];
  BUG_ON(st.depth == 0);
  unsigned index = kmap_wired_base + cpu * KMAP_DEPTH + --st.depth;
  write_wired(index, unique_entryhi(index) | (cpu_has_tlbinv() ? 0x400u : 0u), 0);
  hw_unmap_window(static_cast<u32>(st.va[st.depth]));
  local_irq_restore(flags);
  pagefault_enable();
  WARN_ON(current->pagefault_disabled < 0);
}

// --- copies of user pages -----------------------------------------------------------------

namespace {

// Whether the kernel may reach the page at a user address's colour.
bool coloured_access(const page* pg) { return page_mapcount(pg) > 0 && !Page_dcache_dirty(pg); }

}  // namespace

void copy_user_highpage(page* to, page* from, unsigned long vaddr, vm_area_struct*) {
  pagefault_disable();
  void* vto = page_address(to);
  if (coloured_access(from)) {
    void* vfrom = kmap_coherent(from, vaddr);
    copy_page(vto, vfrom);
    kunmap_coherent();
  } else {
    copy_page(vto, page_address(from));
  }
  flush_data_cache_page(reinterpret_cast<unsigned long>(vto));
  pagefault_enable();
  smp_mb();
}

void copy_to_user_page(vm_area_struct* vma, page* pg, unsigned long vaddr, void* dst, const void* src,
                       unsigned long len) {
  if (coloured_access(pg)) {
    char* vto = static_cast<char*>(kmap_coherent(pg, vaddr)) + (vaddr & ~PAGE_MASK);
    memcpy(vto, src, len);
    kunmap_coherent();
  } else {
    memcpy(dst, src, len);
    SetPageDcacheDirty(pg);
  }
  if (vma->flags & VM_EXEC) flush_cache_page(vma, vaddr, page_to_pfn(pg));
}

void copy_from_user_page(vm_area_struct*, page* pg, unsigned long vaddr, void* dst, const void* src,
                         unsigned long len) {
  if (coloured_access(pg)) {
    const char* vfrom = static_cast<const char*>(kmap_coherent(pg, vaddr)) + (vaddr & ~PAGE_MASK);
    memcpy(dst, vfrom, len);
    kunmap_coherent();
  } else {
    memcpy(dst, src, len);
    SetPageDcacheDirty(pg);
  }
}

void clear_user_page(void* addr, unsigned long vaddr, page*) {
  clear_page(addr);
  if ((reinterpret_cast<unsigned long>(addr) ^ vaddr) & shm_align_mask & PAGE_MASK)
    flush_data_cache_page(reinterpret_cast<unsigned long>(addr));
}

// --- zero pages ---------------------------------------------------------------------------

unsigned long empty_zero_page;
unsigned long zero_page_mask;

void setup_zero_pages() {
  unsigned order = cpu_has_vce() ? 3 : 0;
  unsigned long addr = __get_free_pages(GFP_KERNEL | __GFP_ZERO, order);
  if (!addr) panic("Oh boy, that early out of memory?");
  page* pg = virt_to_page(reinterpret_cast<void*>(addr));
  split_page(pg, order);
  for (unsigned long i = 0; i < (1ul << order); i++, pg++) {
    SetPageReserved(pg);
    adjust_managed_page_count(pg, -1);
  }
  empty_zero_page = addr;
  zero_page_mask = ((PAGE_SIZE << order) - 1) & PAGE_MASK;
}

// --- memory start-up ----------------------------------------------------------------------

void* high_memory;
unsigned long max_mapnr;

void paging_init() {
  pagetable_init();
  // One zone: every frame of directly mapped memory is ZONE_NORMAL.
  unsigned long max_zone_pfns[MAX_NR_ZONES] = {};
  max_zone_pfns[ZONE_NORMAL] = max_low_pfn;
  free_area_init_nodes(max_zone_pfns);
}

void mem_init() {
  max_mapnr = max_low_pfn;
  high_memory = reinterpret_cast<void*>(KSEG0 + (max_low_pfn << PAGE_SHIFT));
  maar_init();
  free_all_bootmem();
  setup_zero_pages();
  mem_init_print_info(nullptr);
}

namespace {

constexpr int POISON_FREE_INITMEM = 0xcc;

inline bool is_ram_type(long type) { return type == BOOT_MEM_RAM || type == BOOT_MEM_INIT_RAM; }

}  // namespace

int page_is_ram(unsigned long pagenr) {
  for (int i = 0; i < boot_mem_map.nr_map; i++) {
    const boot_mem_map_entry& e = boot_mem_map.map[i];
    if (!is_ram_type(e.type)) continue;
    unsigned long start = (e.addr + PAGE_SIZE - 1) >> PAGE_SHIFT;
    unsigned long end = (e.addr + e.size) >> PAGE_SHIFT;
    if (pagenr >= start && pagenr < end) return 1;
  }
  return 0;
}

void free_init_pages(const char* what, unsigned long begin, unsigned long end) {
  for (unsigned long pfn = (begin + PAGE_SIZE - 1) >> PAGE_SHIFT; pfn < (end >> PAGE_SHIFT); pfn++) {
    page* pg = pfn_to_page(pfn);
    memset(page_address(pg), POISON_FREE_INITMEM, PAGE_SIZE);
    free_reserved_page(pg);
  }
  pr_info("Freeing %s: %ldk freed\n", what, static_cast<long>((end - begin) >> 10));
}

// The start-up sections are the host executable's (docs/ARCHITECTURE.md section 7): no
// board RAM holds them, so there is nothing to give to the page allocator.
void free_initmem() { prom_free_prom_memory(); }

void free_initrd_mem(unsigned long start, unsigned long end) {
  (void)free_reserved_area(reinterpret_cast<void*>(start), reinterpret_cast<void*>(end), POISON_FREE_INITMEM,
                           "initrd");
}

// --- memory accessibility attribute registers ----------------------------------------------

namespace {

// The core completes one coprocessor-0 write before the next instruction reads it.
inline void back_to_back_c0_hazard() { barrier(); }

inline void write_c0_maari(u32 v) {
  hw_mtc0(17, 2, v);
  back_to_back_c0_hazard();
}
inline void write_c0_maar(u32 v) {
  hw_mtc0(17, 1, v);
  back_to_back_c0_hazard();
}
inline u32 read_c0_maari() { return hw_mfc0(17, 2); }
inline u32 read_c0_maar() { return hw_mfc0(17, 1); }

void write_maar_pair(unsigned idx, phys_addr_t lower, phys_addr_t upper, u32 attrs) {
  BUG_ON(lower & (MAAR_ALIGN - 1));
  BUG_ON((upper & (MAAR_ALIGN - 1)) != MAAR_ALIGN - 1);
  attrs |= MIPS_MAAR_VALID;
  write_c0_maari(idx << 1);
  write_c0_maar(maar_upper_reg(upper, attrs));
  write_c0_maari((idx << 1) | 1);
  write_c0_maar(maar_lower_reg(lower, attrs));
}

// What the boot processor configured, replayed on the others.
struct {
  unsigned used;
  maar_range cfgs[3];
} recorded;

}  // namespace

unsigned maar_config(const maar_range* cfg, unsigned num_cfg, unsigned num_pairs) {
  unsigned i;
  for (i = 0; i < min(num_cfg, num_pairs); i++) write_maar_pair(i, cfg[i].lower, cfg[i].upper, cfg[i].attrs);
  return i;
}

__attribute__((weak)) unsigned platform_maar_init(unsigned num_pairs) {
  maar_range cfg[BOOT_MEM_MAP_MAX] = {};
  unsigned num_cfg = 0;
  for (int i = 0; i < boot_mem_map.nr_map; i++) {
    const boot_mem_map_entry& e = boot_mem_map.map[i];
    if (!is_ram_type(e.type)) continue;
    cfg[num_cfg++] = maar_for_range(e.addr, e.size);
  }
  unsigned written = maar_config(cfg, num_cfg, num_pairs);
  if (written < num_cfg) pr_warn("Not enough MAAR pairs (%u) for all bootmem regions (%u)\n", num_pairs, num_cfg);
  return written;
}

bool maar_print_pair(unsigned i, u32 lower, u32 upper) {
  u32 attr = lower & upper;
  phys_addr_t lo = maar_lower_addr(lower), hi = maar_upper_addr(upper);
  pr_info("  [%d]: ", static_cast<int>(i));
  if (!(attr & MIPS_MAAR_VALID)) {
    pr_cont("disabled\n");
    return false;
  }
  pr_cont("%pa-%pa", &lo, &hi);
  if (attr & MIPS_MAAR_S) pr_cont(" speculate");
  pr_cont("\n");
  return true;
}

void maar_init() {
  if (!cpu_has_maar()) return;
  write_c0_maari(~0u);
  unsigned num_maars = read_c0_maari() + 1;
  WARN_ON(num_maars % 2);
  unsigned num_configured;
  bool replay = recorded.used != 0;
  if (!replay) {
    num_configured = platform_maar_init(num_maars / 2);
  } else {
    num_configured = maar_config(recorded.cfgs, recorded.used, num_maars / 2);
    BUG_ON(num_configured != recorded.used);
  }
  for (unsigned i = num_configured * 2; i < num_maars; i++) {
    write_c0_maari(i);
    write_c0_maar(0);
  }
  if (replay) return;
  pr_info("MAAR configuration:\n");
  for (unsigned i = 0; i < num_maars / 2; i++) {
    write_c0_maari(i << 1);
    u32 upper = read_c0_maar();
    write_c0_maari((i << 1) | 1);
    u32 lower = read_c0_maar();
    if (maar_print_pair(i, lower, upper) && num_configured <= ARRAY_SIZE(recorded.cfgs)) {
      recorded.cfgs[recorded.used++] = {maar_lower_addr(lower), maar_upper_addr(upper), lower & upper};
    }
  }
}

}  // namespace krevo
