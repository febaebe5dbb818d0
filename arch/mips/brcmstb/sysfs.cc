// The platform's sysfs files, in the directory of the platform device "brcmstb": chip
// identity, processor registers and counters, cache and board facts, the power
// settings user space writes before a standby, and one file per media memory region.
#include <krevo/clk.h>
#include <krevo/device.h>
#include <krevo/errno.h>
#include <krevo/init.h>
#include <krevo/kernel.h>
#include <krevo/platform_device.h>
#include <krevo/printk.h>
#include <krevo/slab.h>
#include <krevo/string.h>
#include "asm/bmips.h"
#include "asm/brcmstb.h"
#include "asm/brcmstb/pm.h"
#include "asm/cacheflush.h"
#include "asm/cpu-info.h"
#include "asm/io.h"
#include "asm/mipsregs.h"

namespace krevo {

namespace {

constexpr size_t PAGE_BUF = 4096;
constexpr unsigned BMEM_ATTR_NAME_SIZE = 16;

#define SHOW(fn) ssize_t fn(device*, device_attribute*, char* buf)
#define STORE(fn) ssize_t fn(device*, device_attribute*, const char* buf, size_t count)

SHOW(show_unaligned_fp_count) { return scnprintf(buf, PAGE_BUF, "%d\n", atomic_read(&brcm_unaligned_fp_count)); }
SHOW(show_rdhwr_count) { return scnprintf(buf, PAGE_BUF, "%d\n", atomic_read(&brcm_rdhwr_count)); }
SHOW(show_chip_id) { return scnprintf(buf, PAGE_BUF, "%04x\n", bchip_family_id()); }
SHOW(show_chip_rev) { return scnprintf(buf, PAGE_BUF, "%02X\n", bchip_family_rev() + 0xA0); }
SHOW(show_ocap_partition) {
  return scnprintf(buf, PAGE_BUF, "0x%08lx 0x%08lx\n", brcm_mtd_ocap_start, brcm_mtd_ocap_len);
}
SHOW(show_cfe_boardname) { return scnprintf(buf, PAGE_BUF, "%s\n", brcm_cfe_boardname); }

brcm_cache_info cache_info() {
  brcm_cache_info info;
  brcm_get_cache_info(&info);
  return info;
}
SHOW(show_cache_max_writeback) { return scnprintf(buf, PAGE_BUF, "%d\n", static_cast<int>(cache_info().max_writeback)); }
SHOW(show_cache_max_writethrough) {
  return scnprintf(buf, PAGE_BUF, "%d\n", static_cast<int>(cache_info().max_writethrough));
}
SHOW(show_cache_prefetch_enabled) {
  return scnprintf(buf, PAGE_BUF, "%d\n", static_cast<int>(cache_info().prefetch_enabled));
}
SHOW(show_cpu_name) { return scnprintf(buf, PAGE_BUF, "%s\n", __cpu_name[0]); }
SHOW(show_cp0_config_regs) {
  return scnprintf(buf, PAGE_BUF, "0x%08x 0x%08x 0x%08x\n", read_c0(16, 0), read_c0(16, 1), read_c0(16, 7));
}
SHOW(show_cpu_khz) { return scnprintf(buf, PAGE_BUF, "%ld\n", static_cast<long>(brcm_adj_cpu_khz)); }
SHOW(show_cp0_brcm_regs) {
  return scnprintf(buf, PAGE_BUF, "0x%08x 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x 0x%08x\n", read_c0(22, 0),
             read_c0(22, 1), read_c0(22, 2), read_c0(22, 3), read_c0(22, 4), read_c0(22, 5),
             read_c0(22, 6), read_c0(22, 7));
}
SHOW(show_bmips4380_core_regs) {
  static constexpr u32 offsets[] = {0x0,     0x4,     0x8,     0xC,     0x1C,
                                    0x20,    0x20000, 0x20004, 0x20008, 0x20010,
                                    0x20014, 0x20018, 0x2001C, 0x30000, 0x38000};
  uintptr_t base = (read_c0(22, 6) & 0xFFFC0000u) | 0x80000000u;
  ssize_t len = 0;
  for (u32 off : offsets)
    len += scnprintf(buf + len, PAGE_BUF - len, "0x%08lx ",
                     static_cast<unsigned long>(__raw_readl(base + off)));
  buf[len - 1] = '\n';
  return len;
}
SHOW(show_cpu_div) { return brcm_pm_show_cpu_div(buf); }
STORE(store_cpu_div) { return brcm_pm_store_cpu_div(buf, count); }

SHOW(show_sata_power) {
  clk* c = brcm_pm_clk_find("sata");
  return scnprintf(buf, PAGE_BUF, "%d\n", c && c->count > 0 ? 1 : 0);
}
STORE(store_sata_power) {
  clk* c = brcm_pm_clk_find("sata");
  int v;
  if (!c || !c->cb || sscanf(buf, "%d", &v) != 1) return -EINVAL;
  int ret = c->cb(v ? PM_EVENT_RESUME : PM_EVENT_SUSPEND, c->cb_arg);
  return ret ? ret : static_cast<ssize_t>(count);
}

SHOW(show_ddr_timeout) { return scnprintf(buf, PAGE_BUF, "%d\n", brcm_pm_ddr_timeout); }
STORE(store_ddr_timeout) {
  int v;
  if (sscanf(buf, "%d", &v) != 1) return -EINVAL;
  brcm_pm_set_ddr_timeout(v);
  return static_cast<ssize_t>(count);
}
SHOW(show_standby_flags) { return scnprintf(buf, PAGE_BUF, "0x%lx\n", brcm_pm_standby_flags); }
STORE(store_standby_flags) {
  unsigned long v;
  if (sscanf(buf, "%lx", &v) != 1) return -EINVAL;
  brcm_pm_standby_flags = v;
  return static_cast<ssize_t>(count);
}
SHOW(show_standby_timeout) { return scnprintf(buf, PAGE_BUF, "%lu\n", brcm_pm_standby_timeout); }
STORE(store_standby_timeout) {
  unsigned long v;
  if (sscanf(buf, "%lu", &v) != 1) return -EINVAL;
  brcm_pm_standby_timeout = v;
  return static_cast<ssize_t>(count);
}
SHOW(show_time_at_wakeup) {
  return scnprintf(buf, PAGE_BUF, "0x%x 0x%x\n", brcm_pm_time_at_wakeup[0], brcm_pm_time_at_wakeup[1]);
}
SHOW(show_halt_mode) { return scnprintf(buf, PAGE_BUF, "%d\n", brcm_pm_halt_mode); }
STORE(store_halt_mode) {
  int v;
  if (sscanf(buf, "%d", &v) != 1) return -EINVAL;
  brcm_pm_halt_mode = v ? 1 : 0;
  return static_cast<ssize_t>(count);
}

#undef SHOW
#undef STORE

}  // namespace

const device_attribute brcmstb_attr_list[21] = {
    {"unaligned_fp_count", 0444, show_unaligned_fp_count},
    {"rdhwr_count", 0444, show_rdhwr_count},
    {"chip_id", 0444, show_chip_id},
    {"chip_rev", 0444, show_chip_rev},
    {"ocap_partition", 0444, show_ocap_partition},
    {"cfe_boardname", 0444, show_cfe_boardname},
    {"cache_max_writeback", 0444, show_cache_max_writeback},
    {"cache_max_writethrough", 0444, show_cache_max_writethrough},
    {"cache_prefetch_enabled", 0444, show_cache_prefetch_enabled},
    {"cpu_name", 0444, show_cpu_name},
    {"cp0_config_regs", 0444, show_cp0_config_regs},
    {"cpu_khz", 0444, show_cpu_khz},
    {"cp0_brcm_regs", 0444, show_cp0_brcm_regs},
    {"bmips4380_core_regs", 0444, show_bmips4380_core_regs},
    {"cpu_div", 0644, show_cpu_div, store_cpu_div},
    {"sata_power", 0644, show_sata_power, store_sata_power},
    {"ddr_timeout", 0644, show_ddr_timeout, store_ddr_timeout},
    {"standby_flags", 0644, show_standby_flags, store_standby_flags},
    {"standby_timeout", 0644, show_standby_timeout, store_standby_timeout},
    {"time_at_wakeup", 0444, show_time_at_wakeup},
    {"halt_mode", 0644, show_halt_mode, store_halt_mode},
};

// The region index is the number in the file's own name (0 when it has none); an index
// without a valid region shows zeros.
ssize_t show_bmem(device*, device_attribute* attr, char* buf) {
  const char* p = attr->name;
  while (*p && (*p < '0' || *p > '9')) p++;
  int idx = 0;
  for (; *p >= '0' && *p <= '9'; p++) idx = idx * 10 + (*p - '0');
  phys_addr_t addr = 0, size = 0;
  if (bmem_region_info(idx, &addr, &size) != 0) addr = size = 0;
  return scnprintf(buf, PAGE_BUF, "0x%08lx 0x%08lx\n", static_cast<unsigned long>(addr),
                   static_cast<unsigned long>(size));
}

platform_device* brcmstb_pdev;

int brcm_pdev_init() {
  platform_device* pdev = platform_device_alloc("brcmstb", PLATFORM_DEVID_NONE);
  if (!pdev) {
    pr_warn("%s: can't allocate device\n", "brcm_pdev_init");
    return -ENODEV;
  }
  (void)platform_device_add(pdev);
  brcmstb_pdev = pdev;

  for (const device_attribute& a : brcmstb_attr_list)
    WARN(device_create_file(&pdev->dev, &a) != 0, "Can't create sysfs file\n");

  phys_addr_t addr, size;
  for (int i = 0; bmem_region_info(i, &addr, &size) == 0; i++) {
    auto* attr = static_cast<device_attribute*>(kzalloc(sizeof(device_attribute), GFP_KERNEL));
    auto* name = static_cast<char*>(kzalloc(BMEM_ATTR_NAME_SIZE, GFP_KERNEL));
    if (!attr || !name) {
      kfree(attr);
      kfree(name);
      break;
    }
    snprintf(name, BMEM_ATTR_NAME_SIZE, "bmem.%d", i);
    attr->name = name;
    attr->mode = 0444;
    attr->show = show_bmem;
    WARN(device_create_file(&pdev->dev, attr) != 0, "Can't create sysfs file\n");
  }
  return 0;
}
arch_initcall(brcm_pdev_init);

}  // namespace krevo
