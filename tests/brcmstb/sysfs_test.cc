// The platform's sysfs files: the 21 fixed attributes in order, what each shows on this
// board, the stores and their refusals, and one file per valid media memory region.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brcmstb_support.h"

#include <krevo/device.h>
#include <krevo/slab.h>
#include "asm/bmips.h"
#include "asm/cpu-info.h"
#include "asm/hosted.h"
#include "asm/io.h"

using namespace krevo;
using brcmstb_test::reset_platform;

namespace {

const char* const kNames[21] = {
    "unaligned_fp_count", "rdhwr_count", "chip_id", "chip_rev", "ocap_partition",
    "cfe_boardname", "cache_max_writeback", "cache_max_writethrough", "cache_prefetch_enabled",
    "cpu_name", "cp0_config_regs", "cpu_khz", "cp0_brcm_regs", "bmips4380_core_regs", "cpu_div",
    "sata_power", "ddr_timeout", "standby_flags", "standby_timeout", "time_at_wakeup",
    "halt_mode"};

device* brcmstb_dev() { return &platform_device_find("brcmstb", PLATFORM_DEVID_NONE)->dev; }

std::string show(const char* name) {
  device* dev = brcmstb_dev();
  auto* attr = const_cast<device_attribute*>(device_find_file(dev, name));
  if (!attr) return "(missing)";
  char* page = static_cast<char*>(kzalloc(4096, GFP_KERNEL));
  krevo::ssize_t n = attr->show(dev, attr, page);
  std::string out(page, n > 0 ? static_cast<size_t>(n) : 0);
  kfree(page);
  return out;
}

krevo::ssize_t store(const char* name, const char* text) {
  device* dev = brcmstb_dev();
  auto* attr = const_cast<device_attribute*>(device_find_file(dev, name));
  if (!attr || !attr->store) return -9999;
  char buf[32];
  std::strcpy(buf, text);
  return attr->store(dev, attr, buf, std::strlen(buf));
}

std::string hex8(u32 v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

// The device, its files in creation order with their modes, and a file per valid region
// named by its index among the valid ones.
KERNEL_TEST(PlatformSysfs, FilesInOrder) {
  reset_platform();
  bmem_regions[0] = {0x04000000, 0x01000000, 1};
  bmem_regions[1] = {0x05000000, 0x01000000, 0};
  bmem_regions[2] = {0x06000000, 0x00800000, 1};
  n_bmem_regions = 3;
  ASSERT_EQ(brcm_pdev_init(), 0);
  ASSERT_NE(platform_device_find("brcmstb", PLATFORM_DEVID_NONE), nullptr);
  device* dev = brcmstb_dev();
  EXPECT_STREQ(dev_name(dev), "brcmstb");
  for (int i = 0; i < 21; i++) {
    ASSERT_NE(dev->files[i], nullptr);
    EXPECT_STREQ(dev->files[i]->name, kNames[i]);
    bool writable = dev->files[i]->store != nullptr;
    EXPECT_EQ(dev->files[i]->mode, writable ? 0644u : 0444u) << kNames[i];
  }
  EXPECT_EQ(std::string(dev->files[15]->name), "sata_power");
  ASSERT_NE(dev->files[21], nullptr);
  EXPECT_STREQ(dev->files[21]->name, "bmem.0");
  ASSERT_NE(dev->files[22], nullptr);
  EXPECT_STREQ(dev->files[22]->name, "bmem.1");
  EXPECT_EQ(dev->files[22]->mode, 0444u);
  EXPECT_EQ(dev->files[23], nullptr);
  EXPECT_EQ(show("bmem.0"), "0x04000000 0x01000000\n");
  EXPECT_EQ(show("bmem.1"), "0x06000000 0x00800000\n");
  // A name whose index has no valid region shows zeros.
  device_attribute stray = {"bmem.7", 0444, show_bmem};
  char page[64];
  EXPECT_EQ(std::string(page, show_bmem(dev, &stray, page)), "0x00000000 0x00000000\n");
}

// What each read-only file shows on this board.
TEST(PlatformSysfs, ShownValues) {
  for (std::uint32_t family : {0x75840000u, 0x75840010u}) {
    krevo_test::KernelEnv env(brcmstb_test::settings());
    sim::chip_ctrl(env.board()).set_ids(family, family);
    env.run([family] {
      reset_platform();
      std::strcpy(brcm_cfe_boardname, "BCM97584SFF");
      brcm_mtd_ocap_start = 0x1800000;
      brcm_mtd_ocap_len = 0x400000;
      const char* saved_name = __cpu_name[0];
      __cpu_name[0] = "Broadcom BMIPS4380";
      ASSERT_EQ(brcm_pdev_init(), 0);
      EXPECT_EQ(show("chip_id"), "7584\n");
      EXPECT_EQ(show("chip_rev"), family == 0x75840010 ? "B0\n" : "A0\n");
      EXPECT_EQ(show("ocap_partition"), "0x01800000 0x00400000\n");
      EXPECT_EQ(show("cfe_boardname"), "BCM97584SFF\n");
      EXPECT_EQ(show("cache_max_writeback"), "64\n");
      EXPECT_EQ(show("cache_max_writethrough"), "256\n");
      EXPECT_EQ(show("cache_prefetch_enabled"), "1\n");
      EXPECT_EQ(show("cpu_name"), "Broadcom BMIPS4380\n");
      EXPECT_EQ(show("cp0_config_regs"), hex8(hw_mfc0(16, 0)) + " " + hex8(hw_mfc0(16, 1)) + " " +
                                             hex8(hw_mfc0(16, 7)) + "\n");
      std::string brcm;
      for (unsigned sel = 0; sel < 8; sel++) brcm += hex8(hw_mfc0(22, sel)) + (sel < 7 ? " " : "\n");
      EXPECT_EQ(show("cp0_brcm_regs"), brcm);
      std::string core;
      uintptr_t base = (hw_mfc0(22, 6) & 0xFFFC0000u) | 0x80000000u;
      for (u32 off : {0x0u, 0x4u, 0x8u, 0xCu, 0x1Cu, 0x20u, 0x20000u, 0x20004u, 0x20008u,
                      0x20010u, 0x20014u, 0x20018u, 0x2001Cu, 0x30000u, 0x38000u})
        core += hex8(__raw_readl(base + off)) + " ";
      core.back() = '\n';
      EXPECT_EQ(show("bmips4380_core_regs"), core);
      EXPECT_EQ(show("cpu_khz"), std::to_string(brcm_adj_cpu_khz) + "\n");
      EXPECT_EQ(show("unaligned_fp_count"), std::to_string(atomic_read(&brcm_unaligned_fp_count)) + "\n");
      EXPECT_EQ(show("rdhwr_count"), std::to_string(atomic_read(&brcm_rdhwr_count)) + "\n");
      EXPECT_EQ(show("time_at_wakeup"), "0x0 0x0\n");
      EXPECT_EQ(show("halt_mode"), "1\n");
      EXPECT_EQ(show("standby_flags"), "0x0\n");
      EXPECT_EQ(show("standby_timeout"), "0\n");
      EXPECT_EQ(show("ddr_timeout"), "0\n");
      EXPECT_EQ(show("sata_power"), "0\n");
      __cpu_name[0] = saved_name;
      brcm_mtd_ocap_start = brcm_mtd_ocap_len = 0;
    });
  }
}

int sata_cb_flags;
int sata_cb_result;
int sata_cb(int flags, void* arg) {
  sata_cb_flags = flags;
  *static_cast<int*>(arg) += 1;
  return sata_cb_result;
}

// Stores parse with sscanf; text that gives no number is -EINVAL and changes nothing.
KERNEL_TEST(PlatformSysfs, Stores) {
  reset_platform();
  ASSERT_EQ(brcm_pdev_init(), 0);
  EXPECT_EQ(store("standby_flags", "10"), 2);
  EXPECT_EQ(show("standby_flags"), "0x10\n");
  EXPECT_EQ(store("standby_flags", "0x1f\n"), 5);
  EXPECT_EQ(brcm_pm_standby_flags, 0x1Fu);
  EXPECT_EQ(store("standby_flags", "zz"), -EINVAL);
  EXPECT_EQ(brcm_pm_standby_flags, 0x1Fu);
  EXPECT_EQ(store("halt_mode", "5"), 1);
  EXPECT_EQ(show("halt_mode"), "1\n");
  EXPECT_EQ(store("halt_mode", "0"), 1);
  EXPECT_EQ(show("halt_mode"), "0\n");
  EXPECT_EQ(store("halt_mode", "x"), -EINVAL);
  EXPECT_EQ(brcm_pm_halt_mode, 0);
  EXPECT_EQ(store("standby_timeout", "30"), 2);
  EXPECT_EQ(show("standby_timeout"), "30\n");
  EXPECT_EQ(store("standby_timeout", ""), -EINVAL);
  EXPECT_EQ(store("ddr_timeout", "7"), 1);
  EXPECT_EQ(brcm_pm_ddr_timeout, 7);
  EXPECT_EQ(show("ddr_timeout"), "7\n");
  EXPECT_EQ(store("ddr_timeout", "-"), -EINVAL);
  EXPECT_EQ(brcm_pm_ddr_timeout, 7);

  // SATA power goes through the callback a SATA driver hooks onto the "sata" clock.
  EXPECT_EQ(store("sata_power", "1"), -EINVAL);
  int calls = 0;
  ASSERT_EQ(brcm_pm_register_cb("sata", sata_cb, &calls), 0);
  sata_cb_result = 0;
  EXPECT_EQ(store("sata_power", "1"), 1);
  EXPECT_EQ(sata_cb_flags, 16);
  EXPECT_EQ(store("sata_power", "0"), 1);
  EXPECT_EQ(sata_cb_flags, 2);
  EXPECT_EQ(store("sata_power", "on"), -EINVAL);
  EXPECT_EQ(calls, 2);
  sata_cb_result = -5;
  EXPECT_EQ(store("sata_power", "1"), -5);
  EXPECT_EQ(brcm_pm_unregister_cb("sata"), 0);
  // Shown as in use while the clock is enabled.
  ASSERT_EQ(clk_enable(brcm_pm_clk_find("sata")), 0);
  EXPECT_EQ(show("sata_power"), "1\n");
  clk_disable(brcm_pm_clk_find("sata"));
  brcm_pm_standby_flags = brcm_pm_standby_timeout = 0;
  brcm_pm_halt_mode = 1;
  brcm_pm_ddr_timeout = 0;
}

}  // namespace
