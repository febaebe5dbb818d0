// The platform's memory windows: the fixed register and RAM windows behind ioremap, the
// wired upper-memory entries, /dev/mem caching, the coherent window in which uncached
// views of DMA buffers are built page by page, and the RAM wrap-around check.
//
// Native code reaches a page of the mapped windows only through the board's mirror of the
// page-table or TLB entry that maps it (hw_map_window), written and cleared with it.
#include <krevo/fs.h>
#include <krevo/init.h>
#include <krevo/kernel.h>
#include <krevo/list.h>
#include <krevo/lock_guard.h>
#include <krevo/printk.h>
#include <krevo/slab.h>
#include <krevo/spinlock.h>
#include "asm/brcmstb_memory.h"
#include "asm/cacheflush.h"
#include "asm/cpu-info.h"
#include "asm/hosted.h"
#include "asm/io.h"
#include "asm/kmap_coherent.h"
#include "asm/irqflags.h"
#include "asm/mipsregs.h"
#include "asm/page.h"
#include "asm/pgtable.h"
#include "asm/smp.h"
#include "asm/tlbflush.h"

namespace krevo {

// Board start-up sets it from the boot loader's environment or the RAM probe.

namespace {

// EntryLo of a 64 MB page at physical p, cacheable non-coherent, dirty, valid, global.
constexpr u32 upper_lo(u32 phys) { return (phys >> 12 << 6) | (3u << 3) | 0x7; }
constexpr u32 PM_64M = 0x07FFE000u;

}  // namespace

const tlb_entry_regs uppermem_mappings[UPPERMEM_ENTRIES] = {
    {upper_lo(0x40000000u), upper_lo(0x44000000u), 0xC0000000u, PM_64M},
    {upper_lo(0x48000000u), upper_lo(0x4C000000u), 0xC8000000u, PM_64M},
};
static_assert(upper_lo(0x40000000u) == 0x0100001Fu);

namespace {

void write_entry(unsigned index, u32 hi, u32 lo0, u32 lo1, u32 pagemask) {
  write_c0_index(index);
  write_c0_pagemask(pagemask);
  write_c0_entryhi(hi);
  write_c0_entrylo0(lo0);
  write_c0_entrylo1(lo1);
  tlb_write_indexed();
}

// The upper-memory entries at Wired and up; Wired is raised past them.
void install_uppermem() {
  unsigned w = read_c0_wired();
  write_c0_wired(w + UPPERMEM_ENTRIES);
  for (unsigned i = 0; i < UPPERMEM_ENTRIES; i++) {
    const tlb_entry_regs& e = uppermem_mappings[i];
    write_entry(w + i, e.entryhi, e.entrylo0, e.entrylo1, e.pagemask);
  }
  write_c0_pagemask(0);
}

}  // namespace

void plat_wired_tlb_setup() {
  write_c0_entrylo0(0);
  write_c0_entrylo1(0);
  write_c0_pagemask(0);
  write_c0_wired(0);
  unsigned n = ((read_c0_config1() >> 25) & 0x3F) + 1;
  for (unsigned i = 0; i < n; i++) write_entry(i, unique_entryhi(i), 0, 0, 0);
  install_uppermem();
}

void brcm_tlb_init() {
  if (smp_processor_id() == 0) {
    tlb_init();
    install_uppermem();
    kmap_coherent_init();  // the processors' blocks for coloured mappings
    tlb_shared_wired = num_wired_entries();  // what the other thread's Wired copies
    return;
  }
  // The other thread shares CPU 0's TLB and leaves it alone. Its Wired is its own: it
  // counts every entry CPU 0 wired (the upper-memory entries, "ntlb=", the blocks of
  // coloured mappings), so its random writes pass them by.
  current_cpu_data().tlbsize = cpu_data[0].tlbsize;
  cpu_cache_init_secondary();  // and its caches, whose geometry the whole-cache routines read
  write_c0_wired(tlb_shared_wired ? tlb_shared_wired : UPPERMEM_ENTRIES);
  build_tlb_refill_handler();
}

uintptr_t plat_ioremap(phys_addr_t offset, unsigned long size, unsigned long flags) {
  u32 end = offset + size;
  if (size == 0 || end - 1 < offset) return 0;
  if (offset > 0x40000000u || end > 0x40000000u) return 0;
  if (flags == _CACHE_CACHABLE_NONCOHERENT) return offset + KSEG0;
  if (flags == _CACHE_UNCACHED && offset >= IO_REG_PHYS && end <= IO_REG_END) return offset + KSEG0;
  return 0;
}

int plat_iounmap(const volatile void __iomem* addr) {
  uintptr_t a = reinterpret_cast<uintptr_t>(addr);
  return a >= 0x80000000u && a <= 0xBFFFFFFFu;
}

int __uncached_access(const filp* f, phys_addr_t phys) {
  if (f->open_flags & (O_DSYNC | __O_SYNC)) return 1;
  return (phys >= IO_REG_PHYS && phys < IO_REG_END) || phys >= 0xA0000000u;
}

// --- the coherent window ----------------------------------------------------------------

namespace {

struct consistent_region {
  list_head list;
  unsigned long vm_start, vm_end;
  phys_addr_t phys;
  int vm_active;
};

// The regions in address order.
LIST_HEAD(consistent_head);

DEFINE_SPINLOCK(consistent_lock);
pte_t* consistent_pte;

// The table's slot for a window address.
pte_t* consistent_slot(unsigned long va) {
  return consistent_pte + ((va - CONSISTENT_BASE) >> PAGE_SHIFT);
}

void make_buddy_global(pte_t* ptep) {
  __atomic_fetch_or(&ptep_buddy(ptep)->pte, _PAGE_GLOBAL, __ATOMIC_SEQ_CST);
}

// The first gap of the window that holds size bytes; the record goes in before the
// region that follows it. False when there is none.
bool reserve_window(consistent_region* r, unsigned long size) {
  unsigned long start = CONSISTENT_BASE, end = CONSISTENT_END;
  if (size > end - start) return false;
  list_head* next = &consistent_head;
  consistent_region* c;
  list_for_each_entry(c, &consistent_head, list) {
    if (start + size <= c->vm_start) {
      next = &c->list;
      break;
    }
    start = c->vm_end;
    if (start > end - size) return false;
  }
  if (start + size < start || start + size > end) return false;
  r->vm_start = start;
  r->vm_end = start + size;
  r->vm_active = 1;
  list_add_tail(&r->list, next);
  return true;
}

}  // namespace

int consistent_init() {
  pgd_t* pgd = pgd_offset_k(CONSISTENT_BASE);
  if (!pgd) {
    pr_err("%s: no pud tables\n", "consistent_init");
    return -ENOMEM;
  }
  if (pgd_none(pgd) && (__pte_alloc_kernel(pgd, CONSISTENT_BASE) || pgd_none(pgd))) {
    pr_err("%s: no pte tables\n", "consistent_init");
    return -ENOMEM;
  }
  consistent_pte = pte_offset_kernel(pgd, CONSISTENT_BASE);
  return 0;
}
core_initcall(consistent_init);

int brcm_map_coherent(device*, phys_addr_t phys, size_t size, void** vaddr, gfp_t gfp) {
  // A request is whole pages; none at all maps nothing.
  size = PAGE_ALIGN(size);
  if (!size || !consistent_pte) return -EINVAL;
  auto* r = static_cast<consistent_region*>(kmalloc(sizeof(consistent_region), gfp));
  if (!r) return -EINVAL;
  {
    SpinLockIrqSave g(consistent_lock);
    if (!reserve_window(r, size)) {
      kfree(r);
      return -EINVAL;
    }
  }
  r->phys = phys;
  // The range is the caller's now: its slots are written outside the lock.
  BUG_ON(((r->vm_start ^ (r->vm_end - 1)) & PGDIR_MASK) != 0);
  for (unsigned long off = 0; off < size; off += PAGE_SIZE) {
    pte_t* ptep = consistent_slot(r->vm_start + off);
    BUG_ON(ptep->pte & ~_PAGE_GLOBAL);
    u32 frame = static_cast<u32>((phys + off) >> PAGE_SHIFT);
    WRITE_ONCE(ptep->pte, (frame << _PFN_SHIFT) | _CACHE_UNCACHED | _PAGE_DIRTY | _PAGE_VALID |
                              _PAGE_GLOBAL | _PAGE_MODIFIED | _PAGE_ACCESSED | _PAGE_WRITE |
                              _PAGE_PRESENT);
    make_buddy_global(ptep);
    hw_map_window(static_cast<u32>(r->vm_start + off), frame << PAGE_SHIFT);
  }
  *vaddr = reinterpret_cast<void*>(r->vm_start);
  return 0;
}

phys_addr_t brcm_unmap_coherent(void* vaddr) {
  unsigned long v = reinterpret_cast<unsigned long>(vaddr);
  consistent_region* r = nullptr;
  {
    SpinLockIrqSave g(consistent_lock);
    consistent_region* c;
    list_for_each_entry(c, &consistent_head, list) {
      if (c->vm_active && c->vm_start == v) {
        r = c;
        break;
      }
    }
    if (r) r->vm_active = 0;
  }
  if (!r) {
    pr_err("%s: invalid VA %p\n", "brcm_unmap_coherent", vaddr);
    return 0;
  }
  for (unsigned long a = r->vm_start; a < r->vm_end; a += PAGE_SIZE) {
    // No hardware page walker reads these tables on this core (the probe never finds
    // one), so nothing needs pausing around the change.
    pte_t* ptep = consistent_slot(a);
    hw_unmap_window(static_cast<u32>(a));
    bool buddy_global = READ_ONCE(ptep_buddy(ptep)->pte) & _PAGE_GLOBAL;
    WRITE_ONCE(ptep->pte, buddy_global ? _PAGE_GLOBAL : 0u);
  }
  flush_tlb_kernel_range(r->vm_start, r->vm_end);
  phys_addr_t phys = r->phys;
  {
    SpinLockIrqSave g(consistent_lock);
    list_del(&r->list);
  }
  kfree(r);
  return phys;
}

// --- the RAM wrap-around check --------------------------------------------------------

void __brcm_wraparound_check(phys_addr_t base, phys_addr_t probe, int memc) {
  constexpr u32 uncached_lo = (2u << 3) | 0x7;  // uncached, dirty, valid, global
  unsigned w = read_c0_wired();
  write_entry(w, WRAPAROUND_VA, (base >> 12 << 6) | uncached_lo, (probe >> 12 << 6) | uncached_lo,
              0);
  hw_map_window(WRAPAROUND_VA, base & PAGE_MASK);
  hw_map_window(WRAPAROUND_VA + PAGE_SIZE, probe & PAGE_MASK);
  auto* b = reinterpret_cast<volatile u32*>(WRAPAROUND_VA + (base & ~PAGE_MASK));
  auto* a = reinterpret_cast<volatile u32*>(WRAPAROUND_VA + PAGE_SIZE + (probe & ~PAGE_MASK));

  u32 x = *b;
  *a = *a ^ 0x55555555u;
  hw_sync();
  bool changed1 = *b != x;
  hw_sync();
  *a = *a ^ 0x55555555u;
  hw_sync();
  bool changed2 = *b != x;

  hw_unmap_window(WRAPAROUND_VA);
  hw_unmap_window(WRAPAROUND_VA + PAGE_SIZE);
  write_entry(w, unique_entryhi(w), _PAGE_GLOBAL >> 6, _PAGE_GLOBAL >> 6, 0);
  if (changed1 || changed2)
    panic("DRAM%d wraparound detected at 0x%lx\n", memc, static_cast<unsigned long>(probe));
}

void brcm_wraparound_check() {
  // Controller 1 is not fitted on this chip, so only controller 0 is checked.
  unsigned long probe = brcm_dram0_size_mb << 19;
  if (brcm_dram0_size_mb >= 512) probe += 0x10000000ul;
  __brcm_wraparound_check(0, probe, 0);
}

}  // namespace krevo
