// BMIPS4380 core controls: the upper-memory window set at entry, the start-up tuning of
// the core, the CPU clock divider with the matching rescaling of delay values and timer
// deltas, the instructions emulated on this core, the platform's module-loader hook and
// the segment-control view.
#include "asm/bmips.h"

#include <krevo/bitops.h>
#include <krevo/errno.h>
#include <krevo/init.h>
#include <krevo/kernel.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/smp.h>
#include "asm/time.h"

#include "asm/bootinfo.h"
#include "asm/cpu-info.h"
#include "asm/io.h"
#include "asm/page.h"
#include "asm/mipsregs.h"
#include "asm/processor.h"
#include "asm/ptrace.h"
#include "asm/uaccess.h"

namespace krevo {

// Upper-memory window: on a BMIPS4380 the unmapped cached window is widened to 1 GB so
// that RAM up to physical 0x40000000 is reached without the TLB.
void bmips_enable_xks01() {
  u32 prid = read_c0_prid();
  u32 impl = (prid >> 8) & 0xFF, rev = prid & 0xFF;
  if (impl != 0xA0 || rev < 0x40 || rev > 0x6F) return;
  u32 v = read_c0(CP0_BRCM, 3);
  write_c0(CP0_BRCM, 3, (v & ~0x1FF0u) | 0x1200u);
}

// --- Start-up tuning ----------------------------------------------------------------

namespace {

// The core register block, in the register window.
uintptr_t bmips_core_base() { return (read_c0_brcm_cbr() & 0xFFFC0000u) | 0x80000000u; }

bool core_needs_tuning(u32 prid) {
  return prid == 0x0002A040 || prid == 0x0002A042 || prid == 0x0002A044 || prid == 0x0002A060;
}

void tune_core(bool read_back) {
  uintptr_t reg = bmips_core_base() + 0x0C;
  if (core_needs_tuning(read_c0_prid())) {
    __raw_writel(__raw_readl(reg) & ~0x07000000u, reg);
    if (read_back) (void)__raw_readl(reg);
  }
  write_c0_brcm_config_0(read_c0_brcm_config_0() & ~(1u << 21));
  write_c0_brcm_config_0(read_c0_brcm_config_0() | (1u << 23));
  write_c0(CP0_BRCM, 2, read_c0(CP0_BRCM, 2) | (1u << 15));
}

}  // namespace

void brcmstb_cpu_setup() { tune_core(false); }

// The start-up-time variant: the same, reading the core register back after the write.
void bmips_cpu_setup() { tune_core(true); }

// --- CPU clock divider --------------------------------------------------------------

int fixed_counter_freq;
int cpu_div = 1;
unsigned long brcm_adj_cpu_khz;
u32 fixup_ticks_ratio;

namespace {
DEFINE_PER_CPU(u32, orig_udelay_val);
DEFINE_PER_CPU(bool, orig_udelay_saved);
}  // namespace

int bmips_check_caps() {
  fixed_counter_freq = (read_c0_brcm_config_0() & BMIPS_FIXED_COUNTER) ? 1 : 0;
  pr_info("PM: CP0 COUNT/COMPARE frequency %s on divisor\n",
          fixed_counter_freq ? "does not depend" : "depends");
  return 0;
}
late_initcall(bmips_check_caps);

namespace {

// A word of the core register block read and written back unchanged while the divider
// settles. The box reaches it through the uncached window at 0xA0000000 + physical; the
// hosted board has that physical address in its register window.
void touch_core_word() {
  u32 box_addr = (read_c0_brcm_cbr() & 0xFFFC0000u) + 0xA0000000u + 4;
  uintptr_t reg = (box_addr - 0xA0000000u) + 0x80000000u;
  __raw_writel(__raw_readl(reg), reg);
}

void program_divider(int div) {
  u32 k = static_cast<u32>(__fls(static_cast<unsigned long>(div)));  // log2 of 1, 2, 4, 8
  u32 v = read_c0(CP0_BRCM, 5) & ~BMIPS_DIV_MASK;
  if (div > 1) {
    smp_mb();
    write_c0(CP0_BRCM, 5, v | BMIPS_DIV_CHANGE);
    touch_core_word();
    smp_mb();
    write_c0(CP0_BRCM, 5, v | BMIPS_DIV_CHANGE | (k << BMIPS_DIV_SHIFT));
  } else {
    write_c0(CP0_BRCM, 5, v | BMIPS_DIV_CHANGE);
    smp_mb();
    write_c0(CP0_BRCM, 5, v);
    touch_core_word();
    smp_mb();
  }
}

}  // namespace

void brcm_set_cpu_speed(void* arg) {
  const brcm_cpu_speed* c = static_cast<const brcm_cpu_speed*>(arg);
  unsigned cpu = smp_processor_id();
  if (!per_cpu(orig_udelay_saved, cpu)) {
    per_cpu(orig_udelay_val, cpu) = cpu_data[cpu].udelay_val;
    per_cpu(orig_udelay_saved, cpu) = true;
  }
  u64 orig = per_cpu(orig_udelay_val, cpu);
  u64 new_div = static_cast<u64>(c->new_div), old_div = static_cast<u64>(c->old_div);
  u64 new_base = c->new_base_khz, old_base = c->old_base_khz;
  if (c->new_base_khz == brcm_cpu_khz)
    cpu_data[cpu].udelay_val = static_cast<u32>(orig / new_div);
  else
    cpu_data[cpu].udelay_val = static_cast<u32>(orig * new_base / (new_div * old_base));

  // A pending timer event keeps its remaining time.
  s32 r = static_cast<s32>(read_c0_compare() - read_c0_count());
  if (r > 0) {
    u64 rem = static_cast<u32>(r);
    if (fixed_counter_freq)
      rem = rem * new_base / old_base;
    else
      rem = rem * new_base * old_div / (old_base * new_div);
    write_c0_compare(read_c0_count() + static_cast<u32>(rem));
  }

  if (cpu != 0) return;
  u64 ratio = 0;
  bool scaled = brcm_adj_cpu_khz != brcm_cpu_khz || (!fixed_counter_freq && c->new_div != 1);
  if (scaled && brcm_cpu_khz) {  // no scaling before the clock is known
    ratio = (static_cast<u64>(brcm_adj_cpu_khz) << 16) / brcm_cpu_khz;
    if (!fixed_counter_freq) ratio /= new_div;
  }
  fixup_ticks_ratio = static_cast<u32>(ratio);
  pr_debug("ratio=%lu adj=%lu freq=%lu new_div=%d\n", static_cast<unsigned long>(ratio),
           brcm_adj_cpu_khz, brcm_cpu_khz, c->new_div);
  program_divider(c->new_div);
}

long brcm_pm_show_cpu_div(char* buf) { return snprintf(buf, PAGE_SIZE, "%d\n", cpu_div); }

long brcm_pm_store_cpu_div(const char* buf, size_t count) {
  int div;
  if (sscanf(buf, "%d", &div) != 1) return -EINVAL;
  if (div != 1 && div != 2 && div != 4 && div != 8) return -EINVAL;
  if (!brcm_adj_cpu_khz) brcm_adj_cpu_khz = brcm_cpu_khz;
  if (!brcm_adj_cpu_khz) return -EINVAL;  // the clock has not been measured yet
  brcm_cpu_speed change = {cpu_div, div, brcm_adj_cpu_khz, brcm_adj_cpu_khz};
  on_each_cpu(brcm_set_cpu_speed, &change, 1);
  cpu_div = div;
  return static_cast<long>(count);
}

u32 brcm_fixup_ticks(u32 delta) {
  if (!brcm_adj_cpu_khz) brcm_adj_cpu_khz = brcm_cpu_khz;
  if (!fixup_ticks_ratio) return delta;
  return static_cast<u32>((static_cast<u64>(delta) * fixup_ticks_ratio) >> 16);
}

// --- Emulated instructions ----------------------------------------------------------

atomic_t brcm_rdhwr_count;
atomic_t brcm_unaligned_fp_count;

int brcm_simulate_opcode(pt_regs* regs, u32 opcode) {
  u32 rt = (opcode >> 16) & 0x1F;
  u32 major = opcode >> 26;
  // RDHWR rt, $29: the thread's TLS value.
  if ((major == 0x1F || major == 0x3B) && (opcode & 0xF83F) == 0xE83B) {
    if (rt) regs->regs[rt] = current_thread_info()->tp_value;
    atomic_inc(&brcm_rdhwr_count);
    return 0;
  }
  // MFC0 rt, PRId.
  if ((opcode & 0xFC00FFFFu) == 0x40007800u) {
    if (rt) regs->regs[rt] = read_c0_prid();
    return 0;
  }
  return -1;
}

int brcm_unaligned_fp(void __user* addr, const u32* pc, pt_regs*) {
  u32 insn = *pc;
  u32 ft = (insn >> 16) & 0x1F;
  bool word = ((insn >> 26) & ~0x08u) == 0x31;  // LWC1/SWC1, bit 29 ignored
  bool store = insn & (1u << 29);
  u32 size = word ? 4 : 8;
  // This core has no FPU: the thread's floating-point context lives in its record.
  mips_fpu_struct& fpu = current->thread.fpu;
  u8* reg = reinterpret_cast<u8*>(word ? &fpu.fpr[ft & ~1u] : &fpu.fpr[ft]);
  if (word && (ft & 1)) reg += 4;
  if (!access_ok(addr, size)) return -EINVAL;
  u8* user = static_cast<u8*>(addr);
  for (u32 i = 0; i < size; i++) {
    size_t left = store ? __copy_user(user + i, reg + i, 1) : __copy_user(reg + i, user + i, 1);
    if (left) return -EFAULT;
  }
  atomic_inc(&brcm_unaligned_fp_count);
  return 0;
}

// --- Module-loader hook -------------------------------------------------------------

module_frob_fn module_frob_sections;

int module_frob_arch_sections(Elf32_Ehdr* hdr, Elf32_Shdr* sechdrs, char* secstrings, module* mod) {
  if (!module_frob_sections) return 0;
  int ret = module_frob_sections(hdr, sechdrs, secstrings, mod);
  return ret <= 0 ? ret : 0;
}

// --- Segment control ----------------------------------------------------------------

namespace {
const char* const am_str[8] = {"UK", "MK", "MSK", "MUSK", "MUSUK", "USK", "RSRVD", "UUSK"};
}  // namespace

int build_segment_config(char* buf, size_t len, u32 cfg) {
  unsigned long am = (cfg >> 4) & 7, pa = (cfg >> 9) & 0x7F, c = cfg & 7, eu = (cfg >> 3) & 1;
  int n = snprintf(buf, len, "%-5s", am_str[am]);
  auto at = [&](int used) { return used < static_cast<int>(len) ? buf + used : buf + len; };
  auto room = [&](int used) { return used < static_cast<int>(len) ? len - used : 0; };
  if (am >= 1 && am <= 3) {
    if (eu)
      n += snprintf(at(n), room(n), "         %03lx", pa);
    else
      n += snprintf(at(n), room(n), "         UND");
    n += snprintf(at(n), room(n), "         U");
  } else {
    n += snprintf(at(n), room(n), "         %03lx", pa);
    n += snprintf(at(n), room(n), "         %01ld", static_cast<long>(c));
  }
  n += snprintf(at(n), room(n), "       %01ld\n", static_cast<long>(eu));
  return n;
}

// The "segments" file is made only on processors with segment control; the BMIPS4380
// has none, so there is nothing to show.
int segments_info() {
  if (!cpu_has_segments()) return 0;
  return -ENODEV;  // the "mips" debugfs directory is not there yet
}
device_initcall(segments_info);

}  // namespace krevo
