// Processor identification from the board's PRId and Config registers, the feature
// options, and the text of /proc/cpuinfo.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "krevo_test.h"
#include "seq_text.h"
#include "sim/cpu.h"

#include "host_errno_off.h"

#include <krevo/cpumask.h>
#include <krevo/notifier.h>
#include <krevo/seq_file.h>
#include "asm/bmips.h"
#include "asm/bootinfo.h"
#include "asm/cpu-info.h"
#include "asm/idle.h"
#include "asm/mipsregs.h"

namespace {

using namespace krevo;

// The option switches and CPU 1's online mark are kernel-wide: each test starts from
// the boot defaults.
void reset_switches() {
  mips_fpu_disabled = mips_dsp_disabled = mips_htw_disabled = mips_ftlb_disabled = 0;
  mips_has_ftlb_configured = 0;
  ieee754 = IEEE754_STRICT;
  mips_use_nan_legacy = mips_use_nan_2008 = false;
  mips_nofpu_msk31 = 0;
  set_cpu_online(1, false);
  brcm_adj_cpu_khz = 0;
  cpu_wait = nullptr;
}

// Reads /proc/cpuinfo as the proc file code would: start, show each record, next, stop.
std::string read_cpuinfo() { return krevo_test::read_seq_file(&cpuinfo_op); }

KERNEL_TEST(CpuProbe, BoardIsABmips4380WithoutFpu) {
  reset_switches();
  cpu_probe();
  const cpu_data_entry& c = cpu_data[0];
  EXPECT_EQ(c.processor_id, 0x0002A044u);
  EXPECT_EQ(c.cputype, CPU_BMIPS4380);
  EXPECT_STREQ(__cpu_name[0], "Broadcom BMIPS4380");
  EXPECT_STREQ(__elf_platform, "bmips4380");
  EXPECT_EQ(c.tlbsize, 32u);
  EXPECT_EQ(c.isa_level, MIPS_CPU_ISA_M32R1 | MIPS_CPU_ISA_M32R2);
  u64 expected = MIPS_CPU_TLB | MIPS_CPU_4KEX | MIPS_CPU_4K_CACHE | MIPS_CPU_COUNTER |
                 MIPS_CPU_DIVEC | MIPS_CPU_MCHECK | MIPS_CPU_LLSC | MIPS_CPU_WATCH |
                 MIPS_CPU_RIXI | MIPS_CPU_NAN_LEGACY | MIPS_CPU_NAN_2008;
  EXPECT_EQ(c.options, expected) << std::hex << (c.options ^ expected);
  EXPECT_EQ(c.ases, 0u);
  EXPECT_TRUE(c.scache.flags & MIPS_CACHE_NOT_PRESENT);
  // The one watch pair matches I, R, W and address bits 3-11.
  EXPECT_EQ(c.watch_reg_count, 1u);
  EXPECT_EQ(c.watch_reg_use_cnt, 1u);
  EXPECT_EQ(c.watch_reg_masks[0], 0x0FFF);
  // No FPU: the emulator's FIR of a release-2 processor with both NaN encodings (strict).
  EXPECT_EQ(c.fpu_id, 0x00F30000u);
  EXPECT_EQ(c.writecombine, 0x400u);
  EXPECT_EQ(c.srsets, 1u);
  EXPECT_TRUE(mips_use_nan_legacy);
  EXPECT_TRUE(mips_use_nan_2008);
  // The probe leaves the delay value alone and the watch register cleared.
  EXPECT_EQ(hw_mfc0(CP0_WATCHLO, 0), 0u);
}

// Only PRIds of BMIPS4380 revisions 0x40-0x6F are accepted.
TEST(CpuProbe, AcceptedRevisions) {
  for (std::uint32_t prid : {0x0002A040u, 0x0002A06Fu}) {
    krevo_test::KernelEnv env;
    env.board().cpu(0).cp0[sim::C0_PRID][0] = prid;
    env.run([&] {
      reset_switches();
      cpu_probe();
      EXPECT_EQ(cpu_data[0].cputype, CPU_BMIPS4380) << std::hex << prid;
      EXPECT_TRUE(cpu_data[0].options & MIPS_CPU_RIXI);
    });
  }
}

// Every other processor stops the system: other BMIPS parts, other revisions of the
// 4350/4380 implementation, and other vendors.
TEST(CpuProbeDeathTest, OtherProcessorsStop) {
  krevo_test::set_death_test_style();
  for (std::uint32_t prid : {0x0002A030u, 0x0002A070u, 0x00025A00u, 0x00024000u,
                             0x00029100u, 0x00027700u, 0x00019300u}) {
    EXPECT_EXIT(
        {
          krevo_test::KernelEnv env;
          env.exit_on_kernel_stop();
          env.board().cpu(0).cp0[sim::C0_PRID][0] = prid;
          env.run([] { cpu_probe(); });
          std::exit(0);
        },
        ::testing::ExitedWithCode(1), "")
        << std::hex << prid;
  }
}

// An architecture type/revision pair outside MIPS32/MIPS64 R1, R2, R6 stops the probe.
TEST(CpuProbeDeathTest, UnsupportedIsaStops) {
  krevo_test::set_death_test_style();
  for (std::uint32_t at_ar : {(1u << 13), (0u << 13) | (3u << 10), (2u << 13) | (5u << 10)}) {
    EXPECT_EXIT(
        {
          krevo_test::KernelEnv env;
          env.exit_on_kernel_stop();
          std::uint32_t& config0 = env.board().cpu(0).cp0[sim::C0_CONFIG][0];
          config0 = (config0 & ~0x7C00u) | at_ar;
          env.run([] { cpu_probe(); });
          std::exit(0);
        },
        ::testing::ExitedWithCode(1), "")
        << std::hex << at_ar;
  }
}

const char kSystemLines[] =
    "system type\t\t: BCM7584A0 STB platform\n"
    "machine\t\t\t: Unknown\n";
const char kCpu0Record[] =
    "system type\t\t: BCM7584A0 STB platform\n"
    "machine\t\t\t: Unknown\n"
    "processor\t\t: 0\n"
    "cpu model\t\t: Broadcom BMIPS4380 V4.4\n"
    "BogoMIPS\t\t: 3321.85\n"
    "cpu MHz\t\t\t: 810.000\n"
    "wait instruction\t: yes\n"
    "microsecond timers\t: yes\n"
    "tlb_entries\t\t: 32\n"
    "extra interrupt vector\t: yes\n"
    "hardware watchpoint\t: yes, count: 1, address/irw mask: [0x0fff]\n"
    "isa\t\t\t: mips1 mips32r1\n"
    "ASEs implemented\t:\n"
    "shadow register sets\t: 1\n"
    "kscratch registers\t: 0\n"
    "package\t\t\t: 0\n"
    "core\t\t\t: 0\n"
    "VCED exceptions\t\t: not available\n"
    "VCEI exceptions\t\t: not available\n";

void wait_stub() {}

// Appends a line naming the processor of each record, as a notifier of the chain (the
// chain has no removal, so the notifier stays and is switched by a flag).
bool noting;
int note_cpu(notifier_block*, unsigned long val, void* data) {
  auto* args = static_cast<proc_cpuinfo_notifier_args*>(data);
  if (noting) seq_printf(args->m, "noted\t\t\t: %lu %lu\n", val, args->n);
  return NOTIFY_OK;
}
notifier_block note_cpu_nb = {note_cpu, nullptr, 0};
bool note_cpu_registered;

// Two online processors give two records; only the first names the system type and
// the machine. The
// notifier chain adds its lines at the end of each record.
TEST(CpuInfo, TwoProcessorsTwoRecords) {
  krevo_test::KernelEnv env;
  env.run([] {
    reset_switches();
    cpu_probe();
    cpu_data[0].udelay_val = 1660928;
  });
  env.run_on(1, [] {
    cpu_probe();
    cpu_data[1].udelay_val = 1000000;
  });
  std::string text;
  env.run([&] {
    set_cpu_online(1, true);
    brcm_adj_cpu_khz = 810000;
    cpu_wait = wait_stub;
    text = read_cpuinfo();
    if (!note_cpu_registered) {
      ASSERT_EQ(register_proc_cpuinfo_notifier(&note_cpu_nb), 0);
      note_cpu_registered = true;
    }
    noting = true;
    std::string noted = read_cpuinfo();
    noting = false;
    EXPECT_NE(noted.find("core\t\t\t: 0\n"
                         "VCED exceptions\t\t: not available\n"
                         "VCEI exceptions\t\t: not available\n"
                         "noted\t\t\t: 0 0\n\n"
                         "processor\t\t: 1\n"),
              std::string::npos)
        << noted;
    EXPECT_NE(noted.find("noted\t\t\t: 0 1\n\n"), std::string::npos) << noted;
    reset_switches();
  });
  std::string cpu1 = std::string(kCpu0Record).substr(sizeof(kSystemLines) - 1);
  cpu1.replace(cpu1.find("processor\t\t: 0\n"), 15, "processor\t\t: 1\n");
  cpu1.replace(cpu1.find("3321.85"), 7, "2000.00");
  EXPECT_EQ(text, std::string(kCpu0Record) + "\n" + cpu1 + "\n");
}

// A processor that is not online gives an empty record.
KERNEL_TEST(CpuInfo, OfflineProcessorIsEmpty) {
  reset_switches();
  cpu_probe();
  std::string text = read_cpuinfo();
  EXPECT_EQ(text.find("processor\t\t: 1"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("system type\t\t: ", 0), 0u) << text;
  EXPECT_NE(text.find("wait instruction\t: no\n"), std::string::npos) << text;
  EXPECT_NE(text.find("cpu MHz\t\t\t: 0.000\n"), std::string::npos) << text;
}

// A processor without watch registers says so; an absent Config2/Config3 is not read.
TEST(CpuInfo, NoWatchRegisters) {
  krevo_test::KernelEnv env;
  std::uint32_t& config1 = env.board().cpu(0).cp0[sim::C0_CONFIG][1];
  config1 &= ~(1u << 3);
  env.run([] {
    reset_switches();
    cpu_probe();
    EXPECT_FALSE(cpu_data[0].options & MIPS_CPU_WATCH);
    EXPECT_EQ(cpu_data[0].watch_reg_use_cnt, 0u);
    std::string text = read_cpuinfo();
    EXPECT_NE(text.find("extra interrupt vector\t: yes\nhardware watchpoint\t: no\nisa\t\t\t:"),
              std::string::npos)
        << text;
  });
}

// Config3 features reach the descriptor and the ASE line in their fixed order.
TEST(CpuInfo, AsesFromConfig3) {
  krevo_test::KernelEnv env;
  env.board().cpu(0).cp0[sim::C0_CONFIG][1] |= (1u << 2) | (1u << 5);  // MIPS16, MDMX
  // MT, DSP, DSP2, page-table walker.
  env.board().cpu(0).cp0[sim::C0_CONFIG][3] = (1u << 2) | (1u << 10) | (1u << 11) | (1u << 24);
  env.run([] {
    reset_switches();
    cpu_probe();
    std::string text = read_cpuinfo();
    EXPECT_NE(text.find("ASEs implemented\t: mips16 mdmx dsp dsp2 mt htw\n"), std::string::npos)
        << text;
    // "nodsp" and "nohtw" take DSP, DSP2 and the walker away again.
    EXPECT_EQ(dsp_disable(nullptr), 1);
    EXPECT_EQ(htw_disable(nullptr), 1);
    text = read_cpuinfo();
    EXPECT_NE(text.find("ASEs implemented\t: mips16 mdmx mt\n"), std::string::npos) << text;
    // They are kernel-wide: a later probe leaves the features off too.
    cpu_probe();
    EXPECT_FALSE(cpu_data[0].ases & (MIPS_ASE_DSP | MIPS_ASE_DSP2P));
    EXPECT_FALSE(cpu_data[0].options & MIPS_CPU_HTW);
    EXPECT_TRUE(cpu_data[0].ases & MIPS_ASE_MIPSMT);
    reset_switches();
  });
}

// "ieee754" on this processor without an FPU: the NaN options, the FCSR default and the
// bits fixed for user code, and the kernel-wide NaN flags.
KERNEL_TEST(CpuOptions, Ieee754) {
  constexpr u32 kNan = FPU_CSR_NAN2008 | FPU_CSR_ABS2008;
  struct Case {
    const char* value;
    int ret;
    int mode;
    u64 nan_options;
    u32 csr_bits, msk_bits;
    bool use_legacy, use_2008;
  } const cases[] = {
      {"strict", 0, IEEE754_STRICT, MIPS_CPU_NAN_LEGACY | MIPS_CPU_NAN_2008, 0, 0, true, true},
      {"legacy", 0, IEEE754_LEGACY, MIPS_CPU_NAN_LEGACY, 0, kNan, true, false},
      {"2008", 0, IEEE754_2008, MIPS_CPU_NAN_2008, kNan, kNan, false, true},
      {"relaxed", 0, IEEE754_RELAXED, MIPS_CPU_NAN_LEGACY | MIPS_CPU_NAN_2008, 0, 0, true, true},
  };
  for (const Case& k : cases) {
    reset_switches();
    cpu_probe();
    char value[16];
    std::snprintf(value, sizeof(value), "%s", k.value);
    EXPECT_EQ(ieee754_setup(value), k.ret) << k.value;
    const cpu_data_entry& c = cpu_data[0];
    EXPECT_EQ(ieee754, k.mode) << k.value;
    EXPECT_EQ(c.options & (MIPS_CPU_NAN_LEGACY | MIPS_CPU_NAN_2008), k.nan_options) << k.value;
    EXPECT_EQ(c.fpu_csr31 & kNan, k.csr_bits) << k.value;
    EXPECT_EQ(c.fpu_msk31 & kNan, k.msk_bits) << k.value;
    EXPECT_EQ(mips_use_nan_legacy, k.use_legacy) << k.value;
    EXPECT_EQ(mips_use_nan_2008, k.use_2008) << k.value;
  }
  // A missing or unknown value changes nothing.
  reset_switches();
  cpu_probe();
  ASSERT_EQ(ieee754_setup(const_cast<char*>("2008")), 0);
  cpu_data_entry before = cpu_data[0];
  char bad[] = "2019";
  char empty[] = "";
  EXPECT_EQ(ieee754_setup(bad), -1);
  EXPECT_EQ(ieee754_setup(empty), -1);
  EXPECT_EQ(ieee754_setup(nullptr), -1);
  EXPECT_EQ(ieee754, IEEE754_2008);
  EXPECT_EQ(cpu_data[0].options, before.options);
  EXPECT_EQ(cpu_data[0].fpu_csr31, before.fpu_csr31);
  reset_switches();
}

// "nofpu" and "noftlb" on a processor with neither: consumed, and nothing configured
// changes.
KERNEL_TEST(CpuOptions, FeatureSwitchesWithNothingToSwitch) {
  reset_switches();
  cpu_probe();
  u32 tlbsize = cpu_data[0].tlbsize;
  EXPECT_EQ(ftlb_disable(nullptr), 1);
  EXPECT_EQ(mips_ftlb_disabled, 0);
  EXPECT_EQ(cpu_data[0].tlbsize, tlbsize);
  EXPECT_EQ(fpu_disable(nullptr), 1);
  EXPECT_EQ(mips_fpu_disabled, 1);
  EXPECT_FALSE(cpu_data[0].options & MIPS_CPU_FPU);
  EXPECT_EQ(cpu_data[0].fpu_id, 0x00F30000u);
  reset_switches();
}

}  // namespace

namespace {

using namespace krevo;

// Where Config3 announces Config4 and Config4 Config5: the extended TLB size, the scratch
// registers, the enables the kernel turns off and the large-physical features.
TEST(CpuProbe, Config4And5WhereAnnounced) {
  krevo_test::KernelEnv env;
  sim::Cpu& cpu = env.board().cpu(0);
  cpu.cp0[sim::C0_CONFIG][3] |= 0x80000000u | (1u << 7);            // M, LPA
  cpu.cp0[sim::C0_CONFIG][4] = 0x80000000u | (0x0Cu << 16) | (1u << 14) | 2;  // 2 x 64 more
  cpu.cp0[sim::C0_CONFIG][5] = (1u << 27) | (1u << 5) | (1u << 2);  // MSAEn, MVH, UFR
  env.run([] {
    reset_switches();
    cpu_probe();
    const cpu_data_entry& c = cpu_data[0];
    EXPECT_EQ(c.tlbsize, 32u + 128u);
    EXPECT_EQ(c.kscratch_mask, 0x0Cu);
    EXPECT_TRUE(c.options & MIPS_CPU_XPA);
    EXPECT_TRUE(c.options & MIPS_CPU_MVH);
    EXPECT_TRUE(c.options & MIPS_CPU_UFR);
    EXPECT_EQ(read_c0(CP0_CONFIG, 5) & ((1u << 27) | (1u << 2)), 0u);
    std::string text = read_cpuinfo();
    EXPECT_NE(text.find("tlb_entries\t\t: 160\n"), std::string::npos) << text;
    EXPECT_NE(text.find("kscratch registers\t: 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find("ASEs implemented\t: xpa\n"), std::string::npos) << text;
  });
}

}  // namespace
