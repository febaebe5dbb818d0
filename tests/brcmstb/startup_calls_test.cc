// The platform's start-up calls as the initcall tables list them (levels 1, 3 and 7),
// run in order on the default board after board start-up's steps: the regions, devices,
// resources and files they leave.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "brcmstb_support.h"

#include <krevo/init.h>

using namespace krevo;
using brcmstb_test::device_list;
using brcmstb_test::reset_platform;

namespace {

const std::set<std::string> kPlatformCalls = {"brcm_memc1_bmem", "bmem_region_setup",
                                              "platform_devices_setup", "brcm_pdev_init",
                                              "brcmstb_mtd_setup"};

void no_free(phys_addr_t, unsigned long) {}

std::string resource_names(const resource* r) {
  std::string out;
  for (; r; r = r->sibling) {
    out += r->name;
    if (r->child) out += "{" + resource_names(r->child) + "}";
    out += " ";
  }
  return out;
}

KERNEL_TEST(PlatformStartupCalls, Levels137) {
  reset_platform();
  bchip_set_features();
  bchip_early_setup();
  char opt[] = "32M@64M";
  (void)bmem_setup(opt);
  bmem_carve(0, 128u << 20, no_free);
  brcm_dram1_size_mb = 64;
  brcm_dram1_start = 0x30000000;

  std::string ran;
  for (int level : {1, 3, 7}) {
    for (const initcall_entry* e = initcall_levels[level].begin; e != initcall_levels[level].end; e++) {
      if (!kPlatformCalls.count(e->name)) continue;
      ran += std::string(e->name) + " ";
      EXPECT_EQ((*e->fn)(), 0) << e->name;
    }
  }
  EXPECT_EQ(ran, "brcm_memc1_bmem bmem_region_setup platform_devices_setup brcm_pdev_init "
                 "brcmstb_mtd_setup ");
  EXPECT_EQ(device_list(),
            "serial8250.0\nehci-brcm.0\nohci-brcm.0\nehci-brcm.1\nohci-brcm.1\nbcmgenet.0\n"
            "sdhci-brcmstb.0\nsdhci-brcmstb.1\nahci.0\nbrcmstb\nbrcmnand.0\n");
  EXPECT_EQ(resource_names(iomem_resource.child),
            "bmem.0 ahci.0 sdhci-brcmstb.0 sdhci-brcmstb.0 sdhci-brcmstb.1 sdhci-brcmstb.1 "
            "bcmgenet.0 ehci-brcm.0 ohci-brcm.0 ehci-brcm.1 ohci-brcm.1 bmem.1 ");
  device* dev = &platform_device_find("brcmstb", PLATFORM_DEVID_NONE)->dev;
  EXPECT_STREQ(dev->files[20]->name, "halt_mode");
  EXPECT_STREQ(dev->files[21]->name, "bmem.0");
  EXPECT_STREQ(dev->files[22]->name, "bmem.1");
  char page[64];
  auto* attr = const_cast<device_attribute*>(dev->files[22]);
  EXPECT_EQ(std::string(page, attr->show(dev, attr, page)), "0x30000000 0x04000000\n");
  iomem_resource.child = nullptr;
}

}  // namespace
