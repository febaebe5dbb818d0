// TLB dump for the machine-check handler.
#include <krevo/printk.h>
#include "asm/cpu-info.h"
#include "asm/mipsregs.h"
#include "asm/tlbdebug.h"

namespace krevo {

namespace {

constexpr u32 PG_ELPA = 1u << 29;            // PageGrain: large physical addresses enabled
constexpr u32 ENTRYHI_EHINV = 1u << 10;
constexpr int WIDTH = 8;                    // hex digits of a register word

__always_inline u32 read_c0_guestctl1() { return hw_mfc0(10, 4); }
__always_inline void write_c0_guestctl1(u32 v) { hw_mtc0(10, 4, v); }

// The upper words of EntryLo0/1 under extended physical addressing; the board's
// processor has no mfhc0, so they read as 0.
__always_inline u32 read_c0_entrylo_high(unsigned) { return 0; }

const char* msk2str(u32 mask) {
  switch (mask) {
    case 0x00000000: return "4kb";
    case 0x00006000: return "16kb";
    case 0x0001E000: return "64kb";
    case 0x0007E000: return "256kb";
    case 0x001FE000: return "1Mb";
    case 0x007FE000: return "4Mb";
    case 0x01FFE000: return "16Mb";
    case 0x07FFE000: return "64Mb";
    case 0x1FFFE000: return "256Mb";
    case 0x7FFFE000: return "1Gb";
    default: return "";
  }
}

void print_entrylo(u32 lo, u32 hi_word, bool xpa, int pwidth, bool last) {
  u64 pa = static_cast<u64>((lo & 0x3FFFFFFFu) >> 6) << 12;
  if (xpa) pa |= static_cast<u64>(hi_word) << 36;
  pr_cont("ri=%d xi=%d ", (lo >> 31) & 1, (lo >> 30) & 1);
  pr_cont("pa=%0*llx c=%d d=%d v=%d g=%d%s", pwidth, static_cast<unsigned long long>(pa), (lo >> 3) & 7,
          (lo >> 2) & 1, (lo >> 1) & 1, lo & 1, last ? "]\n" : "] [");
}

}  // namespace

void dump_tlb_regs() {
  pr_info("Index    : %0x\n", read_c0_index());
  pr_info("PageMask : %0x\n", read_c0_pagemask());
  if (cpu_has_guestctl1()) pr_info("GuestCtl1: %0x\n", read_c0_guestctl1());
  pr_info("EntryHi  : %0*lx\n", WIDTH, static_cast<unsigned long>(read_c0_entryhi()));
  pr_info("EntryLo0 : %0*lx\n", WIDTH, static_cast<unsigned long>(read_c0_entrylo0()));
  pr_info("EntryLo1 : %0*lx\n", WIDTH, static_cast<unsigned long>(read_c0_entrylo1()));
  pr_info("Wired    : %0x\n", read_c0_wired());
  pr_info("PageGrain: %0x\n", read_c0_pagegrain());
  if (cpu_has_htw()) {
    pr_info("PWField  : %0*lx\n", WIDTH, static_cast<unsigned long>(hw_mfc0(5, 6)));
    pr_info("PWSize   : %0*lx\n", WIDTH, static_cast<unsigned long>(hw_mfc0(5, 7)));
    pr_info("PWCtl    : %0x\n", hw_mfc0(6, 6));
  }
}

void dump_tlb_all() {
  bool gc = cpu_has_guestctl1();
  u32 s_entryhi = read_c0_entryhi();
  u32 s_index = read_c0_index();
  u32 s_pagemask = read_c0_pagemask();
  u32 s_guestctl1 = gc ? read_c0_guestctl1() : 0;
  u32 asid = s_entryhi & 0xFF;
  bool xpa = cpu_has_xpa() && (read_c0_pagegrain() & PG_ELPA);
  int pwidth = xpa ? 11 : 8;

  for (u32 i = 0; i < current_cpu_data().tlbsize; i++) {
    write_c0_index(i);
    tlb_read();
    u32 pagemask = read_c0_pagemask();
    u32 entryhi = read_c0_entryhi();
    u32 entrylo0 = read_c0_entrylo0();
    u32 entrylo1 = read_c0_entrylo1();
    u32 guestctl1 = gc ? read_c0_guestctl1() : 0;

    if (cpu_has_tlbinv() && (entryhi & ENTRYHI_EHINV)) continue;
    // An empty entry parked in the unmapped window.
    if ((entryhi & 0xFFFE0000u) == 0x80000000u) continue;
    if (!((entrylo0 | entrylo1) & 1) && (entryhi & 0xFF) != asid) continue;

    printk("Index: %2d pgmask=%s ", static_cast<int>(i), msk2str(pagemask));
    pr_cont("va=%0*lx asid=%0*lx", WIDTH, static_cast<unsigned long>(entryhi & ~0x1FFFu), 2,
            static_cast<unsigned long>(entryhi & 0xFF));
    if (gc) pr_cont(" gid=%02lx", static_cast<unsigned long>((guestctl1 >> 16) & 0xFF));
    pr_cont("\n\t[");
    print_entrylo(entrylo0, read_c0_entrylo_high(0), xpa, pwidth, false);
    print_entrylo(entrylo1, read_c0_entrylo_high(1), xpa, pwidth, true);
  }
  printk("\n");

  write_c0_entryhi(s_entryhi);
  write_c0_index(s_index);
  write_c0_pagemask(s_pagemask);
  if (gc) write_c0_guestctl1(s_guestctl1);
}

}  // namespace krevo
