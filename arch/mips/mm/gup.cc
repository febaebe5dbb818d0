// Pinning user pages (interim: there are no page tables yet, so a page is pinned when
// the TLB maps it for the current address space, valid, and writable when asked).
#include <krevo/errno.h>
#include <krevo/mm.h>
#include "asm/irqflags.h"
#include "asm/mipsregs.h"
#include "asm/tlbflush.h"

namespace krevo {

namespace {

constexpr u32 ENTRYLO_V = 1u << 1, ENTRYLO_D = 1u << 2;

// The page the TLB maps at addr for address space asid, or null.
page* tlb_lookup(u32 addr, u32 asid, bool write) {
  write_c0_entryhi((addr & ~0x1FFFu) | asid);
  tlb_probe();
  u32 index = read_c0_index();
  if (index & 0x80000000u) return nullptr;
  tlb_read();
  u32 mask = read_c0_pagemask();
  u32 size = ((mask | 0x1FFFu) + 1) >> 1;  // bytes of each half of the pair
  u32 lo = (addr & size) ? read_c0_entrylo1() : read_c0_entrylo0();
  if (!(lo & ENTRYLO_V) || (write && !(lo & ENTRYLO_D))) return nullptr;
  unsigned long pfn = ((lo & 0x3FFFFFFFu) >> 6) + ((addr & (size - 1)) >> PAGE_SHIFT);
  return pfn_valid(pfn) ? pfn_to_page(pfn) : nullptr;
}

}  // namespace

int get_user_pages_fast(unsigned long start, int nr_pages, int write, page** pages) {
  if (nr_pages <= 0) return 0;
  unsigned long flags;
  local_irq_save(flags);
  u32 s_entryhi = read_c0_entryhi(), s_index = read_c0_index(), s_pagemask = read_c0_pagemask();
  u32 s_lo0 = read_c0_entrylo0(), s_lo1 = read_c0_entrylo1();
  u32 asid = s_entryhi & 0xFF;
  int n = 0;
  for (; n < nr_pages; n++) {
    unsigned long addr = start + static_cast<unsigned long>(n) * PAGE_SIZE;
    if (addr >= 0x80000000ul) break;
    page* p;
    {
      TlbLock tlb;  // the other thread writes no entry between the probe and the read
      p = tlb_lookup(static_cast<u32>(addr), asid, write);
    }
    if (!p) break;
    get_page(p);
    pages[n] = p;
  }
  write_c0_entrylo0(s_lo0);
  write_c0_entrylo1(s_lo1);
  write_c0_pagemask(s_pagemask);
  write_c0_index(s_index);
  write_c0_entryhi(s_entryhi);
  local_irq_restore(flags);
  return n ? n : -EFAULT;
}

}  // namespace krevo
