// Chip identification and board set-up: the check that the kernel runs on the chip it
// was built for, the feature flags, the early programming and reading of the always-on
// wake-up timer, the MAC address allocator, the SATA3 PHY and USB controller set-up,
// the board's pin multiplexing, the flash partition map, the OCAP query and the
// restart and halt hooks.
#include <krevo/init.h>
#include <krevo/kernel.h>
#include <krevo/printk.h>
#include <krevo/spinlock.h>
#include <krevo/string.h>
#include "asm/brcmstb.h"
#include "asm/brcmstb/pm.h"
#include "asm/delay.h"
#include "asm/io.h"
#include "asm/irqflags.h"
#include "asm/smp.h"
#include "asm/time.h"

namespace krevo {

int brcm_pm_enabled;
u32 sata3_enable_ssc;
genet_platform_record genet_pdata[2];
unsigned long brcm_docsis_platform;
DEFINE_SPINLOCK(brcm_magnum_spinlock);

mtd_partition fixed_partition_map[3] = {
    {"complete", 0, 0, 0},
    {"kernel", 0x600000, 0, 0},
    {"rootfs", 0, 0x600000, 0},
};

namespace {

enum : u32 {
  CHIP_FAMILY_ID = 0x10404000,
  CHIP_PRODUCT_ID = 0x10404004,
  CHIP_OPTIONS = 0x10404030,
  RESET_SOURCE_ENABLE = 0x10404304,
  SW_MASTER_RESET = 0x10404308,
  WKTMR_EVENT = 0x10408E80,
  WKTMR_COUNTER = 0x10408E84,
  WKTMR_PRESCALER = 0x10408E8C,
  WKTMR_PRESCALER_VAL = 0x10408E90,
  SATA_PORTS_IMPL = 0x1018100C,
  SATA_TOP_CTRL = 0x10180024,
  SATA_PHY_SELECT = 0x1018033C,
  SATA_PHY_CTRL1 = 0x10180304,
  SATA_PHY_CTRL3 = 0x1018030C,
  SATA_PHY_CTRL4 = 0x10180310,
  SATA_HOST_CAP = 0x10181000,
  USB_CTRL_SETUP = 0x10480200,
  USB_CTRL_PLL = 0x10480204,
  USB_CTRL_EBRIDGE = 0x1048020C,
  USB_CTRL_OBRIDGE = 0x10480210,
};

constexpr u32 OPT_SATA_ABSENT = 1u << 19, OPT_USB_ABSENT = 1u << 26;
constexpr u32 WKTMR_PRESCALER_MASK = 0x01FFFFFF;  // bits 0-24
constexpr u32 USB_IOC = 1u << 4, USB_IPP = 1u << 5;

uintptr_t reg(u32 phys) { return phys_to_kseg0(phys); }
u32 rd(u32 phys) { return __raw_readl(reg(phys)); }
void wr(u32 phys, u32 v) { __raw_writel(v, reg(phys)); }
// Replaces the bits of `mask` with `value`.
void rmw(u32 phys, u32 mask, u32 value) { wr(phys, (rd(phys) & ~mask) | (value & mask)); }
void rmw_readback(u32 phys, u32 mask, u32 value) {
  rmw(phys, mask, value);
  (void)rd(phys);
}

}  // namespace

u32 bchip_decode_id(u32 reg_value) { return reg_value >> 28 ? reg_value >> 16 : reg_value >> 8; }

u32 bchip_family_id() { return bchip_decode_id(rd(CHIP_FAMILY_ID)); }
u32 bchip_family_rev() { return rd(CHIP_FAMILY_ID) & 0xFF; }

void bchip_check_compat() {
  u32 id = bchip_family_id();
  if (id != 0x7584 && id != 0x75845)
    cfe_die("PANIC: BCM%04x kernel cannot boot on BCM%04x chip.\n", 0x7584u, id);
}

void bchip_set_features() {
  bmips_smp_enabled = 1;
  brcm_sata_enabled = 1;
  brcm_usb_enabled = 1;
  brcm_pm_enabled = 1;
  u32 opts = rd(CHIP_OPTIONS);
  brcm_sata_enabled = (opts & OPT_SATA_ABSENT) ? 0 : 1;
  brcm_usb_enabled = (opts & OPT_USB_ABSENT) ? 0 : 1;
}

void wktmr_read(wktmr_time* t) {
  u32 sec, val;
  // A prescaler value of a second's full count or more is a pair torn across a second
  // boundary: read both again.
  do {
    sec = rd(WKTMR_COUNTER);
    val = rd(WKTMR_PRESCALER_VAL);
  } while (val >= WKTMR_FREQ);
  t->sec = sec;
  t->pre = WKTMR_FREQ - val;
}

u32 wktmr_ticks_between(const wktmr_time* t, const wktmr_time* now) {
  if (t->pre < now->pre) return (now->sec - t->sec) * WKTMR_FREQ + (now->pre - t->pre);
  return (now->sec - t->sec - 1) * WKTMR_FREQ + (WKTMR_FREQ + now->pre - t->pre);
}

u32 wktmr_elapsed(const wktmr_time* t) {
  wktmr_time now;
  wktmr_read(&now);
  return wktmr_ticks_between(t, &now);
}

void bchip_early_setup() {
  rmw_readback(WKTMR_EVENT, 1, 1);
  rmw_readback(WKTMR_PRESCALER, WKTMR_PRESCALER_MASK, WKTMR_FREQ);
  wr(WKTMR_COUNTER, 0);
  (void)rd(WKTMR_COUNTER);
  wktmr_time start;
  wktmr_read(&start);
  while (wktmr_elapsed(&start) == 0) {
  }

  genet_platform_record& g = genet_pdata[0];
  g.base = 0x430000;
  g.irq0 = 25;
  g.irq1 = 26;
  g.phy_type = BRCM_PHY_TYPE_INT;
  g.phy_id = 1;
}

int brcm_alloc_macaddr(u8* buf) {
  memcpy(buf, brcm_primary_macaddr, 6);
  brcm_primary_macaddr[4]++;
  return 0;
}

int brcm_get_macaddr(u8* buf, int index) {
  memcpy(buf, brcm_primary_macaddr, 6);
  buf[4] = static_cast<u8>(buf[4] + index);
  return 0;
}

// "sata3_ssc" alone enables spread-spectrum clocking on every port; "sata3_ssc=a,b,..."
// on the ports listed. Only port numbers 0-31 have a bit (a negative number is ignored
// like one of 32 or more).
int sata3_ssc_setup(char* str) {
  if (*str != '=') {
    sata3_enable_ssc = 0xFFFFFFFF;
    return 0;
  }
  int ints[32];
  (void)get_options(str + 1, ARRAY_SIZE(ints), ints);
  u32 mask = sata3_enable_ssc;
  bool any = false;
  for (int i = 1; i <= ints[0]; i++) {
    if (ints[i] < 0 || ints[i] >= 32) continue;
    mask |= 1u << ints[i];
    any = true;
  }
  if (any) sata3_enable_ssc = mask;
  return 0;
}

void bchip_sata3_init() {
  u32 impl = rd(SATA_PORTS_IMPL);
  int ports = impl ? 32 - __builtin_clz(impl) : 0;
  wr(SATA_TOP_CTRL, 0);
  for (int p = 0; p < ports; p++) {
    u32 block = 0x1A0 + 16 * static_cast<u32>(p);
    wr(SATA_PHY_SELECT, block);
    rmw(SATA_PHY_CTRL1, 0x3, 0x3);
    wr(SATA_PHY_SELECT, block);
    rmw(SATA_PHY_CTRL3, 0x3FF, 0x3DF);
    wr(SATA_PHY_SELECT, block);
    if (sata3_enable_ssc & (1u << p)) {
      pr_info("SATA3: enabling SSC on port %d\n", p);
      rmw(SATA_PHY_CTRL4, 0x3FF, 0x083);
    } else {
      rmw(SATA_PHY_CTRL4, 0x3FF, 0x3DF);
    }
  }
  rmw(SATA_TOP_CTRL, 1u << 16, 1u << 16);
  rmw(SATA_HOST_CAP, 1u << 30, 0);
  rmw(SATA_TOP_CTRL, 1u << 16, 0);
}

void bchip_usb_init() {
  rmw_readback(USB_CTRL_SETUP, 0xF, 0);
  rmw_readback(USB_CTRL_SETUP, 0x3, 0x3);
  if (!(rd(USB_CTRL_SETUP) & USB_IOC)) {
    pr_warn("USB%d: IOC was not set by the bootloader; forcing default settings\n", 0);
    rmw(USB_CTRL_SETUP, USB_IOC, USB_IOC);
    rmw(USB_CTRL_SETUP, USB_IPP, USB_IPP);
  }
  u32 setup = rd(USB_CTRL_SETUP);
  pr_info("USB%d: power enable is active %s; overcurrent is active %s\n", 0,
          (setup & USB_IPP) ? "low" : "high", (setup & USB_IOC) ? "low" : "high");
  rmw(USB_CTRL_OBRIDGE, 1, 0);
  rmw(USB_CTRL_EBRIDGE, 1, 0);
  rmw(USB_CTRL_EBRIDGE, 0xF80, 1u << 10);
  rmw(USB_CTRL_PLL, 1u << 27, 1u << 27);
}

namespace {

struct pinmux_field {
  u32 reg, clear, set;
};

// The board's pin multiplexing, one read-modify-write per field.
constexpr pinmux_field pinmux_7584[] = {
    {0x10404100, 0xFFF00000, 0x22200000}, {0x10404104, 0xFFFFFFFF, 0x22222222},
    {0x10404108, 0x0000FFFF, 0x00002222}, {0x10404134, 0xF0000000, 0x10000000},
    {0x10404138, 0xFFFFFFF0, 0x33333330}, {0x1040413C, 0x00FFFFFF, 0x00003333},
    {0x10404140, 0x3FFFF000, 0},          {0x10404144, 0x00000FFF, 0},
    {0x1040415C, 0x3FFCC000, 0x2AA80000}, {0x10404160, 0x00003FFF, 0x000002AA},
};
constexpr pinmux_field pinmux_other[] = {
    {0x10408504, 0xFF000000, 0x55000000},
    {0x10408508, 0x0FFFFFFF, 0x05555554},
    {0x10408514, 0x03FFFF00, 0x02AAAA00},
};
constexpr pinmux_field pinmux_common[] = {
    {0x1040412C, 0x00FF0000, 0x00110000},
    {0x10408504, 0x0000F0F0, 0x00004040},
    {0x10408500, 0x000F0000, 0x00010000},
    {0x10404134, 0x0000F000, 0x00001000},
};

template <size_t N>
void apply_pinmux(const pinmux_field (&fields)[N]) {
  for (const pinmux_field& f : fields) rmw(f.reg, f.clear, f.set);
}

}  // namespace

void board_pinmux_setup() {
  if (bchip_decode_id(rd(CHIP_PRODUCT_ID)) == 0x7584) {
    apply_pinmux(pinmux_7584);
    // The second MAC drives the RVMII pins that 0x10404138 routes.
    genet_pdata[1].phy_type = BRCM_PHY_TYPE_RVMII;
    genet_pdata[1].phy_id = BRCM_PHY_ID_NONE;
    genet_pdata[1].phy_speed = 100;
  } else {
    apply_pinmux(pinmux_other);
  }
  apply_pinmux(pinmux_common);
}

int board_get_partition_map(mtd_partition** p) {
  *p = fixed_partition_map;
  return ARRAY_SIZE(fixed_partition_map);
}

void brcm_get_ocap_info(brcm_ocap_info* info) {
  info->ocap_part_start = brcm_mtd_ocap_start;
  info->ocap_part_len = brcm_mtd_ocap_len;
  info->docsis_platform = brcm_docsis_platform;
}

void brcm_machine_restart(char*) {
  smp_send_stop();
  __udelay(10);
  rmw_readback(RESET_SOURCE_ENABLE, 1, 1);
  rmw_readback(SW_MASTER_RESET, 1, 1);
  for (;;) hw_wait();
}

// Halt and power-off: the halt-to-standby step, then the machine stops for good (on the
// hosted board, through the firmware exit with status 0).
void brcm_machine_halt() {
  brcm_pm_s3_cold_boot();
  machine_stop_status(0);
}

}  // namespace krevo
