// The TLB exception handlers, generated at start-up with the micro-assembler for the
// processor the probe found.
//
// The refill handler loads an even/odd pair of page-table entries through the current
// directory (an empty directory entry names invalid_pte_table, so it needs no test) and
// writes them at a random index. The load, store and modify handlers find the faulting
// entry, mark it accessed and valid (a read) or also modified and dirty (a write) with a
// load-linked/store-conditional pair, and rewrite the TLB pair at the index tlbp found;
// what they cannot settle goes to the native slow-path stubs. The handlers and the
// directory set-up routine are generated once, on the boot processor; every processor
// generates and installs the refill handler at the exception base.
//
// Where the processors are hardware threads sharing one TLB, a TLB write of one thread
// can land between another's probe and its write: the probed slot then holds a different
// pair, and a tlbr there would take that pair's EntryHi (address and ASID) for the
// rewrite. So on such a processor every TLB write of the handlers takes the shared TLB
// lock (`tlb_shared_lock`, also taken by the kernel's own probe-and-write sequences):
// the refill handler around a probe and its random write (which it skips when the other
// thread loaded the pair meanwhile), the other handlers from before their probe to their
// indexed write, leaving without a write when the probe finds nothing.
#include "asm/tlbex.h"

#include <krevo/cpumask.h>
#include <krevo/kernel.h>
#include <krevo/printk.h>
#include <krevo/string.h>
#include "asm/cacheflush.h"
#include "asm/cpu-info.h"
#include "asm/hosted.h"
#include "asm/mipsregs.h"
#include "asm/traps.h"
#include "asm/uasm.h"

