// TLB maintenance of the calling processor, address-space identifiers and the TLB
// start-up. The TLB is shared by both hardware threads; Wired, EntryHi and the other
// CP0 registers are per thread, and both threads keep one Wired (tlb_shared_wired).
#include <krevo/errno.h>
#include <krevo/init.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/spinlock.h>
#include <krevo/wait.h>
#include "asm/cpu-info.h"
#include "asm/irqflags.h"
#include "asm/tlbex.h"
#include "asm/mipsregs.h"
#include "asm/mmu_context.h"
#include "asm/pgtable.h"
#include "asm/tlbflush.h"

namespace krevo {

int ntlb;
int temp_tlb_entry;
unsigned tlb_shared_wired;

namespace {

// --- the hardware walker's pause bracket -------------------------------------------------

constexpr u32 PWCTL_PWEN = 1u << 31;
unsigned htw_paused[NR_CPUS];

void htw_stop() {
  if (!cpu_has_htw()) return;
  unsigned cpu = smp_processor_id();
  if (htw_paused[cpu]++ == 0) write_c0(6, 6, read_c0(6, 6) & ~PWCTL_PWEN);
}
void htw_start() {
  if (!cpu_has_htw()) return;
  unsigned cpu = smp_processor_id();
  if (--htw_paused[cpu] == 0) write_c0(6, 6, read_c0(6, 6) | PWCTL_PWEN);
}

// Interrupts off, the shared TLB lock held, EntryHi saved and the walker paused for the
// scope.
class TlbScope {
 public:
  TlbScope() {
    local_irq_save(flags_);
    tlb_shared_lock_acquire();
    old_hi_ = read_c0_entryhi();
    htw_stop();
  }
  ~TlbScope() {
    write_c0_entryhi(old_hi_);
    htw_start();
    tlb_shared_lock_release();
    local_irq_restore(flags_);
  }
  TlbScope(const TlbScope&) = delete;
  TlbScope& operator=(const TlbScope&) = delete;
  u32 entryhi() const { return old_hi_; }

