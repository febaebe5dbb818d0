// /proc/cpuinfo: one record per online processor, from the descriptors the probe filled.
#include <krevo/bitops.h>
#include <krevo/cpumask.h>
#include <krevo/notifier.h>
#include <krevo/printk.h>
#include <krevo/seq_file.h>
#include "asm/bmips.h"
#include "asm/bootinfo.h"
#include "asm/cpu-info.h"
#include "asm/idle.h"
#include "asm/traps.h"

namespace krevo {

namespace {

raw_notifier_head proc_cpuinfo_chain;

const char* yes_no(bool b) { return b ? "yes" : "no"; }

int show_cpuinfo(seq_file* m, void* v) {
  unsigned long n = reinterpret_cast<unsigned long>(v) - 1;
  if (!cpu_online(static_cast<unsigned>(n))) return 0;
  const cpu_data_entry& c = cpu_data[n];
  const cpu_data_entry& boot = boot_cpu_data();

  if (n == 0) {
    seq_printf(m, "system type\t\t: %s\n", get_system_type());
    if (const char* machine = mips_get_machine_name()) seq_printf(m, "machine\t\t\t: %s\n", machine);
  }
  seq_printf(m, "processor\t\t: %ld\n", static_cast<long>(n));
  seq_printf(m, "cpu model\t\t: %s V%d.%d", __cpu_name[n],
             static_cast<int>((c.processor_id >> 4) & 0x0F), static_cast<int>(c.processor_id & 0x0F));
  if (c.options & MIPS_CPU_FPU)
    seq_printf(m, "  FPU V%d.%d", static_cast<int>((c.fpu_id >> 4) & 0x0F),
               static_cast<int>(c.fpu_id & 0x0F));
  seq_putc(m, '\n');
  seq_printf(m, "BogoMIPS\t\t: %u.%02u\n", c.udelay_val / (500000 / 1000),
             (c.udelay_val / (5000 / 1000)) % 100);
  unsigned long khz = brcm_adj_cpu_khz;
  seq_printf(m, "cpu MHz\t\t\t: %lu.%03lu\n", khz / 1000, khz % 1000);
  seq_printf(m, "wait instruction\t: %s\n", yes_no(cpu_wait != nullptr));
  seq_printf(m, "microsecond timers\t: %s\n", yes_no(boot.options & MIPS_CPU_COUNTER));
  seq_printf(m, "tlb_entries\t\t: %d\n", static_cast<int>(c.tlbsize));
  seq_printf(m, "extra interrupt vector\t: %s\n", yes_no(boot.options & MIPS_CPU_DIVEC));
  seq_printf(m, "hardware watchpoint\t: %s", (boot.options & MIPS_CPU_WATCH) ? "yes, " : "no\n");
  if (boot.options & MIPS_CPU_WATCH) {
    seq_printf(m, "count: %d, address/irw mask: [", static_cast<int>(c.watch_reg_use_cnt));
    for (u32 i = 0; i < c.watch_reg_use_cnt && i < NUM_WATCH_REGS; i++)
      seq_printf(m, "%s0x%04x", i ? ", " : "", c.watch_reg_masks[i]);
    seq_puts(m, "]\n");
  }

  seq_puts(m, "isa\t\t\t:");
  seq_puts(m, " mips1");
  if (boot.isa_level & MIPS_CPU_ISA_II) seq_puts(m, " mips2");
  if (boot.isa_level & MIPS_CPU_ISA_III) seq_puts(m, " mips3");
  if (boot.isa_level & MIPS_CPU_ISA_IV) seq_puts(m, " mips4");
  if (boot.isa_level & MIPS_CPU_ISA_V) seq_puts(m, " mips5");
  seq_puts(m, " mips32r1");
  if (boot.isa_level & MIPS_CPU_ISA_M32R6) seq_puts(m, " mips32r6");
  if (boot.isa_level & MIPS_CPU_ISA_M64R6) seq_puts(m, " mips64r6");
  seq_putc(m, '\n');

  seq_puts(m, "ASEs implemented\t:");
  struct {
    u32 ase;
    const char* name;
  } const ases[] = {
      {MIPS_ASE_MIPS16, " mips16"}, {MIPS_ASE_MDMX, " mdmx"},      {MIPS_ASE_MIPS3D, " mips3d"},
      {MIPS_ASE_SMARTMIPS, " smartmips"}, {MIPS_ASE_DSP, " dsp"}, {MIPS_ASE_DSP2P, " dsp2"},
      {MIPS_ASE_DSP3, " dsp3"},     {MIPS_ASE_MIPSMT, " mt"},     {MIPS_ASE_VZ, " vz"},
  };
  for (const auto& a : ases)
    if (boot.ases & a.ase) seq_puts(m, a.name);
  if (boot.options & MIPS_CPU_EVA) seq_puts(m, " eva");
  if (boot.options & MIPS_CPU_HTW) seq_puts(m, " htw");
  if ((boot.options & MIPS_CPU_LPA) && (boot.options & MIPS_CPU_XPA)) seq_puts(m, " xpa");
  seq_putc(m, '\n');

  seq_printf(m, "shadow register sets\t: %d\n", static_cast<int>(c.srsets));
  seq_printf(m, "kscratch registers\t: %d\n", static_cast<int>(hweight32(c.kscratch_mask)));
  seq_printf(m, "package\t\t\t: %d\n", c.package);
  seq_printf(m, "core\t\t\t: %d\n", c.core);

  if (boot.options & MIPS_CPU_VCE) {
    seq_printf(m, "VCE%c exceptions\t\t: %lu\n", 'D', vced_count);
    seq_printf(m, "VCE%c exceptions\t\t: %lu\n", 'I', vcei_count);
  } else {
    seq_printf(m, "VCE%c exceptions\t\t: %s\n", 'D', "not available");
    seq_printf(m, "VCE%c exceptions\t\t: %s\n", 'I', "not available");
  }

  proc_cpuinfo_notifier_args args = {m, n};
  proc_cpuinfo_notifier_call_chain(0, &args);
  seq_putc(m, '\n');
  return 0;
}

// The cursor is the processor number plus one, so that processor 0 is not the end.
void* c_start(seq_file*, loff_t* pos) {
  unsigned long i = static_cast<unsigned long>(*pos);
  return i < NR_CPUS ? reinterpret_cast<void*>(i + 1) : nullptr;
}

void* c_next(seq_file* m, void*, loff_t* pos) {
  ++*pos;
  return c_start(m, pos);
}

void c_stop(seq_file*, void*) {}

}  // namespace

const seq_operations cpuinfo_op = {c_start, c_stop, c_next, show_cpuinfo};

int register_proc_cpuinfo_notifier(notifier_block* nb) {
  return raw_notifier_chain_register(&proc_cpuinfo_chain, nb);
}

int proc_cpuinfo_notifier_call_chain(unsigned long val, void* v) {
  return raw_notifier_call_chain(&proc_cpuinfo_chain, val, v);
}

}  // namespace krevo
