// Shared by the board start-up and architecture set-up tests: a board whose firmware the
// kernel is connected to, and the start-up state put back to what the image starts with.
#pragma once
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "krevo_test.h"
#include "log_capture.h"
#include "sim/firmware.h"
#include "sim/uart.h"
#include "host_errno_off.h"

#include <krevo/bootmem.h>
#include <krevo/initrd.h>
#include <krevo/kernel.h>
#include <krevo/memblock.h>
#include <krevo/root_dev.h>
#include <krevo/string.h>
#include "asm/bootinfo.h"
#include "asm/brcmstb.h"
#include "asm/fw/cfe/cfe_api.h"
#include "asm/reboot.h"
#include "asm/smp-ops.h"
#include "asm/traps.h"

namespace board_setup {

inline sim::Settings settings(std::initializer_list<std::pair<const char*, const char*>> env = {},
                              bool firmware = true) {
  sim::Settings s = krevo_test::KernelEnv::small_board();
  s.clock = sim::Clock::Mode::Virtual;
  s.firmware_present = firmware;
  for (auto& [k, v] : env) s.env[k] = v;
  return s;
}

// What the entry stub saves from the firmware's hand-over.
inline void hand_over(krevo_test::KernelEnv& env) {
  std::uint32_t w[4];
  env.board().firmware().entry_words(w);
  krevo::cfe_handle = w[0];
  krevo::cfe_entry = w[2];
  krevo::cfe_seal = w[3];
}

// The start-up state of the image (run on a kernel stack).
inline void reset_state() {
  using namespace krevo;
  static const u8 default_mac[6] = {0x00, 0x00, 0xde, 0xad, 0xbe, 0xef};
  std::memcpy(brcm_primary_macaddr, default_mac, 6);
  brcm_eth0_no_mdio = 0;
  brcm_eth0_speed = 0;
  brcm_eth0_phy[0] = brcm_eth0_phyaddr[0] = brcm_cfe_boardname[0] = brcm_mtd_flash_type[0] = 0;
  brcm_dram0_size_mb = brcm_dram1_size_mb = brcm_dram1_krevo_mb = 0;
  brcm_dram1_start = 0x60000000;
  brcm_mtd_rootfs_start = brcm_mtd_rootfs_len = brcm_mtd_kernel_start = brcm_mtd_kernel_len = 0;
  brcm_mtd_ocap_start = brcm_mtd_ocap_len = brcm_mtd_flash_size_mb = 0;
  arcs_cmdline[0] = boot_command_line[0] = 0;
  boot_mem_map.nr_map = 0;
  usermem = 0;
  initrd_start = initrd_end = 0;
  initrd_below_start_ok = 0;
  ROOT_DEV = 0;
  root_mountflags = MS_RDONLY | MS_SILENT;
  mp_ops = nullptr;
  board_ebase_setup = nullptr;
  _machine_restart = nullptr;
  _machine_halt = nullptr;
  pm_power_off = nullptr;
  panic_timeout = 0;
  // Board start-up runs before the slab allocator: boot memory serves its allocations.
  krevo_test::set_slab_running(false);
  // ... and before the per-CPU areas: every processor uses the static section's copy,
  // since boot memory set up anew may lie over the test board's first chunk.
  for (unsigned long& off : __per_cpu_offset) off = 0;
}

// The memory map as text, one "start+size:type" per entry.
inline std::string map_text() {
  std::string out;
  char buf[48];
  for (int i = 0; i < krevo::boot_mem_map.nr_map; i++) {
    const auto& e = krevo::boot_mem_map.map[i];
    std::snprintf(buf, sizeof buf, "%s%08x+%08x:%ld", i ? " " : "", e.addr, e.size, e.type);
    out += buf;
  }
  return out;
}

}  // namespace board_setup
