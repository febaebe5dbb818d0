// Shared by the platform tests: a board on the virtual clock, the platform's start-up
// state put back, and the device registry and resource tree emptied.
#pragma once
#include <cstdio>
#include <cstring>
#include <string>

#include "krevo_test.h"
#include "log_capture.h"
#include "sim/devices.h"
#include "host_errno_off.h"

#include <krevo/clk.h>
#include <krevo/ioport.h>
#include <krevo/platform_device.h>
#include <krevo/spi/spi.h>
#include "asm/brcmstb.h"
#include "asm/brcmstb/pm.h"

namespace brcmstb_test {

inline sim::Settings settings() {
  sim::Settings s = krevo_test::KernelEnv::small_board();
  s.clock = sim::Clock::Mode::Virtual;
  return s;
}

// The platform's state as the image starts (run on a kernel stack).
inline void reset_platform() {
  using namespace krevo;
  static const u8 mac[6] = {0x00, 0x10, 0x18, 0x75, 0x84, 0x01};
  std::memcpy(brcm_primary_macaddr, mac, 6);
  std::memset(genet_pdata, 0, sizeof(genet_pdata));
  brcm_eth0_no_mdio = 0;
  brcm_eth0_speed = 0;
  std::strcpy(brcm_eth0_phy, "INT");
  std::strcpy(brcm_eth0_phyaddr, "1");
  std::strcpy(brcm_mtd_flash_type, "NAND");
  brcm_sata_enabled = brcm_usb_enabled = brcm_pm_enabled = 1;
  brcm_pm_flags = 0;
  sata3_enable_ssc = 0;
  n_bmem_regions = 0;
  bmem_disabled = bmem_defaults_set = false;
  std::memset(bmem_regions, 0, sizeof(bmem_regions));
  brcm_dram0_size_mb = 1024;
  brcm_dram1_size_mb = brcm_dram1_krevo_mb = 0;
  brcm_dram1_start = 0x60000000;
  brcm_pm_standby_flags = brcm_pm_standby_timeout = 0;
  brcm_pm_halt_mode = 1;
  brcm_pm_ddr_timeout = 0;
  for (clk& c : brcm_clk_table) {
    c.count = 0;
    c.cb = nullptr;
    c.cb_arg = nullptr;
  }
  brcm_platform_devices_reset();
  driver_init();
  iomem_resource.child = nullptr;
}

// The registered devices, one "name.id" a line.
inline std::string device_list() {
  std::string out;
  for (krevo::platform_device* p = krevo::platform_device_first(); p; p = krevo::platform_device_next(p))
    out += std::string(p->dev_name) + "\n";
  return out;
}

inline bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace brcmstb_test