 private:
  unsigned long flags_;
  u32 old_hi_;
};

u32 dead_entryhi(unsigned index) {
  return unique_entryhi(index) | (cpu_has_tlbinv() ? 0x400u : 0u);
}

// Overwrites the entry at index with its dead entry.
void kill_entry(unsigned index) {
  write_c0_entrylo0(0);
  write_c0_entrylo1(0);
  write_c0_entryhi(dead_entryhi(index));
  write_c0_index(index);
  tlb_write_indexed();
}

// Kills the entry EntryHi = hi matches, if one does.
void probe_and_kill(u32 hi) {
  write_c0_entryhi(hi);
  tlb_probe();
  u32 index = read_c0_index();
  if (!(index & 0x80000000u)) kill_entry(index);
}

// Ranges of more pairs than this are not probed pair by pair.
unsigned long probe_limit() {
  const cpu_data_entry& c = current_cpu_data();
  return c.tlbsizeftlbsets ? c.tlbsize / 8 : c.tlbsize / 2;
}

// --- the ASID counter ----------------------------------------------------------------------

// One counter for the whole TLB. active[c] is the context word processor c's EntryHi
// holds, active_mm[c] the space it belongs to (null before the first switch);
// reserved[c] the ASID of processor c carried into the current version.
struct asid_state {
  spinlock_t lock;
  u32 counter = ASID_FIRST_VERSION;
  u32 active[NR_CPUS] = {};
  mm_struct* active_mm[NR_CPUS] = {};
  u32 reserved[NR_CPUS] = {};
};
asid_state asids;

// Whether the context word asid was carried into this version for another processor.
bool reserved_asid(u32 asid) {
  for (unsigned o = 0; o < NR_CPUS; o++)
    if (asids.reserved[o] == asid) return true;
  return false;
}

// A new version: one flush for the shared TLB. A processor running while the flush goes
// on may load translations under its ASID behind the flush, so that ASID is carried into
// the new version (its space's context word moves along) and not handed out again in
// it, even after that processor has moved on. Every other ASID of the old version was
// written before the flush and is gone with it.
void new_version(u32 version, unsigned cpu) {
  local_flush_tlb_all();
  for (unsigned o = 0; o < NR_CPUS; o++) {
    asids.reserved[o] = 0;
    mm_struct* mm = asids.active_mm[o];
    if (o == cpu || !mm) continue;
    u32 carried = version | (asids.active[o] & ASID_MASK);
    asids.active[o] = asids.reserved[o] = carried;
    if (cpu_context(o, mm)) WRITE_ONCE(cpu_context(o, mm), carried);
  }
}

// The next free ASID; the lock is held and interrupts are off.
u32 alloc_asid_locked(unsigned cpu) {
  for (;;) {
    u32 asid = asids.counter + 1;
    if (!(asid & ASID_MASK)) {
      if (!asid) asid = ASID_FIRST_VERSION;  // the whole counter wrapped
      new_version(asid & ASID_VERSION_MASK, cpu);
    }
    asids.counter = asid;
    if (!reserved_asid(asid)) return asid;
  }
}

// Loads the context word of mm on this processor into EntryHi; the lock is held.
void load_asid_locked(mm_struct* mm, unsigned cpu) {
  asids.active[cpu] = cpu_context(cpu, mm);
  asids.active_mm[cpu] = mm;
  write_c0_entryhi(cpu_context(cpu, mm) & ASID_MASK);
}

}  // namespace

// --- identifiers ---------------------------------------------------------------------------

u32 asid_cache() { return READ_ONCE(asids.counter); }

bool asid_current(u32 context) { return context && !((context ^ asid_cache()) & ASID_VERSION_MASK); }

void get_new_mmu_context(mm_struct* mm, unsigned cpu) {
  SpinLockIrqSave g(asids.lock);
  WRITE_ONCE(cpu_context(cpu, mm), alloc_asid_locked(cpu));
}

void drop_mmu_context(mm_struct* mm, unsigned cpu) {
  SpinLockIrqSave g(asids.lock);
  if (cpumask_test_cpu(cpu, mm_cpumask(mm))) {
    WRITE_ONCE(cpu_context(cpu, mm), alloc_asid_locked(cpu));
    load_asid_locked(mm, cpu);
  } else {
    WRITE_ONCE(cpu_context(cpu, mm), 0u);
  }
}

void switch_mm(mm_struct* prev, mm_struct* next, task_struct*) {
  unsigned cpu = smp_processor_id();
  unsigned long flags;
  local_irq_save(flags);
  {
    SpinLockGuard g(asids.lock);
    if (!asid_current(cpu_context(cpu, next))) WRITE_ONCE(cpu_context(cpu, next), alloc_asid_locked(cpu));
    load_asid_locked(next, cpu);
  }
  setup_pgd_current(next->pgd);
  if (prev && prev != next) cpumask_clear_cpu(cpu, mm_cpumask(prev));
  cpumask_set_cpu(cpu, mm_cpumask(next));
  local_irq_restore(flags);
}

void activate_mm(mm_struct* prev, mm_struct* next) {
  unsigned cpu = smp_processor_id();
  unsigned long flags;
  local_irq_save(flags);
  {
    SpinLockGuard g(asids.lock);
    WRITE_ONCE(cpu_context(cpu, next), alloc_asid_locked(cpu));
    load_asid_locked(next, cpu);
  }
  setup_pgd_current(next->pgd);
  if (prev && prev != next) cpumask_clear_cpu(cpu, mm_cpumask(prev));
  cpumask_set_cpu(cpu, mm_cpumask(next));
  local_irq_restore(flags);
}

int init_new_context(task_struct*, mm_struct* mm) {
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) cpu_context(cpu, mm) = 0;
  cpumask_clear(mm_cpumask(mm));
  // No delay-slot frame is in use yet.
  spin_lock_init(&mm->context.bd_emupage_lock);
  mm->context.bd_emupage_allocmap = nullptr;
  init_waitqueue_head(&mm->context.bd_emupage_queue);
  return 0;
}

void destroy_context(mm_struct* mm) {
  SpinLockIrqSave g(asids.lock);
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
    if (asids.active_mm[cpu] == mm) asids.active_mm[cpu] = nullptr;
}

// --- flushes -------------------------------------------------------------------------------

