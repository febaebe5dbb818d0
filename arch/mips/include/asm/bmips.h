// Broadcom BMIPS4380 core controls: CP0 register 22, the core register block, the CPU
// clock divider and the instructions the kernel emulates on this core.
#pragma once
#include <krevo/atomic.h>
#include <krevo/types.h>
#include "asm/uaccess.h"

namespace krevo {

struct pt_regs;
struct module;
struct Elf32_Ehdr;
struct Elf32_Shdr;

// CP0 register 22 select 0: the Count/Compare counter keeps a fixed rate whatever the
// CPU clock divider.
constexpr u32 BMIPS_FIXED_COUNTER = 1u << 6;
// CP0 register 22 select 5: the divider controls.
constexpr u32 BMIPS_DIV_MASK = 0x70000000u;    // bits 30-28
constexpr u32 BMIPS_DIV_CHANGE = 0x10000000u;  // bit 28: a divider change in progress
constexpr unsigned BMIPS_DIV_SHIFT = 29;       // bits 30-29: log2 of the divisor

void bmips_enable_xks01();
void brcmstb_cpu_setup();
void bmips_cpu_setup();
int bmips_check_caps();

// The CPU clock divider.
extern int fixed_counter_freq;
extern int cpu_div;
extern unsigned long brcm_adj_cpu_khz;
extern u32 fixup_ticks_ratio;  // 16.16 factor on timer deltas; 0: no scaling

// One divider change, as every CPU applies it.
struct brcm_cpu_speed {
  int old_div;
  int new_div;
  unsigned long old_base_khz;
  unsigned long new_base_khz;
};
void brcm_set_cpu_speed(void* change);  // change: a brcm_cpu_speed
[[nodiscard]] long brcm_pm_show_cpu_div(char* buf);
[[nodiscard]] long brcm_pm_store_cpu_div(const char* buf, size_t count);
u32 brcm_fixup_ticks(u32 delta);

// Emulated instructions.
extern atomic_t brcm_rdhwr_count;
extern atomic_t brcm_unaligned_fp_count;
int brcm_simulate_opcode(pt_regs* regs, u32 opcode);
[[nodiscard]] int brcm_unaligned_fp(void __user* addr, const u32* pc, pt_regs* regs);

// The platform's module-loader hook.
using module_frob_fn = int (*)(Elf32_Ehdr*, Elf32_Shdr*, char*, module*);
extern module_frob_fn module_frob_sections;
int module_frob_arch_sections(Elf32_Ehdr* hdr, Elf32_Shdr* sechdrs, char* secstrings, module* mod);

// The segment-control view. Formats one 16-bit segment field into buf (at most len
// bytes with the terminator); returns the length, as snprintf.
int build_segment_config(char* buf, size_t len, u32 cfg);
int segments_info();

}  // namespace krevo
