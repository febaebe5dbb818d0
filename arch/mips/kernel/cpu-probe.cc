// Processor identification: each processor reads its PRId and Config registers into its
// descriptor once at start-up; the options that remove features; the start-up report.
#include <krevo/kernel.h>
#include <krevo/printk.h>
#include <krevo/string.h>
#include "asm/cpu-info.h"
#include "asm/mipsregs.h"

namespace krevo {

cpu_data_entry cpu_data[NR_CPUS];
const char* __cpu_name[NR_CPUS];
const char* __elf_platform;

int mips_fpu_disabled, mips_dsp_disabled, mips_htw_disabled, mips_ftlb_disabled;
int mips_has_ftlb_configured;
int ieee754;
bool mips_use_nan_legacy, mips_use_nan_2008;
u32 mips_nofpu_msk31;

namespace {

// Config register fields.
constexpr u32 MIPS_CONF_M = 0x80000000u;
constexpr u32 MIPS_CONF_MT_SHIFT = 7, MIPS_CONF_MT_MASK = 7u << 7;
constexpr u32 MIPS_CONF_AT_SHIFT = 13, MIPS_CONF_AT_MASK = 3u << 13;
constexpr u32 MIPS_CONF_AR_SHIFT = 10, MIPS_CONF_AR_MASK = 7u << 10;
constexpr u32 MIPS_CONF1_FP = 1u << 0, MIPS_CONF1_EP = 1u << 1, MIPS_CONF1_CA = 1u << 2,
              MIPS_CONF1_WR = 1u << 3, MIPS_CONF1_PC = 1u << 4, MIPS_CONF1_MD = 1u << 5;
constexpr u32 MIPS_CONF1_TLBS_SHIFT = 25, MIPS_CONF1_TLBS_SIZE = 6;
constexpr u32 MIPS_CONF2_SS = 0xFu << 4;
constexpr u32 MIPS_CONF3_SM = 1u << 1, MIPS_CONF3_MT = 1u << 2, MIPS_CONF3_CDMM = 1u << 3,
              MIPS_CONF3_SP = 1u << 4, MIPS_CONF3_VINT = 1u << 5, MIPS_CONF3_VEIC = 1u << 6,
              MIPS_CONF3_LPA = 1u << 7, MIPS_CONF3_CTXTC = 1u << 9, MIPS_CONF3_DSP = 1u << 10,
              MIPS_CONF3_DSP2P = 1u << 11, MIPS_CONF3_RXI = 1u << 12, MIPS_CONF3_ULRI = 1u << 13,
              MIPS_CONF3_ISA = 3u << 14, MIPS_CONF3_VZ = 1u << 23, MIPS_CONF3_PW = 1u << 24,
              MIPS_CONF3_SC = 1u << 25, MIPS_CONF3_BI = 1u << 26, MIPS_CONF3_BP = 1u << 27,
              MIPS_CONF3_MSA = 1u << 28;
constexpr u32 MIPS_CONF_MT_TLB = 1, MIPS_CONF_MT_VTLB_FTLB = 4;
// The walker enable: CP0 register 5 select 6 bit 31.
constexpr unsigned CP0_PWCTL_SEL = 6;
constexpr u32 MIPS_PWCTL_PWEN = 0x80000000u;

constexpr u32 MIPS_WRITECOMBINE_UNCACHED = 0x400;

void clear_walker_enable() {
  u32 v = read_c0(CP0_PAGEMASK, CP0_PWCTL_SEL);
  write_c0(CP0_PAGEMASK, CP0_PWCTL_SEL, v & ~MIPS_PWCTL_PWEN);
}

// This processor has no FTLB: nothing to switch.
void set_ftlb(cpu_data_entry* c, bool enable) { (void)set_ftlb_enable(c, enable ? 1 : 0); }

// Config0: MMU type and ISA level. Returns whether Config1 follows.
bool decode_config0(cpu_data_entry* c) {
  u32 config0 = read_c0_config();
  u32 mt = (config0 & MIPS_CONF_MT_MASK) >> MIPS_CONF_MT_SHIFT;
  if (mt == MIPS_CONF_MT_TLB || mt == MIPS_CONF_MT_VTLB_FTLB) c->options |= MIPS_CPU_TLB;
  u32 at = (config0 & MIPS_CONF_AT_MASK) >> MIPS_CONF_AT_SHIFT;
  u32 ar = (config0 & MIPS_CONF_AR_MASK) >> MIPS_CONF_AR_SHIFT;
  bool known = true;
  switch (at) {
    case 0:
      switch (ar) {
        case 0: c->isa_level |= MIPS_CPU_ISA_M32R1; break;
        case 1: c->isa_level |= MIPS_CPU_ISA_M32R1 | MIPS_CPU_ISA_M32R2; break;
        case 2: c->isa_level |= MIPS_CPU_ISA_M32R6; break;
        default: known = false; break;
      }
      break;
    case 2:
      switch (ar) {
        case 0: c->isa_level |= MIPS_CPU_ISA_M32R1 | MIPS_CPU_ISA_M64R1; break;
        case 1:
          c->isa_level |= MIPS_CPU_ISA_M32R1 | MIPS_CPU_ISA_M32R2 | MIPS_CPU_ISA_M64R1 |
                          MIPS_CPU_ISA_M64R2;
          break;
        case 2: c->isa_level |= MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6; break;
        default: known = false; break;
      }
      break;
    default:
      known = false;
      break;
  }
  if (!known) {
    pr_err("Unsupported ISA type, c0.config0: %d.\n", static_cast<int>(config0 & 0x7FFFFFFF));
    panic("Unsupported ISA type, c0.config0: %d.", static_cast<int>(config0 & 0x7FFFFFFF));
  }
  return config0 & MIPS_CONF_M;
}

bool decode_config1(cpu_data_entry* c) {
  u32 config1 = read_c0_config1();
  if (config1 & MIPS_CONF1_MD) c->ases |= MIPS_ASE_MDMX;
  if (config1 & MIPS_CONF1_PC) c->options |= MIPS_CPU_PERF;
  if (config1 & MIPS_CONF1_WR) c->options |= MIPS_CPU_WATCH;
  if (config1 & MIPS_CONF1_CA) c->ases |= MIPS_ASE_MIPS16;
  if (config1 & MIPS_CONF1_EP) c->options |= MIPS_CPU_EJTAG;
  if (config1 & MIPS_CONF1_FP) c->options |= MIPS_CPU_FPU | MIPS_CPU_32FPR;
  if (c->options & MIPS_CPU_TLB)
    c->tlbsize = ((config1 >> MIPS_CONF1_TLBS_SHIFT) & ((1u << MIPS_CONF1_TLBS_SIZE) - 1)) + 1;
  return config1 & MIPS_CONF_M;
}

bool decode_config2(cpu_data_entry* c) {
  u32 config2 = read_c0_config2();
  if (config2 & MIPS_CONF2_SS) c->scache.flags &= ~MIPS_CACHE_NOT_PRESENT;
  return config2 & MIPS_CONF_M;
}

bool decode_config3(cpu_data_entry* c) {
  u32 config3 = read_c0_config3();
  if (config3 & MIPS_CONF3_SM) {
    c->ases |= MIPS_ASE_SMARTMIPS;
    c->options |= MIPS_CPU_RIXI | MIPS_CPU_CTXTC;
  }
  if (config3 & MIPS_CONF3_RXI) c->options |= MIPS_CPU_RIXI;
  if (config3 & MIPS_CONF3_CTXTC) c->options |= MIPS_CPU_CTXTC;
  if (config3 & MIPS_CONF3_DSP) c->ases |= MIPS_ASE_DSP;
  if (config3 & MIPS_CONF3_DSP2P) {
    c->ases |= MIPS_ASE_DSP2P;
    if (c->isa_level & MIPS_CPU_ISA_R6) c->ases |= MIPS_ASE_DSP3;
  }
  if (config3 & MIPS_CONF3_VINT) c->options |= MIPS_CPU_VINT;
  if (config3 & MIPS_CONF3_VEIC) c->options |= MIPS_CPU_VEIC;
  if (config3 & MIPS_CONF3_LPA) c->options |= MIPS_CPU_LPA;
  if (config3 & MIPS_CONF3_MT) c->ases |= MIPS_ASE_MIPSMT;
  if (config3 & MIPS_CONF3_ULRI) c->options |= MIPS_CPU_ULRI;
  if (config3 & MIPS_CONF3_ISA) c->options |= MIPS_CPU_MICROMIPS;
  if (config3 & MIPS_CONF3_VZ) c->ases |= MIPS_ASE_VZ;
  if (config3 & MIPS_CONF3_SC) c->options |= MIPS_CPU_SEGMENTS;
  if (config3 & MIPS_CONF3_BI) c->options |= MIPS_CPU_BADINSTR;
  if (config3 & MIPS_CONF3_BP) c->options |= MIPS_CPU_BADINSTRP;
  if (config3 & MIPS_CONF3_MSA) c->ases |= MIPS_ASE_MSA;
  if (config3 & MIPS_CONF3_PW) c->options |= MIPS_CPU_HTW;
  if (config3 & MIPS_CONF3_CDMM) c->options |= MIPS_CPU_CDMM;
  if (config3 & MIPS_CONF3_SP) c->options |= MIPS_CPU_SP;
  return config3 & MIPS_CONF_M;
}

// Config4: the extended TLB size and the kernel scratch registers (this core has no FTLB,
// so the FTLB geometry is never read). Config5: the enables the kernel keeps off, and
// the release-5/6 features. This core's Config3 announces neither.
constexpr u32 MIPS_CONF4_MMUSIZEEXT = 0xFFu, MIPS_CONF4_MMUEXTDEF = 3u << 14,
              MIPS_CONF4_MMUEXTDEF_MMUSIZEEXT = 1u << 14, MIPS_CONF4_KSCREXIST = 0xFFu << 16;
// Reserved: MMUExtDef 3, and bits 13-8 beside an extended TLB size (MMUExtDef 1).
bool config4_reserved(u32 config4) {
  u32 def = config4 & MIPS_CONF4_MMUEXTDEF;
  return def == MIPS_CONF4_MMUEXTDEF || (def == MIPS_CONF4_MMUEXTDEF_MMUSIZEEXT && (config4 & 0x3F00u));
}
constexpr u32 MIPS_CONF5_UFR = 1u << 2, MIPS_CONF5_MVH = 1u << 5, MIPS_CONF5_MSAEN = 1u << 27,
              MIPS_CONF5_EVA = 1u << 28;

bool decode_config4(cpu_data_entry* c) {
  u32 config4 = read_c0(CP0_CONFIG, 4);
  if ((c->options & MIPS_CPU_TLB) &&
      (config4 & MIPS_CONF4_MMUEXTDEF) == MIPS_CONF4_MMUEXTDEF_MMUSIZEEXT)
    c->tlbsize += (config4 & MIPS_CONF4_MMUSIZEEXT) * 0x40;
  c->kscratch_mask = (config4 & MIPS_CONF4_KSCREXIST) >> 16;
  static bool warned;
  if (config4_reserved(config4) && !warned) {
    warned = true;
    pr_warn("CPU%u: reserved Config4 bits set (config4=0x%x)\n", smp_processor_id(), config4);
  }
  return config4 & MIPS_CONF_M;
}

bool decode_config5(cpu_data_entry* c) {
  u32 config5 = read_c0(CP0_CONFIG, 5);
  write_c0(CP0_CONFIG, 5, config5 & ~(MIPS_CONF5_UFR | MIPS_CONF5_MSAEN));
  if (config5 & MIPS_CONF5_EVA) c->options |= MIPS_CPU_EVA;
  if (config5 & MIPS_CONF5_MVH) c->options |= MIPS_CPU_MVH;
  if ((c->options & MIPS_CPU_LPA) && (config5 & MIPS_CONF5_MVH)) c->options |= MIPS_CPU_XPA;
  if (config5 & MIPS_CONF5_UFR) c->options |= MIPS_CPU_UFR;
  return config5 & MIPS_CONF_M;
}

// Broadcom's processors.
void cpu_probe_broadcom(cpu_data_entry* c, unsigned cpu) {
  decode_configs(c);
  u32 imp = c->processor_id & PRID_IMP_MASK, rev = c->processor_id & PRID_REV_MASK;
  const char* platform = nullptr;
  switch (imp) {
    case 0x4000:
    case 0x8000:
      c->cputype = CPU_BMIPS32;
      __cpu_name[cpu] = "Broadcom BMIPS32";
      platform = "bmips32";
      break;
    case 0x0000:
    case 0x9000:
    case 0x9100:
      c->cputype = CPU_BMIPS3300;
      __cpu_name[cpu] = "Broadcom BMIPS3300";
      platform = "bmips3300";
      break;
    case 0xA000:
      if (rev >= 0x40 && rev <= 0x6F) {
        c->cputype = CPU_BMIPS4380;
        __cpu_name[cpu] = "Broadcom BMIPS4380";
        platform = "bmips4380";
        c->options |= MIPS_CPU_RIXI;
      } else {
        c->cputype = CPU_BMIPS4350;
        __cpu_name[cpu] = "Broadcom BMIPS4350";
        platform = "bmips4350";
      }
      break;
    case 0x5A00:
    case 0x5B00:
      c->cputype = CPU_BMIPS5000;
      __cpu_name[cpu] = imp == 0x5A00 ? "Broadcom BMIPS5000" : "Broadcom BMIPS5200";
      platform = "bmips5000";
      c->options |= MIPS_CPU_ULRI | MIPS_CPU_RIXI;
      break;
    default:
      break;
  }
  if (platform && cpu == 0) __elf_platform = platform;
}

// The NaN options and FCSR bits 19-18 of a processor without an FPU, by the "ieee754"
// mode.
}  // namespace

void cpu_set_nofpu_2008(cpu_data_entry* c) {
  c->options &= ~(MIPS_CPU_NAN_LEGACY | MIPS_CPU_NAN_2008);
  c->fpu_csr31 &= ~(FPU_CSR_ABS2008 | FPU_CSR_NAN2008);
  c->fpu_msk31 &= ~(FPU_CSR_ABS2008 | FPU_CSR_NAN2008);
  switch (ieee754) {
    case IEEE754_STRICT:
      if (c->isa_level & MIPS_CPU_ISA_ANY_MIPSR) {
        c->options |= MIPS_CPU_NAN_LEGACY | MIPS_CPU_NAN_2008;
        break;
      }
      [[fallthrough]];
    case IEEE754_LEGACY:
      c->options |= MIPS_CPU_NAN_LEGACY;
      c->fpu_msk31 |= FPU_CSR_ABS2008 | FPU_CSR_NAN2008;
      break;
    case IEEE754_2008:
      c->options |= MIPS_CPU_NAN_2008;
      c->fpu_csr31 |= FPU_CSR_ABS2008 | FPU_CSR_NAN2008;
      c->fpu_msk31 |= FPU_CSR_ABS2008 | FPU_CSR_NAN2008;
      break;
    case IEEE754_RELAXED:
      c->options |= MIPS_CPU_NAN_LEGACY | MIPS_CPU_NAN_2008;
      break;
  }
}

void cpu_set_nan_2008() {
  const cpu_data_entry& c = boot_cpu_data();
  bool legacy = c.options & MIPS_CPU_NAN_LEGACY, nan2008 = c.options & MIPS_CPU_NAN_2008;
  switch (ieee754) {
    case IEEE754_STRICT:
      mips_use_nan_legacy = legacy;
      mips_use_nan_2008 = nan2008;
      break;
    case IEEE754_LEGACY:
      mips_use_nan_legacy = legacy;
      mips_use_nan_2008 = !legacy;
      break;
    case IEEE754_2008:
      mips_use_nan_2008 = nan2008;
      mips_use_nan_legacy = !nan2008;
      break;
    case IEEE754_RELAXED:
      mips_use_nan_legacy = true;
      mips_use_nan_2008 = true;
      break;
  }
}

void cpu_set_nofpu_opts(cpu_data_entry* c) {
  c->options &= ~MIPS_CPU_FPU;
  c->fpu_msk31 = mips_nofpu_msk31;
  cpu_set_nofpu_2008(c);
  cpu_set_nan_2008();
  // The FIR the emulator presents.
  u32 fir = 0;
  if (c->isa_level & (MIPS_CPU_ISA_M32R2 | MIPS_CPU_ISA_M64R2 | MIPS_CPU_ISA_R6))
    fir = 0x00730000;  // single, double, 64-bit FPU, long and word formats
  else if (c->isa_level & (MIPS_CPU_ISA_M32R1 | MIPS_CPU_ISA_M64R1))
    fir = 0x00030000;  // single and double formats
  if (fir && (c->options & MIPS_CPU_NAN_2008)) fir |= 0x00800000;
  c->fpu_id = fir;
}

int set_ftlb_enable(cpu_data_entry*, int) { return 1; }  // no FTLB on this core

void decode_configs(cpu_data_entry* c) {
  c->options = MIPS_CPU_4KEX | MIPS_CPU_4K_CACHE | MIPS_CPU_COUNTER | MIPS_CPU_DIVEC |
               MIPS_CPU_LLSC | MIPS_CPU_MCHECK;
  c->scache.flags = MIPS_CACHE_NOT_PRESENT;
  set_ftlb(c, !mips_ftlb_disabled);

  if (!decode_config0(c)) panic("CPU%u: no Config1 register", smp_processor_id());
  bool more = decode_config1(c);
  if (more) more = decode_config2(c);
  if (more) more = decode_config3(c);
  if (more) more = decode_config4(c);
  if (more) more = decode_config5(c);
  // Release 6 only (never this core): the EBase write gate.
  if (boot_cpu_data().isa_level & MIPS_CPU_ISA_R6) {
    constexpr u32 MIPS_EBASE_WG = 1u << 11;
    u32 ebase = read_c0_ebase();
    if (ebase & MIPS_EBASE_WG) {
      c->options |= MIPS_CPU_EBASE_WG;
    } else {
      u32 status = read_c0_status();
      write_c0_status(status | ST0_BEV);
      write_c0_ebase(ebase | MIPS_EBASE_WG);
      write_c0_status(status);
      if (read_c0_ebase() & MIPS_EBASE_WG) {
        c->options |= MIPS_CPU_EBASE_WG;
        write_c0_ebase(ebase);
      }
    }
  }
  set_ftlb(c, !mips_ftlb_disabled);
  mips_probe_watch_registers(c);
  if (boot_cpu_data().isa_level & MIPS_CPU_ISA_R6) c->core = static_cast<int>(read_c0_ebase() & 0x3FF);
}

void cpu_probe() {
  unsigned cpu = smp_processor_id();
  cpu_data_entry* c = &cpu_data[cpu];
  // A descriptor is filled once, from nothing; the delay value and ASID generation are
  // not the probe's.
  u32 udelay_val = c->udelay_val, asid_cache = c->asid_cache;
  memset(c, 0, sizeof(*c));
  c->udelay_val = udelay_val;
  c->asid_cache = asid_cache;
  c->processor_id = read_c0_prid();
  c->fpu_id = 0;
  c->cputype = CPU_UNKNOWN;
  c->writecombine = MIPS_WRITECOMBINE_UNCACHED;
  c->fpu_csr31 = 0;
  c->fpu_msk31 = FPU_CSR_RSVD_DEFAULT;
  __cpu_name[cpu] = nullptr;

  switch (c->processor_id & PRID_COMP_MASK) {
    case PRID_COMP_BROADCOM:
      cpu_probe_broadcom(c, cpu);
      break;
    default:
      // Other vendors' processors are never accepted by this build; they stay unknown.
      break;
  }
  if (!__cpu_name[cpu] || c->cputype == CPU_UNKNOWN) BUG();
  if (c->cputype != CPU_BMIPS4380) BUG();

  if (mips_fpu_disabled) c->options &= ~MIPS_CPU_FPU;
  if (mips_dsp_disabled) c->ases &= ~(MIPS_ASE_DSP | MIPS_ASE_DSP2P);
  if (mips_htw_disabled) {
    c->options &= ~MIPS_CPU_HTW;
    clear_walker_enable();
  }

  // The hosted processor gives native code no coprocessor-1 access, so an FPU could not
  // be probed: the processor is treated as one without (the BMIPS4380 has none). The
  // mask for processors without an FPU is the one an FPU's probe recorded, none here.
  cpu_set_nofpu_opts(c);

  // Not release 6: one shadow register set.
  c->srsets = 1;
}

void cpu_report() {
  const cpu_data_entry& c = current_cpu_data();
  pr_info("CPU%d revision is: %08x (%s)\n", smp_processor_id(), c.processor_id, cpu_name_string());
  if (c.options & MIPS_CPU_FPU) pr_info("FPU revision is: %08x\n", c.fpu_id);
}

void check_bugs32() {}

int fpu_disable(char*) {
  cpu_set_nofpu_opts(&boot_cpu_data());
  mips_fpu_disabled = 1;
  return 1;
}

int dsp_disable(char*) {
  boot_cpu_data().ases &= ~(MIPS_ASE_DSP | MIPS_ASE_DSP2P);
  mips_dsp_disabled = 1;
  return 1;
}

int htw_disable(char*) {
  boot_cpu_data().options &= ~MIPS_CPU_HTW;
  mips_htw_disabled = 1;
  clear_walker_enable();
  return 1;
}

// Only a configured FTLB can be switched off; this core has none.
int ftlb_disable(char*) {
  if (!mips_has_ftlb_configured) return 1;
  cpu_data_entry* c = &boot_cpu_data();
  if (set_ftlb_enable(c, 0)) {
    pr_warn("Can't turn FTLB off\n");
    return 1;
  }
  if (((read_c0(CP0_CONFIG, 4) & MIPS_CONF4_MMUEXTDEF) >> 14) == 2) {
    pr_warn("FTLB could not be disabled!\n");
    return 1;
  }
  mips_ftlb_disabled = 1;
  mips_has_ftlb_configured = 0;
  pr_info("FTLB has been disabled\n");
  c->tlbsize -= c->tlbsizeftlbsets * c->tlbsizeftlbways;
  c->tlbsizeftlbsets = 0;
  c->tlbsizeftlbways = 0;
  return 1;
}

int ieee754_setup(char* s) {
  if (!s) return -1;
  int mode;
  if (!strcmp(s, "strict"))
    mode = IEEE754_STRICT;
  else if (!strcmp(s, "legacy"))
    mode = IEEE754_LEGACY;
  else if (!strcmp(s, "2008"))
    mode = IEEE754_2008;
  else if (!strcmp(s, "relaxed"))
    mode = IEEE754_RELAXED;
  else
    return -1;
  ieee754 = mode;
  cpu_data_entry* c = &boot_cpu_data();
  if (!(c->options & MIPS_CPU_FPU)) cpu_set_nofpu_2008(c);
  cpu_set_nan_2008();
  return 0;
}

}  // namespace krevo