void tlb_shared_lock_acquire() {
  for (;;) {
    u32 free = 0;
    if (__atomic_compare_exchange_n(&tlb_shared_lock, &free, 1u, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
    while (__atomic_load_n(&tlb_shared_lock, __ATOMIC_RELAXED)) cpu_relax();
  }
}

void tlb_shared_lock_release() { __atomic_store_n(&tlb_shared_lock, 0u, __ATOMIC_RELEASE); }

unsigned num_wired_entries() {
  u32 w = read_c0_wired();
  return cpu_has_mips_r6() ? (w & 0xFFFF) : w;
}

void local_flush_tlb_all() {
  TlbScope s;
  write_c0_entrylo0(0);
  write_c0_entrylo1(0);
  unsigned w = num_wired_entries();
  // No invalidate-flush instruction on this core: every entry gets its dead entry.
  for (unsigned i = w; i < current_cpu_data().tlbsize; i++) kill_entry(i);
}

void local_flush_tlb_mm(mm_struct* mm) {
  unsigned cpu = smp_processor_id();
  if (!cpu_context(cpu, mm)) return;
  htw_stop();
  drop_mmu_context(mm, cpu);
  htw_start();
}

void local_flush_tlb_range(vm_area_struct* vma, unsigned long start, unsigned long end) {
  mm_struct* mm = vma->owner;
  unsigned cpu = smp_processor_id();
  if (!cpu_context(cpu, mm)) return;
  start &= ~0x1FFFul;
  end = (end + 0x1FFFul) & ~0x1FFFul;
  if ((end - start) / 0x2000 > probe_limit()) {
    local_flush_tlb_mm(mm);
    return;
  }
  TlbScope s;
  for (unsigned long a = start; a < end; a += 0x2000)
    probe_and_kill(static_cast<u32>(a) | (cpu_context(cpu, mm) & ASID_MASK));
}

void local_flush_tlb_kernel_range(unsigned long start, unsigned long end) {
  unsigned long pairs = (((end - start + 4095) / 4096) + 1) / 2;
  if (pairs > probe_limit()) {
    local_flush_tlb_all();
    return;
  }
  TlbScope s;
  start &= ~0x1FFFul;
  end = (end + 0x1FFFul) & ~0x1FFFul;
  for (unsigned long a = start; a < end; a += 0x2000) probe_and_kill(static_cast<u32>(a));
}

void local_flush_tlb_page(vm_area_struct* vma, unsigned long page) {
  unsigned cpu = smp_processor_id();
  u32 ctx = cpu_context(cpu, vma->owner);
  if (!ctx) return;
  TlbScope s;
  probe_and_kill(static_cast<u32>(page & ~0x1FFFul) | (ctx & ASID_MASK));
}

void local_flush_tlb_one(unsigned long vaddr) {
  TlbScope s;
  probe_and_kill(static_cast<u32>(vaddr & ~0x1FFFul));
}

void __update_tlb(vm_area_struct* vma, unsigned long address, pte_t) {
  if (!current->mm || current->mm != vma->owner) return;
  TlbScope s;
  address &= ~0x1FFFul;
  write_c0_entryhi(static_cast<u32>(address) | (s.entryhi() & ASID_MASK));
  tlb_probe();
  pgd_t* pgd = vma->owner->pgd + (address >> PGDIR_SHIFT);
  pte_t* even = pgd->table + ((address >> _PFN_SHIFT) & 0x3FE);
  u32 index = read_c0_index();
  write_c0_entrylo0(pte_to_entrylo(even[0].pte));
  write_c0_entrylo1(pte_to_entrylo(even[1].pte));
  if (index & 0x80000000u)
    tlb_write_random();
  else
    tlb_write_indexed();
}

void add_wired_entry(u32 entrylo0, u32 entrylo1, u32 entryhi, u32 pagemask) {
  {
    TlbScope s;
    u32 old_pagemask = read_c0_pagemask();
    unsigned w = num_wired_entries();
    write_c0_wired(w + 1);
    write_c0_index(w);
    write_c0_pagemask(pagemask);
    write_c0_entryhi(entryhi);
    write_c0_entrylo0(entrylo0);
    write_c0_entrylo1(entrylo1);
    tlb_write_indexed();
    write_c0_pagemask(old_pagemask);
  }
  local_flush_tlb_all();
}

int add_temporary_entry(u32 entrylo0, u32 entrylo1, u32 entryhi, u32 pagemask) {
  TlbScope s;
  u32 old_pagemask = read_c0_pagemask();
  if (temp_tlb_entry < static_cast<int>(num_wired_entries())) {
    pr_warn("No TLB space left for add_temporary_entry\n");
    return -ENOSPC;
  }
  write_c0_index(static_cast<u32>(temp_tlb_entry--));
  write_c0_pagemask(pagemask);
  write_c0_entryhi(entryhi);
  write_c0_entrylo0(entrylo0);
  write_c0_entrylo1(entrylo1);
  tlb_write_indexed();
  write_c0_pagemask(old_pagemask);
  return 0;
}

// --- start-up ------------------------------------------------------------------------------

int set_ntlb(char* str) {
  get_option(&str, &ntlb);
  return 1;
}

int r4k_tlb_init_pm() { return 0; }
arch_initcall(r4k_tlb_init_pm);

void tlb_init() {
  write_c0_pagemask(0);
  if (read_c0_pagemask() != 0) panic("MMU doesn't support PAGE_SIZE=0x%lx", 4096ul);
  write_c0_wired(0);
  write_c0_pagegrain(read_c0_pagegrain() | 0xC0000000u);
  temp_tlb_entry = static_cast<int>(current_cpu_data().tlbsize) - 1;
  local_flush_tlb_all();
  if (ntlb) {
    int n = static_cast<int>(current_cpu_data().tlbsize);
    if (ntlb > 1 && ntlb <= n) {
      unsigned wired = static_cast<unsigned>(n - ntlb);
      write_c0_wired(wired);
      write_c0_index(wired - 1);
      printk("Restricting TLB to %d entries\n", ntlb);
    } else {
      printk("Ignoring invalid argument ntlb=%d\n", ntlb);
    }
  }
  tlb_shared_wired = num_wired_entries();
  build_tlb_refill_handler();
}

}  // namespace krevo