namespace krevo {

// The set-up routine's space holds `b .` until it is generated; the handlers' are zero.
u32 tlbmiss_handler_setup_pgd_space[SETUP_PGD_WORDS] = {0x1000FFFFu};
u32 handle_tlbl[TLBCHANGE_WORDS];
u32 handle_tlbs[TLBCHANGE_WORDS];
u32 handle_tlbm[TLBCHANGE_WORDS];
u32 tlb_handler[TLB_HANDLER_WORDS];
u32 final_handler[REFILL_WORDS];
u32 pgd_current[NR_CPUS];
alignas(64) u32 handler_reg_save[2 * 16];
alignas(64) u32 tlb_shared_lock;
u32 kscratch_used_mask;
int scratch_reg = -1, pgd_reg = -1;
u8 fill_includes_sw_bits;

namespace {

using namespace uasm_reg;

// Coprocessor-0 registers the handlers use.
constexpr unsigned C0_INDEX = 0, C0_ENTRYLO0 = 2, C0_ENTRYLO1 = 3, C0_CONTEXT = 4, C0_BADVADDR = 8,
                   C0_KSCRATCH = 31;

enum label_id : int { label_leave = 1, label_retry, label_slow, label_go_around, label_ldpte, label_lock,
                      label_written };

uasm_label labels[128];
uasm_reloc relocs[128];
int run_once;

u32 addr_of(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

// One routine being generated: the write pointer, its bounds, labels and relocations.
struct gen {
  const tlbex_variant& v;
  const tlbex_addrs& a;
  u32* p;
  uasm_label* l;
  uasm_reloc* r;
};

gen start(const tlbex_variant& v, const tlbex_addrs& a, u32* buf) {
  memset(labels, 0, sizeof labels);
  memset(relocs, 0, sizeof relocs);
  return gen{v, a, buf, labels, relocs};
}

// EntryLo from a page-table entry: one rotate when the software bits fit in the fill
// bits, else shift them out first.
void conv(gen& g, unsigned reg) {
  if (g.v.fill_includes_sw_bits) {
    uasm_i_rotr(&g.p, reg, reg, 6);
  } else {
    uasm_i_srl(&g.p, reg, reg, 4);
    uasm_i_rotr(&g.p, reg, reg, 2);
  }
}

enum class tlbw { random, indexed };

void tlb_write(gen& g, tlbw kind) {
  if (g.v.r6) uasm_i_ehb(&g.p);
  if (g.v.r4kc) uasm_i_nop(&g.p);
  if (kind == tlbw::random)
    uasm_i_tlbwr(&g.p);
  else
    uasm_i_tlbwi(&g.p);
}

// Rows 1-9 of the refill sequence: the address of the directory entry in `ptr`, with
// `tmp` as scratch.
void load_pgd_entry(gen& g, unsigned tmp, unsigned ptr) {
  if (g.v.pgd_reg >= 0) {
    uasm_i_mfc0(&g.p, ptr, C0_KSCRATCH, static_cast<unsigned>(g.v.pgd_reg));
    uasm_i_mfc0(&g.p, tmp, C0_BADVADDR, 0);
  } else {
    uasm_i_mfc0(&g.p, ptr, C0_CONTEXT, 0);
    uasm_i_lui(&g.p, tmp, uasm_rel_hi(g.a.pgd_current));
    uasm_i_srl(&g.p, ptr, ptr, 23);
    uasm_i_addu(&g.p, ptr, tmp, ptr);
    uasm_i_mfc0(&g.p, tmp, C0_BADVADDR, 0);
    uasm_i_lw(&g.p, ptr, uasm_rel_lo(g.a.pgd_current), ptr);
  }
  uasm_i_srl(&g.p, tmp, tmp, PGDIR_SHIFT);
  uasm_i_sll(&g.p, tmp, tmp, 2);
  uasm_i_addu(&g.p, ptr, ptr, tmp);
}

// Spins until the shared TLB lock is this processor's, with `tmp` and `ptr` as scratch.
void lock_shared_tlb(gen& g, unsigned tmp, unsigned ptr) {
  uasm_i_lui(&g.p, ptr, uasm_rel_hi(g.a.tlb_lock));
  uasm_build_label(&g.l, g.p, label_lock);
  uasm_i_ll(&g.p, tmp, uasm_rel_lo(g.a.tlb_lock), ptr);
  uasm_il_bnez(&g.p, &g.r, tmp, label_lock);
  uasm_i_addiu(&g.p, tmp, zero, 1);
  uasm_i_sc(&g.p, tmp, uasm_rel_lo(g.a.tlb_lock), ptr);
  uasm_il_beqz(&g.p, &g.r, tmp, label_lock);
  uasm_i_nop(&g.p);
}

void unlock_shared_tlb(gen& g, unsigned tmp) {
  uasm_i_lui(&g.p, tmp, uasm_rel_hi(g.a.tlb_lock));
  uasm_i_sw(&g.p, zero, uasm_rel_lo(g.a.tlb_lock), tmp);
}

void check_space(const u32* p, const u32* end, const char* what) {
  if (p >= end) panic("%s", what);
}

// The work registers of the load, store and modify handlers.
struct work_regs {
  unsigned w1, w2, w3;
};

work_regs head(gen& g) {
  work_regs w{};
  if (g.v.scratch_reg >= 0) {
    uasm_i_mtc0(&g.p, at, C0_KSCRATCH, static_cast<unsigned>(g.v.scratch_reg));
    w = {k0, k1, at};
  } else {
    if (g.v.smp) {
      uasm_i_mfc0(&g.p, k0, C0_CONTEXT, 0);
      uasm_i_srl(&g.p, k0, k0, 25);
      uasm_i_sll(&g.p, k0, k0, 6);
      UASM_i_LA(&g.p, k1, static_cast<long>(g.a.handler_reg_save));
      uasm_i_addu(&g.p, k0, k0, k1);
    } else {
      UASM_i_LA(&g.p, k0, static_cast<long>(g.a.handler_reg_save));
    }
    uasm_i_sw(&g.p, at, 0, k0);
    uasm_i_sw(&g.p, v0, 4, k0);
    w = {k1, at, v0};
  }
  load_pgd_entry(g, w.w1, w.w2);
  uasm_i_mfc0(&g.p, w.w1, C0_BADVADDR, 0);
  uasm_i_lw(&g.p, w.w2, 0, w.w2);
  uasm_i_srl(&g.p, w.w1, w.w1, 10);
  uasm_i_andi(&g.p, w.w1, w.w1, 0xFFC);
  uasm_i_addu(&g.p, w.w2, w.w2, w.w1);
  if (g.v.shared_tlb) lock_shared_tlb(g, w.w1, w.w3);
  uasm_build_label(&g.l, g.p, label_retry);
  uasm_i_ll(&g.p, w.w1, 0, w.w2);
  if (!g.v.r4kc) {
    uasm_i_tlbp(&g.p);
    if (g.v.htw || g.v.shared_tlb) {
      // The walker, or the other thread before the lock was taken, may have replaced
      // the entry: leave, and the access is retried.
      uasm_i_ehb(&g.p);
      uasm_i_mfc0(&g.p, w.w3, C0_INDEX, 0);
      uasm_il_bltz(&g.p, &g.r, w.w3, label_leave);
      uasm_i_nop(&g.p);
    }
  }
  return w;
}

void restore_work_regs(gen& g) {
  if (g.v.scratch_reg >= 0) {
    uasm_i_mfc0(&g.p, at, C0_KSCRATCH, static_cast<unsigned>(g.v.scratch_reg));
  } else {
    uasm_i_lw(&g.p, at, 0, k0);
    uasm_i_lw(&g.p, v0, 4, k0);
  }
}

void tail(gen& g, const work_regs& w) {
  uasm_i_ori(&g.p, w.w2, w.w2, sizeof(pte_t));
  uasm_i_xori(&g.p, w.w2, w.w2, sizeof(pte_t));
  uasm_i_lw(&g.p, w.w1, 0, w.w2);
  uasm_i_lw(&g.p, w.w2, sizeof(pte_t), w.w2);
  conv(g, w.w1);
  uasm_i_mtc0(&g.p, w.w1, C0_ENTRYLO0, 0);
  conv(g, w.w2);
  uasm_i_mtc0(&g.p, w.w2, C0_ENTRYLO1, 0);
  tlb_write(g, tlbw::indexed);
  uasm_build_label(&g.l, g.p, label_leave);
  if (g.v.shared_tlb) unlock_shared_tlb(g, w.w3);
  restore_work_regs(g);
  uasm_i_eret(&g.p);
}

// Marks the entry with `bits`, retrying when another writer came between, then the tail.
void update_entry(gen& g, const work_regs& w, unsigned bits) {
  uasm_i_ori(&g.p, w.w1, w.w1, bits);
  uasm_i_sc(&g.p, w.w1, 0, w.w2);
  uasm_il_beqz(&g.p, &g.r, w.w1, label_retry);
  uasm_i_nop(&g.p);
  tail(g, w);
}

void slow_path(gen& g, const work_regs& w, u32 target) {
  uasm_build_label(&g.l, g.p, label_slow);
  if (g.v.shared_tlb) unlock_shared_tlb(g, w.w3);
  restore_work_regs(g);
  uasm_i_j(&g.p, target & 0x0FFFFFFFu);
  uasm_i_nop(&g.p);
}

u32* finish(gen& g, u32* end, const char* overflow) {
  check_space(g.p, end, overflow);
  uasm_resolve_relocs(relocs, labels);
  return g.p;
}

// A jump reaches only its own 256 MB region.
void check_region(const u32* from, u32 target) {
  BUG_ON((addr_of(from) & 0xF0000000u) != (target & 0xF0000000u));
}

}  // namespace

bool entrylo_fill_includes_sw_bits(u32 readback) {
  u32 v = readback & ~0xC000003Fu;
  int w = 0;
  for (int b = 31; b >= 0; b--) {
    if (v & (1u << b)) {
      w = b + 1;
      break;
    }
  }
  int pabits = w + 6;
  int fill = 32 - pabits > 0 ? 32 - pabits : 0;
  fill -= fill < 2 ? fill : 2;
  return fill >= 4;
}

namespace {

// The lowest KScratch select the processor has and nobody took, now taken; or -1.
int allocate_kscratch_in(u32 have, u32* used) {
  u32 free = have & ~*used & 0xFF;
  if (!free) return -1;
  int r = __builtin_ctz(free);
  *used |= 1u << r;
  return r;
}

}  // namespace

tlbex_variant tlbex_choose(const cpu_data_entry& c, u32 entrylo_readback, bool smp, u32* used_mask) {
  tlbex_variant v{};
  v.fill_includes_sw_bits = entrylo_fill_includes_sw_bits(entrylo_readback);
  v.ldpte = c.options & MIPS_CPU_LDPTE;
  if (v.ldpte) *used_mask |= 0x80;
  v.scratch_reg = allocate_kscratch_in(c.kscratch_mask, used_mask);
  v.pgd_reg = allocate_kscratch_in(c.kscratch_mask, used_mask);
  v.smp = smp;
  v.r4kc = (c.processor_id & 0xFFFF00u) == 0x018000u;
  v.r6 = c.isa_level & MIPS_CPU_ISA_R6;
  v.rixiex = c.options & MIPS_CPU_RIXIEX;
  v.htw = c.options & MIPS_CPU_HTW;
  v.shared_tlb = smp && (c.cputype == CPU_BMIPS4350 || c.cputype == CPU_BMIPS4380);
  return v;
}

u32* build_setup_pgd(u32* buf, u32* end, const tlbex_variant& v, const tlbex_addrs& a) {
  gen g = start(v, a, buf);
  uasm_i_mfc0(&g.p, a1, C0_CONTEXT, 0);
  uasm_i_srl(&g.p, a1, a1, 23);
  uasm_i_lui(&g.p, a2, uasm_rel_hi(a.pgd_current));
  uasm_i_addu(&g.p, a2, a2, a1);
  uasm_i_sw(&g.p, a0, uasm_rel_lo(a.pgd_current), a2);
  uasm_i_jr(&g.p, ra);
  if (v.pgd_reg >= 0)
    uasm_i_mtc0(&g.p, a0, C0_KSCRATCH, static_cast<unsigned>(v.pgd_reg));
  else
    uasm_i_nop(&g.p);
  return finish(g, end, "tlbmiss_handler_setup_pgd space exceeded");
}

u32* build_r4000_tlb_refill_handler(u32* buf, u32* end, const tlbex_variant& v, const tlbex_addrs& a) {
  gen g = start(v, a, buf);
  load_pgd_entry(g, k0, k1);
  uasm_i_mfc0(&g.p, k0, C0_CONTEXT, 0);
  uasm_i_lw(&g.p, k1, 0, k1);
  uasm_i_srl(&g.p, k0, k0, 1);
  uasm_i_andi(&g.p, k0, k0, 0xFF8);
  uasm_i_addu(&g.p, k1, k1, k0);
  uasm_i_lw(&g.p, k0, 0, k1);
  uasm_i_lw(&g.p, k1, sizeof(pte_t), k1);
  conv(g, k0);
  uasm_i_mtc0(&g.p, k0, C0_ENTRYLO0, 0);
  conv(g, k1);
  uasm_i_mtc0(&g.p, k1, C0_ENTRYLO1, 0);
  if (g.v.shared_tlb) {
    lock_shared_tlb(g, k1, k0);
    uasm_i_tlbp(&g.p);
    uasm_i_ehb(&g.p);
    uasm_i_mfc0(&g.p, k1, C0_INDEX, 0);
    uasm_il_bgez(&g.p, &g.r, k1, label_written);  // the other thread loaded the pair
    uasm_i_nop(&g.p);
    tlb_write(g, tlbw::random);
    uasm_build_label(&g.l, g.p, label_written);
    unlock_shared_tlb(g, k0);
  } else {
    tlb_write(g, tlbw::random);
  }
  uasm_i_eret(&g.p);
  if (g.p > end) panic("TLB refill handler space exceeded");
  uasm_resolve_relocs(relocs, labels);
  return g.p;
}

namespace {

// A load, store or modify handler: the head, the handler's test of the entry (which
// branches to the slow point), the entry update with `bits` and the tail, then the slow
// point's jump to `target`.
template <class Test>
u32* tlbchange_handler(u32* buf, u32* end, const tlbex_variant& v, const tlbex_addrs& a, u32 target,
                       unsigned bits, const char* overflow, Test test) {
  gen g = start(v, a, buf);
  check_region(buf, target);
  const work_regs w = head(g);
  test(g, w);
  update_entry(g, w, bits);
  slow_path(g, w, target);
  return finish(g, end, overflow);
}

constexpr unsigned kReadBits = _PAGE_ACCESSED | _PAGE_VALID;
constexpr unsigned kWriteBits = _PAGE_ACCESSED | _PAGE_MODIFIED | _PAGE_VALID | _PAGE_DIRTY;

}  // namespace

u32* build_r4000_tlb_load_handler(u32* buf, u32* end, const tlbex_variant& v, const tlbex_addrs& a) {
  return tlbchange_handler(buf, end, v, a, a.fault_0, kReadBits, "TLB load handler fastpath space exceeded",
                           [&v](gen& g, const work_regs& w) {
    uasm_i_andi(&g.p, w.w3, w.w1, _PAGE_PRESENT);
    uasm_il_beqz(&g.p, &g.r, w.w3, label_slow);
    if (v.r4kc) uasm_i_tlbp(&g.p);
    if (v.rixiex) return;
    // A valid entry can only have faulted on read or execute inhibit: the slow path.
    uasm_i_andi(&g.p, w.w3, w.w1, _PAGE_VALID);
    uasm_il_beqz(&g.p, &g.r, w.w3, label_go_around);
    uasm_i_nop(&g.p);
    uasm_i_tlbr(&g.p);
    uasm_i_ehb(&g.p);
    uasm_i_andi(&g.p, w.w3, w.w2, sizeof(pte_t));
    uasm_i_beq(&g.p, w.w3, zero, 8);
    uasm_i_mfc0(&g.p, w.w3, C0_ENTRYLO0, 0);
    uasm_i_mfc0(&g.p, w.w3, C0_ENTRYLO1, 0);
    uasm_i_andi(&g.p, w.w3, w.w3, 2);
    uasm_il_bnez(&g.p, &g.r, w.w3, label_slow);
    uasm_i_nop(&g.p);
    uasm_build_label(&g.l, g.p, label_go_around);
  });
}

u32* build_r4000_tlb_store_handler(u32* buf, u32* end, const tlbex_variant& v, const tlbex_addrs& a) {
  return tlbchange_handler(buf, end, v, a, a.fault_1, kWriteBits, "TLB store handler fastpath space exceeded",
                           [&v](gen& g, const work_regs& w) {
    // Not both present and writable: the slow path.
    uasm_i_andi(&g.p, w.w3, w.w1, _PAGE_PRESENT | _PAGE_WRITE);
    uasm_i_xori(&g.p, w.w3, w.w3, _PAGE_PRESENT | _PAGE_WRITE);
    uasm_il_bnez(&g.p, &g.r, w.w3, label_slow);
    uasm_i_nop(&g.p);
    if (v.r4kc) uasm_i_tlbp(&g.p);
  });
}

u32* build_r4000_tlb_modify_handler(u32* buf, u32* end, const tlbex_variant& v, const tlbex_addrs& a) {
  return tlbchange_handler(buf, end, v, a, a.fault_1, kWriteBits, "TLB modify handler fastpath space exceeded",
                           [&v](gen& g, const work_regs& w) {
    // Not writable: the slow path (the next instruction in the delay slot).
    uasm_i_srl(&g.p, w.w3, w.w1, 1);
    uasm_i_andi(&g.p, w.w3, w.w3, 1);
    uasm_il_beqz(&g.p, &g.r, w.w3, label_slow);
    if (v.r4kc) uasm_i_tlbp(&g.p);
  });
}

namespace {

tlbex_variant variant;

tlbex_addrs kernel_addrs() {
  return tlbex_addrs{addr_of(pgd_current), addr_of(handler_reg_save),
                     addr_of(reinterpret_cast<const void*>(&tlb_do_page_fault_0)),
                     addr_of(reinterpret_cast<const void*>(&tlb_do_page_fault_1)), addr_of(&tlb_shared_lock)};
}

void flush_code(const u32* start, const u32* end) {
  local_flush_icache_range(addr_of(start), addr_of(end));
}

// The directory-load refill variant, at the exception base + 128.
void build_loongson3_tlb_refill_handler() {
  memset(tlb_handler, 0, sizeof tlb_handler);
  u32* p = tlb_handler;
  uasm_i_dmfc0(&p, k1, C0_KSCRATCH, 7);
  uasm_i_lddir(&p, k0, k1, 3);
  uasm_i_ldpte(&p, k1, 0);
  uasm_i_ldpte(&p, k1, 1);
  uasm_i_tlbwr(&p);
  uasm_i_mtc0(&p, zero, 5, 0);
  uasm_i_eret(&p);
  memcpy(reinterpret_cast<void*>(ebase + 0x80), tlb_handler, 0x80);
  local_flush_icache_range(ebase + 0x80, ebase + 0x100);
}

void config_htw() {
  u32 field = hw_mfc0(5, 6);
  field &= ~((0x3Fu << 24) | (0x3Fu << 6));
  field |= (22u << 24) | (12u << 6) | 6u;
  hw_mtc0(5, 6, field);
  field = hw_mfc0(5, 6);
  if ((field & 0x3F) != 6) {
    pr_warn("Unsupported PTEI field value: 0x%lx. HTW will not be enabled", 6ul);
    current_cpu_data().options &= ~MIPS_CPU_HTW;
    return;
  }
  hw_mtc0(5, 7, (10u << 24) | (10u << 6));
  hw_mtc0(6, 6, 0x80000000u);
  pr_info("Hardware Page Table Walker enabled\n");
}

}  // namespace

void build_tlb_refill_handler() {
  cpu_data_entry& c = current_cpu_data();
  write_c0_entrylo0(~0u);
  const u32 readback = read_c0_entrylo0();
  const tlbex_addrs a = kernel_addrs();

  if (c.options & MIPS_CPU_LDPTE) {
    hw_mtc0(5, 6, (22u << 24) | (12u << 6) | 6u);
    hw_mtc0(5, 7, (1u << 30) | (10u << 24) | (9u << 6));
    hw_mtc0(C0_KSCRATCH, 7, addr_of(swapper_pg_dir));
  }

  if (!run_once) {
    const bool smp = cpumask_test_cpu(0, cpu_possible_mask) && cpumask_test_cpu(1, cpu_possible_mask);
    variant = tlbex_choose(c, readback, smp, &kscratch_used_mask);
    fill_includes_sw_bits = variant.fill_includes_sw_bits;
    scratch_reg = variant.scratch_reg;
    pgd_reg = variant.pgd_reg;

    memset(tlbmiss_handler_setup_pgd_space, 0, sizeof tlbmiss_handler_setup_pgd_space);
    build_setup_pgd(tlbmiss_handler_setup_pgd_space, tlbmiss_handler_setup_pgd_end, variant, a);
    build_r4000_tlb_load_handler(handle_tlbl, handle_tlbl_end, variant, a);
    build_r4000_tlb_store_handler(handle_tlbs, handle_tlbs_end, variant, a);
    build_r4000_tlb_modify_handler(handle_tlbm, handle_tlbm_end, variant, a);
    bind_tlb_fault_gates();
    if (variant.ldpte) build_loongson3_tlb_refill_handler();
    flush_code(handle_tlbl, handle_tlbl_end);
    flush_code(handle_tlbs, handle_tlbs_end);
    flush_code(handle_tlbm, handle_tlbm_end);
    flush_code(tlbmiss_handler_setup_pgd_space, tlbmiss_handler_setup_pgd_end);
    run_once++;
  }

  memset(tlb_handler, 0, sizeof tlb_handler);
  memset(labels, 0, sizeof labels);
  memset(relocs, 0, sizeof relocs);
  memset(final_handler, 0, sizeof final_handler);
  u32* p = build_r4000_tlb_refill_handler(tlb_handler, tlb_handler + REFILL_WORDS, variant, a);
  uasm_copy_handler(relocs, labels, tlb_handler, p, final_handler);
  uasm_resolve_relocs(relocs, labels);
  memcpy(reinterpret_cast<void*>(ebase), final_handler, 0x100);
  local_flush_icache_range(ebase, ebase + 0x100);

  if (c.options & MIPS_CPU_HTW) config_htw();
}

void tlbmiss_handler_setup_pgd(const pgd_t* pgd) {
  (void)hw_call_mips(addr_of(tlbmiss_handler_setup_pgd_space), addr_of(pgd), 0, 0, 0);
}

void setup_pgd_current(pgd_t* pgd) { tlbmiss_handler_setup_pgd(pgd); }

int xpa_disable(char*) { return 1; }

}  // namespace krevo
