// The page clear and copy routines, generated at start-up with the micro-assembler for
// the processor found: loop unrolling, prefetches and create-dirty-exclusive cache
// operations follow its description. The routines live in code spaces of the image and
// are MIPS code: native callers run them on the processor (hw_call_mips).
#include "asm/page.h"

#include <krevo/kernel.h>
#include <krevo/string.h>
#include "asm/cpu-info.h"
#include "asm/hosted.h"
#include "asm/uasm.h"

namespace krevo {

// Each space holds `b .` (a branch to itself) until its routine is generated.
constexpr u32 kBranchSelf = 0x1000FFFFu;
u32 __clear_page_start[CLEAR_PAGE_WORDS] = {kBranchSelf};
u32 __copy_page_start[COPY_PAGE_WORDS] = {kBranchSelf};

namespace {

using namespace uasm_reg;

// Prefetch hints.
constexpr int Pref_LoadStreamed = 4, Pref_StoreStreamed = 5, Pref_PrepareForStore = 30;
// Cache operations: create dirty exclusive, primary data and secondary.
constexpr int Create_Dirty_Excl_D = 13, Create_Dirty_Excl_SD = 15;

enum label_id : int { label_clear_nopref = 1, label_clear_pref, label_copy_nopref, label_copy_pref_both,
                      label_copy_pref_store };

// The parameters one processor description gives the generators.
struct page_params {
  int clear_word_size, copy_word_size;
  int cache_line_size;
  int half_clear_loop_size, half_copy_loop_size;
  int pref_bias_clear_store, pref_bias_copy_load, pref_bias_copy_store;
  int pref_src_mode, pref_dst_mode;
  bool cdex_s, cdex_p, r6;
};

constexpr int imin(int a, int b) { return a < b ? a : b; }
constexpr int imax(int a, int b) { return a > b ? a : b; }

page_params set_prefetch_parameters(const cpu_data_entry& c) {
  page_params p{};
  p.clear_word_size = (c.isa_level & (MIPS_CPU_ISA_III | MIPS_CPU_ISA_IV | MIPS_CPU_ISA_V | MIPS_CPU_ISA_M64R1 |
                                      MIPS_CPU_ISA_M64R2 | MIPS_CPU_ISA_M64R6))
                          ? 8
                          : 4;
  p.copy_word_size = 4;
  p.r6 = (c.isa_level & MIPS_CPU_ISA_R6) != 0;
  p.cdex_s = (c.options & MIPS_CPU_CACHE_CDEX_S) != 0;
  p.cdex_p = (c.options & MIPS_CPU_CACHE_CDEX_P) != 0;
  if (c.options & MIPS_CPU_PREFETCH) {
    p.cache_line_size = 64;
    p.pref_bias_clear_store = 128;
    p.pref_bias_copy_load = 256;
    p.pref_bias_copy_store = 128;
    p.pref_src_mode = Pref_LoadStreamed;
    p.pref_dst_mode = p.r6 ? Pref_StoreStreamed : Pref_PrepareForStore;
  } else if (p.cdex_s) {
    // A create-dirty-exclusive operation makes a whole line of the cache it names
    // without reading it, so the preparations step by that cache's line: a shorter step
    // would create a line again after part of it was stored.
    p.cache_line_size = c.scache.linesz;
  } else if (p.cdex_p) {
    p.cache_line_size = c.dcache.linesz;
  }
  p.half_copy_loop_size =
      imin(16 * p.copy_word_size, imax(p.cache_line_size / 2, 4 * p.copy_word_size));
  p.half_clear_loop_size =
      imin(16 * p.clear_word_size, imax(p.cache_line_size / 2, 4 * p.clear_word_size));
  return p;
}

// The generator's state: where it writes, and its labels and relocations.
struct gen {
  const page_params& p;
  u32* buf;
  uasm_label* l;
  uasm_reloc* r;
};

// Whether a preparation applies at `off`: only at a multiple of the line size.
bool at_line(const page_params& p, int off) {
  return p.cache_line_size ? off % p.cache_line_size == 0 : off == 0;
}

void emit_pref(gen& g, int hint, int off, unsigned reg) {
  if (g.p.r6 && (off < -256 || off > 255)) return;
  uasm_i_pref(&g.buf, static_cast<unsigned>(hint), off, reg);
}

// Cache 15 or cache 13 when one loop pass covers exactly one line.
void emit_cdex(gen& g, int off, int half) {
  if (g.p.cache_line_size != 2 * half) return;
  if (g.p.cdex_s)
    uasm_i_cache(&g.buf, Create_Dirty_Excl_SD, off, a0);
  else if (g.p.cdex_p)
    uasm_i_cache(&g.buf, Create_Dirty_Excl_D, off, a0);
}

// A destination preparation: a store prefetch `bias` ahead, or else a line created by a
// cache operation where one loop pass of `half` x 2 bytes covers it.
void store_pref(gen& g, int off, int bias, int half) {
  if (!at_line(g.p, off)) return;
  if (bias)
    emit_pref(g, g.p.pref_dst_mode, bias + off, a0);
  else
    emit_cdex(g, off, half);
}

void clear_pref(gen& g, int off) { store_pref(g, off, g.p.pref_bias_clear_store, g.p.half_clear_loop_size); }
void copy_store_pref(gen& g, int off) { store_pref(g, off, g.p.pref_bias_copy_store, g.p.half_copy_loop_size); }

void copy_load_pref(gen& g, int off) {
  if (!at_line(g.p, off) || !g.p.pref_bias_copy_load) return;
  emit_pref(g, g.p.pref_src_mode, g.p.pref_bias_copy_load + off, a1);
}

// reg1 = reg2 + k, through t9 for a constant beyond addiu's reach.
void pg_addiu(gen& g, unsigned reg1, unsigned reg2, int k) {
  if (k > 0x7FFF) {
    uasm_i_lui(&g.buf, t9, uasm_rel_hi(k));
    uasm_i_addiu(&g.buf, t9, t9, uasm_rel_lo(k));
    uasm_i_addu(&g.buf, reg1, reg2, t9);
  } else {
    uasm_i_addiu(&g.buf, reg1, reg2, k);
  }
}

// a2 = a0 + 4096 - bias (a0 is page-aligned, so ori adds a smaller value).
void set_loop_end(gen& g, int bias) {
  int off = static_cast<int>(PAGE_SIZE) - bias;
  if (bias)
    uasm_i_ori(&g.buf, a2, a0, static_cast<unsigned>(off));
  else
    pg_addiu(g, a2, a0, off);
}

// Preparations for the lines below the first loop's reach.
template <class Prep>
void prefetch_ahead(gen& g, int bias, Prep prep) {
  int cls = g.p.cache_line_size;
  int off = cls ? imin(8, bias / cls) * cls : 0;
  while (off) {
    prep(g, -off);
    off -= cls;
  }
}

void clear_store(gen& g, int off) {
  if (g.p.clear_word_size == 8)
    uasm_i_sd(&g.buf, zero, off, a0);
  else
    uasm_i_sw(&g.buf, zero, off, a0);
}

// One clearing loop: two halves around the pointer step, the last store in the delay
// slot of the branch back to `lab`.
void clear_loop(gen& g, int lab, bool prep) {
  const page_params& p = g.p;
  uasm_build_label(&g.l, g.buf, lab);
  int off = 0;
  do {
    if (prep) clear_pref(g, off);
    clear_store(g, off);
    off += p.clear_word_size;
  } while (off < p.half_clear_loop_size);
  pg_addiu(g, a0, a0, 2 * off);
  off = -off;
  do {
    if (prep) clear_pref(g, off);
    if (off == -p.clear_word_size) uasm_il_bne(&g.buf, &g.r, a0, a2, lab);
    clear_store(g, off);
    off += p.clear_word_size;
  } while (off < 0);
}

enum class copy_prep { both, store, none };

// One copying loop: groups of four loads then four stores, the last store in the delay
// slot of the branch back to `lab`.
void copy_loop(gen& g, int lab, copy_prep prep) {
  const page_params& p = g.p;
  const int w = p.copy_word_size;
  const unsigned tmp[4] = {t0, t1, t2, t3};
  auto group = [&](int off, bool last) {
    for (int i = 0; i < 4; i++) {
      if (prep == copy_prep::both) copy_load_pref(g, off + i * w);
      uasm_i_lw(&g.buf, tmp[i], off + i * w, a1);
    }
    for (int i = 0; i < 4; i++) {
      if (prep != copy_prep::none) copy_store_pref(g, off + i * w);
      if (last && i == 3) uasm_il_bne(&g.buf, &g.r, a2, a0, lab);
      uasm_i_sw(&g.buf, tmp[i], off + i * w, a0);
    }
  };
  uasm_build_label(&g.l, g.buf, lab);
  int off = 0;
  do {
    group(off, false);
    off += 4 * w;
  } while (off < p.half_copy_loop_size);
  pg_addiu(g, a1, a1, 2 * off);
  pg_addiu(g, a0, a0, 2 * off);
  off = -off;
  do {
    group(off, off == -4 * w);
    off += 4 * w;
  } while (off < 0);
}

void finish(gen& g, u32* end) {
  uasm_i_jr(&g.buf, ra);
  uasm_i_nop(&g.buf);
  BUG_ON(g.buf > end);
}

// Labels and relocations of the two generators (start-up only, one CPU at a time).
uasm_label labels[5];
uasm_reloc relocs[5];

gen start(const page_params& p, u32* buf) {
  memset(labels, 0, sizeof labels);
  memset(relocs, 0, sizeof relocs);
  return gen{p, buf, labels, relocs};
}

int clear_page_built, copy_page_built;

}  // namespace

u32* gen_clear_page(u32* buf, u32* end, const cpu_data_entry& c) {
  const page_params p = set_prefetch_parameters(c);
  gen g = start(p, buf);
  const int bias = p.pref_bias_clear_store;
  BUG_ON(bias % (2 * p.clear_word_size) != 0 || bias > static_cast<int>(PAGE_SIZE));
  set_loop_end(g, bias);
  prefetch_ahead(g, bias, clear_pref);
  clear_loop(g, label_clear_pref, true);
  if (bias) {
    // The last bias bytes without preparations, so nothing reaches past the page.
    pg_addiu(g, a2, a0, bias);
    clear_loop(g, label_clear_nopref, false);
  }
  finish(g, end);
  uasm_resolve_relocs(relocs, labels);
  return g.buf;
}

u32* gen_copy_page(u32* buf, u32* end, const cpu_data_entry& c) {
  const page_params p = set_prefetch_parameters(c);
  gen g = start(p, buf);
  const int load = p.pref_bias_copy_load, store = p.pref_bias_copy_store;
  BUG_ON(load % (8 * p.copy_word_size) != 0 || store % (8 * p.copy_word_size) != 0 ||
         load > static_cast<int>(PAGE_SIZE) || store > load);
  set_loop_end(g, load);
  prefetch_ahead(g, load, copy_load_pref);
  prefetch_ahead(g, store, copy_store_pref);
  copy_loop(g, label_copy_pref_both, copy_prep::both);
  if (load - store) {
    pg_addiu(g, a2, a0, load - store);
    copy_loop(g, label_copy_pref_store, copy_prep::store);
  }
  if (store) {
    pg_addiu(g, a2, a0, store);
    copy_loop(g, label_copy_nopref, copy_prep::none);
  }
  finish(g, end);
  uasm_resolve_relocs(relocs, labels);
  return g.buf;
}

void build_clear_page() {
  if (__atomic_exchange_n(&clear_page_built, 1, __ATOMIC_SEQ_CST)) return;
  (void)gen_clear_page(__clear_page_start, __clear_page_start + CLEAR_PAGE_WORDS, current_cpu_data());
}

void build_copy_page() {
  if (__atomic_exchange_n(&copy_page_built, 1, __ATOMIC_SEQ_CST)) return;
  (void)gen_copy_page(__copy_page_start, __copy_page_start + COPY_PAGE_WORDS, current_cpu_data());
}

void clear_page(void* page) {
  (void)hw_call_mips(static_cast<u32>(reinterpret_cast<uintptr_t>(__clear_page_start)),
                     static_cast<u32>(reinterpret_cast<uintptr_t>(page)), 0, 0, 0);
}

void copy_page(void* to, void* from) {
  (void)hw_call_mips(static_cast<u32>(reinterpret_cast<uintptr_t>(__copy_page_start)),
                     static_cast<u32>(reinterpret_cast<uintptr_t>(to)),
                     static_cast<u32>(reinterpret_cast<uintptr_t>(from)), 0, 0);
}

}  // namespace krevo
