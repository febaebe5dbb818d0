// The FP emulator's counters and their files under the architecture's debugfs
// directory ("fpuemustats").
#include <krevo/cpumask.h>
#include <krevo/debugfs.h>
#include <krevo/errno.h>
#include <krevo/init.h>

#include "asm/bootinfo.h"
#include "asm/fpu_emulator.h"

namespace krevo {

DEFINE_PER_CPU(mips_fpu_emulator_stats, fpuemustats);

namespace {

// The counters' files, in the record's order.
constexpr const char* stat_names[] = {
    "emulated",        "loads",             "stores",           "cp1ops",
    "cp1xops",         "errors",            "ieee754_inexact",  "ieee754_underflow",
    "ieee754_overflow", "ieee754_zerodiv",  "ieee754_invalidop", "ds_emul",
};
static_assert(sizeof(stat_names) / sizeof(stat_names[0]) ==
              sizeof(mips_fpu_emulator_stats) / sizeof(u32));

constexpr simple_attr_ops fops_fpuemu_stat = {fpuemu_stat_get, nullptr, "%llu\n"};

}  // namespace

int fpuemu_stat_get(void* data, u64* val) {
  unsigned long offset = reinterpret_cast<uintptr_t>(data);
  u64 sum = 0;
  unsigned cpu;
  for_each_online_cpu(cpu) {
    const u32* ps = reinterpret_cast<const u32*>(&per_cpu(fpuemustats, cpu));
    sum += READ_ONCE(ps[offset]);
  }
  *val = sum;
  return 0;
}

int debugfs_fpuemu() {
  if (!mips_debugfs_dir) return -ENODEV;
  dentry* dir = debugfs_create_dir("fpuemustats", mips_debugfs_dir);
  if (!dir) return -ENOMEM;
  for (uintptr_t i = 0; i < sizeof(stat_names) / sizeof(stat_names[0]); i++)
    if (!debugfs_create_file(stat_names[i], 0444, dir, reinterpret_cast<void*>(i), &fops_fpuemu_stat))
      return -ENOMEM;
  return 0;
}
arch_initcall(debugfs_fpuemu);

}  // namespace krevo
