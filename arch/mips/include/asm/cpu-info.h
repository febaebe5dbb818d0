// The per-processor CPU descriptor, filled by each processor's probe (cpu-probe.cc), and
// the feature tests the rest of the MIPS code makes on it.
#pragma once
#include <krevo/smp.h>
#include <krevo/types.h>
#include "asm/processor.h"

namespace krevo {

struct seq_file;
struct seq_operations;
struct notifier_block;

// Processor types the vendor decoders know; this build runs only on the BMIPS4380.
enum cpu_type_enum : u32 {
  CPU_UNKNOWN = 0,
  CPU_BMIPS32,
  CPU_BMIPS3300,
  CPU_BMIPS4350,
  CPU_BMIPS4380,
  CPU_BMIPS5000,
  CPU_OTHER,  // a processor another vendor decoder named (never accepted here)
};

// PRId fields.
constexpr u32 PRID_COMP_MASK = 0xFF0000, PRID_IMP_MASK = 0xFF00, PRID_REV_MASK = 0xFF;
constexpr u32 PRID_COMP_LEGACY = 0x000000, PRID_COMP_MIPS = 0x010000,
              PRID_COMP_BROADCOM = 0x020000, PRID_COMP_ALCHEMY = 0x030000,
              PRID_COMP_SIBYTE = 0x040000, PRID_COMP_SANDCRAFT = 0x050000,
              PRID_COMP_NXP = 0x060000, PRID_COMP_NETLOGIC = 0x0C0000,
              PRID_COMP_CAVIUM = 0x0D0000, PRID_COMP_LOONGSON = 0x140000,
              PRID_COMP_INGENIC_D0 = 0xD00000, PRID_COMP_INGENIC_D1 = 0xD10000,
              PRID_COMP_INGENIC_E1 = 0xE10000;

// Option flags.
constexpr u64 MIPS_CPU_TLB = 1ull << 0;
constexpr u64 MIPS_CPU_HTW = 1ull << 1;      // hardware page-table walker
constexpr u64 MIPS_CPU_XPA = 1ull << 2;      // large physical addresses
constexpr u64 MIPS_CPU_TLBINV = 1ull << 3;   // TLB entries can be invalidated (EntryHi.EHINV)
constexpr u64 MIPS_CPU_4KEX = 1ull << 4;     // R4000-style exceptions
constexpr u64 MIPS_CPU_3K_CACHE = 1ull << 5;
constexpr u64 MIPS_CPU_4K_CACHE = 1ull << 6;  // R4000-style caches
constexpr u64 MIPS_CPU_FPU = 1ull << 7;
constexpr u64 MIPS_CPU_32FPR = 1ull << 8;     // 32 FP registers
constexpr u64 MIPS_CPU_COUNTER = 1ull << 9;   // cycle counter ("microsecond timers")
constexpr u64 MIPS_CPU_WATCH = 1ull << 10;    // watch registers
constexpr u64 MIPS_CPU_DIVEC = 1ull << 11;    // dedicated interrupt vector
constexpr u64 MIPS_CPU_VCE = 1ull << 12;      // virtual-coherency exceptions
constexpr u64 MIPS_CPU_MCHECK = 1ull << 13;   // machine-check exception
constexpr u64 MIPS_CPU_EJTAG = 1ull << 14;
constexpr u64 MIPS_CPU_LLSC = 1ull << 15;     // load-linked/store-conditional
constexpr u64 MIPS_CPU_VINT = 1ull << 16;     // vectored interrupts
constexpr u64 MIPS_CPU_VEIC = 1ull << 17;     // external interrupt controller
constexpr u64 MIPS_CPU_ULRI = 1ull << 18;     // user-local register
constexpr u64 MIPS_CPU_RIXI = 1ull << 19;     // read/execute inhibit
constexpr u64 MIPS_CPU_MICROMIPS = 1ull << 20;
constexpr u64 MIPS_CPU_SEGMENTS = 1ull << 21;  // segment control
constexpr u64 MIPS_CPU_EVA = 1ull << 22;
constexpr u64 MIPS_CPU_PERF = 1ull << 23;      // performance counters
constexpr u64 MIPS_CPU_LPA = 1ull << 24;       // large physical addresses (Config3.LPA)
constexpr u64 MIPS_CPU_BADINSTR = 1ull << 25;
constexpr u64 MIPS_CPU_BADINSTRP = 1ull << 26;
constexpr u64 MIPS_CPU_CDMM = 1ull << 27;
constexpr u64 MIPS_CPU_SP = 1ull << 28;        // small (1 KB) pages
constexpr u64 MIPS_CPU_FRE = 1ull << 29;       // FR emulation
constexpr u64 MIPS_CPU_PCI = 1ull << 30;       // performance-counter interrupt
constexpr u64 MIPS_CPU_BP_GHIST = 1ull << 31;  // branch-predictor global history
constexpr u64 MIPS_CPU_NAN_LEGACY = 1ull << 32;
constexpr u64 MIPS_CPU_NAN_2008 = 1ull << 33;
constexpr u64 MIPS_CPU_CTXTC = 1ull << 34;     // context configuration
constexpr u64 MIPS_CPU_MVH = 1ull << 35;       // move to/from high halves (XPA)
constexpr u64 MIPS_CPU_EBASE_WG = 1ull << 36;  // EBase write gate
constexpr u64 MIPS_CPU_UFR = 1ull << 37;       // user-mode FR switching
constexpr u64 MIPS_CPU_PREFETCH = 1ull << 38;  // prefetch instructions worth issuing
constexpr u64 MIPS_CPU_CACHE_CDEX_P = 1ull << 39;  // create-dirty-exclusive, primary data cache
constexpr u64 MIPS_CPU_CACHE_CDEX_S = 1ull << 40;  // create-dirty-exclusive, secondary cache
constexpr u64 MIPS_CPU_RIXIEX = 1ull << 41;  // separate read/execute-inhibit exception codes
constexpr u64 MIPS_CPU_LDPTE = 1ull << 42;   // directory-load instructions (lddir, ldpte)
constexpr u64 MIPS_CPU_MAAR = 1ull << 43;    // memory accessibility attribute registers

// Application-specific extensions.
constexpr u32 MIPS_ASE_MIPS16 = 1u << 0;
constexpr u32 MIPS_ASE_MDMX = 1u << 1;
constexpr u32 MIPS_ASE_MIPS3D = 1u << 2;
constexpr u32 MIPS_ASE_SMARTMIPS = 1u << 3;
constexpr u32 MIPS_ASE_DSP = 1u << 4;
constexpr u32 MIPS_ASE_MIPSMT = 1u << 5;
constexpr u32 MIPS_ASE_DSP2P = 1u << 6;
constexpr u32 MIPS_ASE_VZ = 1u << 7;         // virtualisation: guest-control registers
constexpr u32 MIPS_ASE_MSA = 1u << 8;
constexpr u32 MIPS_ASE_DSP3 = 1u << 9;

// ISA levels.
constexpr u32 MIPS_CPU_ISA_II = 1u << 0;
constexpr u32 MIPS_CPU_ISA_III = 1u << 1;
constexpr u32 MIPS_CPU_ISA_IV = 1u << 2;
constexpr u32 MIPS_CPU_ISA_V = 1u << 3;
constexpr u32 MIPS_CPU_ISA_M32R1 = 1u << 4;
constexpr u32 MIPS_CPU_ISA_M32R2 = 1u << 5;
constexpr u32 MIPS_CPU_ISA_M64R1 = 1u << 6;
constexpr u32 MIPS_CPU_ISA_M64R2 = 1u << 7;
constexpr u32 MIPS_CPU_ISA_M32R6 = 1u << 8;
constexpr u32 MIPS_CPU_ISA_M64R6 = 1u << 9;
constexpr u32 MIPS_CPU_ISA_ANY_MIPSR = MIPS_CPU_ISA_M32R1 | MIPS_CPU_ISA_M32R2 |
                                       MIPS_CPU_ISA_M64R1 | MIPS_CPU_ISA_M64R2 |
                                       MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6;
constexpr u32 MIPS_CPU_ISA_R6 = MIPS_CPU_ISA_M32R6 | MIPS_CPU_ISA_M64R6;

// FCSR bits the NaN handling chooses.
constexpr u32 FPU_CSR_NAN2008 = 0x00040000, FPU_CSR_ABS2008 = 0x00080000;
constexpr u32 FPU_CSR_RSVD_DEFAULT = 0x007C0000;  // bits user code may not change by default

struct cache_desc {
  u32 waysize;
  u16 sets, ways;
  u8 linesz, waybit;
  u32 flags;
};
constexpr u32 MIPS_CACHE_NOT_PRESENT = 1u << 0;

struct cpu_data_entry {
  u32 asid_cache;
  u32 ases;
  u64 options;
  u32 udelay_val;    // delay-loop value: loops per jiffy of this processor
  u32 processor_id;  // PRId
  u32 fpu_id;        // FIR, or the emulated one without an FPU
  u32 fpu_csr31;     // FCSR value of new FP contexts
  u32 fpu_msk31;     // FCSR bits user code may not change
  u32 cputype;       // cpu_type_enum
  u32 isa_level;
  u32 tlbsize;
  u32 tlbsizevtlb;
  u32 tlbsizeftlbsets;
  u32 tlbsizeftlbways;
  cache_desc icache, dcache, scache, tcache;
  u32 srsets;        // shadow register sets
  int package;
  int core;
  u32 watch_reg_count;      // pairs present
  u32 watch_reg_use_cnt;    // pairs used (at most NUM_WATCH_REGS)
  u16 watch_reg_masks[NUM_WATCH_REGS];
  u32 kscratch_mask;
  u32 writecombine;         // cache attribute of write-combining mappings
};

extern cpu_data_entry cpu_data[NR_CPUS];
inline cpu_data_entry& current_cpu_data() { return cpu_data[smp_processor_id()]; }
inline cpu_data_entry& boot_cpu_data() { return cpu_data[0]; }

extern const char* __cpu_name[NR_CPUS];
inline const char* cpu_name_string() { return __cpu_name[smp_processor_id()]; }
extern const char* __elf_platform;

inline bool cpu_has_htw() { return current_cpu_data().options & MIPS_CPU_HTW; }
inline bool cpu_has_xpa() { return current_cpu_data().options & MIPS_CPU_XPA; }
inline bool cpu_has_tlbinv() { return current_cpu_data().options & MIPS_CPU_TLBINV; }
inline bool cpu_has_guestctl1() { return current_cpu_data().ases & MIPS_ASE_VZ; }
inline bool cpu_has_tlb() { return current_cpu_data().options & MIPS_CPU_TLB; }
inline bool cpu_has_fpu() { return current_cpu_data().options & MIPS_CPU_FPU; }
inline bool cpu_has_counter() { return current_cpu_data().options & MIPS_CPU_COUNTER; }
inline bool cpu_has_watch() { return current_cpu_data().options & MIPS_CPU_WATCH; }
inline bool cpu_has_divec() { return current_cpu_data().options & MIPS_CPU_DIVEC; }
inline bool cpu_has_vce() { return current_cpu_data().options & MIPS_CPU_VCE; }
inline bool cpu_has_maar() { return current_cpu_data().options & MIPS_CPU_MAAR; }
inline bool cpu_has_llsc() { return current_cpu_data().options & MIPS_CPU_LLSC; }
inline bool cpu_has_rixi() { return current_cpu_data().options & MIPS_CPU_RIXI; }
inline bool cpu_has_segments() { return current_cpu_data().options & MIPS_CPU_SEGMENTS; }
inline bool cpu_has_userlocal() { return current_cpu_data().options & MIPS_CPU_ULRI; }
inline bool cpu_has_dsp() { return current_cpu_data().ases & MIPS_ASE_DSP; }
inline bool cpu_has_mipsmt() { return current_cpu_data().ases & MIPS_ASE_MIPSMT; }
// Release 2 is never claimed by this build: every release-2-or-later test is one for
// release 6.
inline bool cpu_has_mips_r6() { return current_cpu_data().isa_level & MIPS_CPU_ISA_R6; }
inline bool cpu_has_mips_r2_r6() { return cpu_has_mips_r6(); }

// Kernel-wide switches set by the boot options.
extern int mips_fpu_disabled, mips_dsp_disabled, mips_htw_disabled, mips_ftlb_disabled;
extern int mips_has_ftlb_configured;
enum : int { IEEE754_STRICT = 0, IEEE754_LEGACY = 1, IEEE754_2008 = 2, IEEE754_RELAXED = 3 };
extern int ieee754;
extern bool mips_use_nan_legacy, mips_use_nan_2008;
extern u32 mips_nofpu_msk31;

// Probes the calling processor into its descriptor; anything but a BMIPS4380 stops.
void cpu_probe();
void cpu_report();
void decode_configs(cpu_data_entry* c);
[[nodiscard]] int set_ftlb_enable(cpu_data_entry* c, int flags);
void cpu_set_nofpu_opts(cpu_data_entry* c);
void cpu_set_nofpu_2008(cpu_data_entry* c);
void cpu_set_nan_2008();
void check_bugs32();

// Boot-option handlers ("nofpu", "nodsp", "nohtw", "noftlb": 1 = consumed; "ieee754":
// 0, or -1 for a missing or unknown value).
int fpu_disable(char* s);
int dsp_disable(char* s);
int htw_disable(char* s);
int ftlb_disable(char* s);
int ieee754_setup(char* s);

// /proc/cpuinfo.
extern const seq_operations cpuinfo_op;
int register_proc_cpuinfo_notifier(notifier_block* nb);
int proc_cpuinfo_notifier_call_chain(unsigned long val, void* v);
// What each /proc/cpuinfo record hands its notifiers.
struct proc_cpuinfo_notifier_args {
  seq_file* m;
  unsigned long n;
};

// Watch registers (traps code).
void mips_probe_watch_registers(cpu_data_entry* c);

}  // namespace krevo
