// The platform's clock tree: ten clocks, each the power domain of one SoC block or a
// wake-on-LAN switch. Enabling a clock runs its block's power-up sequence (parents
// first), disabling it the power-down sequence (parents last); with power management
// off ("nopm") the use counts move and no hardware is touched.
#include <krevo/clk.h>
#include <krevo/device.h>
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/platform_device.h>
#include <krevo/printk.h>
#include <krevo/string.h>
#include "asm/brcmstb.h"
#include "asm/brcmstb/pm.h"
#include "asm/delay.h"
#include "asm/io.h"

namespace krevo {

u32 brcm_pm_flags;
DEFINE_SPINLOCK(brcm_pm_clk_lock);
LIST_HEAD(brcm_dyn_clk_list);

namespace {

// Replaces bits lo .. lo + width - 1 of the register with value, and reads it back.
void set_bits(u32 phys, unsigned lo, unsigned width, u32 value) {
  uintptr_t a = phys_to_kseg0(phys);
  u32 mask = (width >= 32 ? ~0u : (1u << width) - 1) << lo;
  __raw_writel((__raw_readl(a) & ~mask) | ((value << lo) & mask), a);
  (void)__raw_readl(a);
}
void set_bit_to(u32 phys, unsigned bit, u32 value) { set_bits(phys, bit, 1, value); }
// The bits of mask all set or all cleared, in one write.
void set_mask(u32 phys, u32 mask, bool on) {
  uintptr_t a = phys_to_kseg0(phys);
  u32 v = __raw_readl(a);
  __raw_writel(on ? v | mask : v & ~mask, a);
  (void)__raw_readl(a);
}

enum : u32 {
  CLKGEN_ENET_PWR = 0x10420250,
  CLKGEN_NET_CLK = 0x10420258,
  CLKGEN_NET_WOL = 0x10420268,
  CLKGEN_NET_PLL = 0x10420274,
  CLKGEN_SATA_CLK = 0x10420390,
  CLKGEN_SATA_PWR = 0x10420398,
  CLKGEN_SATA_PLL = 0x104203AC,
  CLKGEN_USB_CLK = 0x104203F0,
  CLKGEN_USB_PLL = 0x10420400,
  USB_CTRL_SETUP = 0x10480200,
  USB_CTRL_PLL = 0x10480204,
  USB_CTRL_EBRIDGE = 0x1048020C,
};
constexpr u32 ENET_WOL_MASK = 0x83, MOCA_WOL_MASK = 0x4300;

u32 hook_flags(const char* name, u32 flags) {
  flags |= brcm_pm_flags;
  printk(KERN_DEBUG "%s %02x\n", name, flags & 0xFF);
  return flags;
}

void sata_disable(u32 flags) {
  (void)hook_flags("bcm7584_pm_sata_disable", flags);
  set_bits(CLKGEN_SATA_PLL, 0, 2, 3);
  set_bit_to(CLKGEN_SATA_PWR, 1, 0);
  set_bit_to(CLKGEN_SATA_PWR, 0, 0);
  set_bit_to(CLKGEN_SATA_CLK, 0, 1);
}

void sata_enable(u32 flags) {
  (void)hook_flags("bcm7584_pm_sata_enable", flags);
  set_bit_to(CLKGEN_SATA_CLK, 0, 0);
  set_bit_to(CLKGEN_SATA_PWR, 0, 1);
  set_bit_to(CLKGEN_SATA_PWR, 1, 1);
  set_bits(CLKGEN_SATA_PLL, 0, 2, 2);
  __udelay(10);
  set_bits(CLKGEN_SATA_PLL, 0, 2, 0);
}

// The USB controller's set-up words lost in deep standby.
u32 usb_saved_setup, usb_saved_ebridge;

void usb_disable(u32 flags) {
  (void)hook_flags("bcm7584_pm_usb_disable", flags);
  if (brcm_pm_suspend_state() == 3) {
    usb_saved_setup = __raw_readl(phys_to_kseg0(USB_CTRL_SETUP));
    usb_saved_ebridge = __raw_readl(phys_to_kseg0(USB_CTRL_EBRIDGE));
  }
  set_bit_to(USB_CTRL_PLL, 31, 1);
  set_bit_to(USB_CTRL_PLL, 28, 0);
  set_bits(CLKGEN_USB_PLL, 0, 2, 3);
  set_bit_to(CLKGEN_USB_CLK, 1, 0);
  set_bit_to(CLKGEN_USB_CLK, 0, 0);
}

void usb_enable(u32 flags) {
  (void)hook_flags("bcm7584_pm_usb_enable", flags);
  set_bit_to(CLKGEN_USB_CLK, 1, 1);
  set_bit_to(CLKGEN_USB_CLK, 0, 1);
  set_bits(CLKGEN_USB_PLL, 0, 2, 2);
  __udelay(10);
  set_bits(CLKGEN_USB_PLL, 0, 2, 0);
  set_bit_to(USB_CTRL_PLL, 28, 1);
  set_bit_to(USB_CTRL_PLL, 31, 0);
  if (brcm_pm_suspend_state() == 3) {
    printk(KERN_DEBUG "Restoring USB HC state from S3 suspend\n");
    __raw_writel(usb_saved_setup, phys_to_kseg0(USB_CTRL_SETUP));
    __raw_writel(usb_saved_ebridge, phys_to_kseg0(USB_CTRL_EBRIDGE));
    for (int i = 0; i < 500; i++) __udelay(1000);
    bchip_usb_init();
  }
}

void genet_disable(u32 flags) {
  flags = hook_flags("bcm7584_pm_genet_disable", flags);
  if (flags & BRCM_PM_ENET_WOL) {
    set_bit_to(CLKGEN_NET_WOL, 0, 1);
    set_bit_to(CLKGEN_NET_WOL, 1, 1);
    set_mask(CLKGEN_NET_CLK, ENET_WOL_MASK, false);
  } else {
    set_bits(CLKGEN_ENET_PWR, 0, 4, 0xF);
    set_bits(CLKGEN_NET_CLK, 0, 8, 0);
  }
}

void genet_enable(u32 flags) {
  flags = hook_flags("bcm7584_pm_genet_enable", flags);
  if (flags & BRCM_PM_ENET_WOL) {
    set_mask(CLKGEN_NET_CLK, ENET_WOL_MASK, true);
    set_bit_to(CLKGEN_NET_WOL, 0, 0);
    set_bit_to(CLKGEN_NET_WOL, 1, 0);
  } else {
    set_bits(CLKGEN_ENET_PWR, 0, 4, 0);
    set_bits(CLKGEN_NET_CLK, 0, 8, 0xFF);
  }
}

void genet1_disable(u32 flags) {
  flags = hook_flags("bcm7584_pm_genet1_disable", flags);
  if (flags & BRCM_PM_ENET_WOL) {
    set_bit_to(CLKGEN_NET_WOL, 2, 1);
    set_bit_to(CLKGEN_NET_WOL, 3, 1);
    set_mask(CLKGEN_NET_CLK, MOCA_WOL_MASK, false);
  } else {
    set_bits(CLKGEN_NET_CLK, 8, 7, 0);
    set_bits(CLKGEN_ENET_PWR, 4, 4, 0xF);
  }
}

void genet1_enable(u32 flags) {
  flags = hook_flags("bcm7584_pm_genet1_enable", flags);
  if (flags & BRCM_PM_ENET_WOL) {
    set_mask(CLKGEN_NET_CLK, MOCA_WOL_MASK, true);
    set_bit_to(CLKGEN_NET_WOL, 2, 0);
    set_bit_to(CLKGEN_NET_WOL, 3, 0);
  } else {
    set_bits(CLKGEN_NET_CLK, 8, 7, 0x7F);
    set_bits(CLKGEN_ENET_PWR, 4, 4, 0);
  }
}

void network_disable(u32 flags) {
  flags = hook_flags("bcm7584_pm_network_disable", flags);
  if (flags & (BRCM_PM_ENET_WOL | BRCM_PM_MOCA_WOL)) return;
  set_bits(CLKGEN_NET_CLK, 15, 2, 0);
  set_bits(CLKGEN_NET_PLL, 0, 2, 3);
}

void network_enable(u32 flags) {
  flags = hook_flags("bcm7584_pm_network_enable", flags);
  if (flags & (BRCM_PM_ENET_WOL | BRCM_PM_MOCA_WOL)) return;
  set_bits(CLKGEN_NET_PLL, 0, 2, 2);
  __udelay(10);
  set_bits(CLKGEN_NET_PLL, 0, 2, 0);
  set_bits(CLKGEN_NET_CLK, 15, 2, 3);
}

void enet_wol_disable(u32) { brcm_pm_flags &= ~BRCM_PM_ENET_WOL; }
void enet_wol_enable(u32) { brcm_pm_flags |= BRCM_PM_ENET_WOL; }
void moca_wol_disable(u32) { brcm_pm_flags &= ~BRCM_PM_MOCA_WOL; }
void moca_wol_enable(u32) { brcm_pm_flags |= BRCM_PM_MOCA_WOL; }
void nothing(u32) {}
int no_rate(unsigned long) { return -ENOENT; }

}  // namespace

clk brcm_clk_table[10] = {
    {"sata", 0, 0, nullptr, nullptr, nullptr, sata_disable, sata_enable, nullptr, 0, {}},
    {"enet", 0, 0, &brcm_clk_table[5], nullptr, nullptr, genet_disable, genet_enable, nullptr, 0, {}},
    {"moca", 0, 0, &brcm_clk_table[4], nullptr, nullptr, nothing, nothing, nullptr, 0, {}},
    {"usb", 0, 0, nullptr, nullptr, nullptr, usb_disable, usb_enable, nullptr, 0, {}},
    {"moca_genet", 0, 0, &brcm_clk_table[5], nullptr, nullptr, genet1_disable, genet1_enable,
     nullptr, 0, {}},
    {"network", 0, 0, nullptr, nullptr, nullptr, network_disable, network_enable, nullptr, 0, {}},
    {"enet-wol", 0, 0, nullptr, nullptr, nullptr, enet_wol_disable, enet_wol_enable, nullptr, 0, {}},
    {"moca-wol", 0, 0, nullptr, nullptr, nullptr, moca_wol_disable, moca_wol_enable, nullptr, 0, {}},
    {"moca-phy", 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, no_rate, 0, {}},
    {"moca-cpu", 0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, no_rate, 0, {}},
};

// The first clock whose name begins with `name`: the table in order, then the clocks
// added at run time.
clk* brcm_pm_clk_find(const char* name) {
  size_t n = strlen(name);
  for (clk& t : brcm_clk_table)
    if (strncmp(t.name, name, n) == 0) return &t;
  clk* c;
  list_for_each_entry(c, &brcm_dyn_clk_list, list) {
    if (strncmp(c->name, name, n) == 0) return c;
  }
  return nullptr;
}

namespace {

void clk_enable_step(clk* c, u32 flags) {
  BUG_ON(c->count < 0);
  if (++c->count == 1 && brcm_pm_enabled) {
    if (c->parent) clk_enable_step(c->parent, flags | c->flags);
    printk(KERN_DEBUG "%s: %s [%d]\n", "__clk_enable", c->name, c->count);
    if (c->enable) c->enable(flags | c->flags);
  }
}

void clk_disable_step(clk* c, u32 flags) {
  if (--c->count == 0 && brcm_pm_enabled) {
    printk(KERN_DEBUG "%s: %s [%d]\n", "__clk_disable", c->name, 0);
    if (c->disable) c->disable(flags | c->flags);
    if (c->parent) clk_disable_step(c->parent, flags | c->flags);
  }
  BUG_ON(c->count < 0);
}

}  // namespace

clk* clk_get(device* dev, const char* id) {
  if (id && dev && strncmp(id, "enet", 4) == 0 && dev_is_platform(dev)) {
    clk* mapped = nullptr;
    switch (to_platform_device(dev)->id) {
      case 0: mapped = brcm_pm_clk_find(id); break;
      case 1: mapped = brcm_pm_clk_find(strstr(id, "-wol") ? "moca-wol" : "moca"); break;
      default: break;
    }
    if (mapped) return mapped;
  }
  if (!id) return ERR_PTR<clk>(-ENOENT);
  clk* c = brcm_pm_clk_find(id);
  return c ? c : ERR_PTR<clk>(-ENOENT);
}

void clk_put(clk*) {}

int clk_enable(clk* c) {
  if (IS_ERR_OR_NULL(c)) return -EINVAL;
  SpinLockIrqSave g(brcm_pm_clk_lock);
  clk_enable_step(c, 0);
  return 0;
}

void clk_disable(clk* c) {
  if (IS_ERR_OR_NULL(c)) return;
  SpinLockIrqSave g(brcm_pm_clk_lock);
  clk_disable_step(c, 0);
}

unsigned long clk_get_rate(clk* c) {
  if (IS_ERR_OR_NULL(c)) return 0;
  return c->rate;
}

int clk_set_rate(clk* c, unsigned long rate) {
  if (IS_ERR_OR_NULL(c) || !c->set_rate) return -EINVAL;
  SpinLockIrqSave g(brcm_pm_clk_lock);
  int ret = c->set_rate(rate);
  if (ret == 0) c->rate = static_cast<u32>(rate);
  return ret;
}

long clk_round_rate(clk* c, unsigned long) {
  if (IS_ERR_OR_NULL(c)) return 0;
  return static_cast<long>(c->rate);
}

int clk_set_parent(clk* c, clk* parent) {
  if (IS_ERR_OR_NULL(c)) return -EINVAL;
  SpinLockIrqSave g(brcm_pm_clk_lock);
  c->parent = parent;
  return 0;
}

clk* clk_get_parent(clk* c) {
  if (IS_ERR_OR_NULL(c)) return nullptr;
  return c->parent;
}

int brcm_pm_register_cb(const char* name, int (*cb)(int, void*), void* arg) {
  if (!name) return -ENOENT;
  clk* c = brcm_pm_clk_find(name);
  if (!c) return -ENOENT;
  SpinLockIrqSave g(brcm_pm_clk_lock);
  BUG_ON(cb && c->cb);
  c->cb = cb;
  c->cb_arg = arg;
  return 0;
}

int brcm_pm_unregister_cb(const char* name) {
  if (!name) return -ENOENT;
  clk* c = brcm_pm_clk_find(name);
  if (!c) return -ENOENT;
  SpinLockIrqSave g(brcm_pm_clk_lock);
  c->cb = nullptr;
  c->cb_arg = nullptr;
  return 0;
}

void brcm_pm_sata3(int enable) {
  clk* c = brcm_pm_clk_find("sata");
  if (enable)
    (void)clk_enable(c);
  else
    clk_disable(c);
}

void devm_clk_release(device*, void* res) { clk_put(*static_cast<clk**>(res)); }

int devm_clk_match(device*, void* res, void* data) { return *static_cast<clk**>(res) == data; }

clk* devm_clk_get(device* dev, const char* id) {
  auto* ptr = static_cast<clk**>(devres_alloc(devm_clk_release, sizeof(clk*), GFP_KERNEL));
  if (!ptr) return ERR_PTR<clk>(-ENOMEM);
  clk* c = clk_get(dev, id);
  if (IS_ERR(c)) {
    devres_free(ptr);
    return c;
  }
  *ptr = c;
  devres_add(dev, ptr);
  return c;
}

void devm_clk_put(device* dev, clk* c) {
  int ret = devres_release(dev, devm_clk_release, devm_clk_match, c);
  WARN_ON(ret);
}

// There are no firmware-node clocks.
clk* devm_get_clk_from_child(device*, void*, const char*) {
  auto* ptr = static_cast<clk**>(devres_alloc(devm_clk_release, sizeof(clk*), GFP_KERNEL));
  if (!ptr) return ERR_PTR<clk>(-ENOMEM);
  devres_free(ptr);
  return ERR_PTR<clk>(-ENOENT);
}

}  // namespace krevo
