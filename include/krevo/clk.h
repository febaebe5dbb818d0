// The clock interface. On this platform a clock is the power domain of one SoC block or a
// wake-on-LAN switch (arch/mips/brcmstb/clock.cc): enabling it powers the block up,
// parents first; disabling it powers the block down, parents last.
#pragma once
#include <krevo/list.h>
#include <krevo/types.h>

namespace krevo {

struct device;

// The platform clock record.
struct clk {
  char name[16];
  s32 count;  // use count
  u32 rate;
  clk* parent;
  // Installed by a loadable driver (brcm_pm_register_cb) for the SATA power attribute.
  int (*cb)(int flags, void* arg);
  void* cb_arg;
  void (*disable)(u32 flags);
  void (*enable)(u32 flags);
  int (*set_rate)(unsigned long rate);
  u32 flags;  // OR-ed into the flags its hooks and its parent's get
  list_head list;
};
using brcm_clk = clk;

// The clock whose name begins with `id` (the Ethernet devices' clocks are chosen by
// their platform id), or the error pointer for -ENOENT.
clk* clk_get(device* dev, const char* id);
void clk_put(clk* c);
// 0, or -EINVAL for none or an error pointer.
int clk_enable(clk* c);
void clk_disable(clk* c);
inline int clk_prepare_enable(clk* c) { return clk_enable(c); }
inline void clk_disable_unprepare(clk* c) { clk_disable(c); }
// The clock's rate; 0 for none or an error pointer.
unsigned long clk_get_rate(clk* c);
// 0 or the set-rate hook's error; -EINVAL for none, an error pointer or no hook.
int clk_set_rate(clk* c, unsigned long rate);
// The current rate, whatever is asked.
long clk_round_rate(clk* c, unsigned long rate);
int clk_set_parent(clk* c, clk* parent);
clk* clk_get_parent(clk* c);

// Managed forms, released with the device.
clk* devm_clk_get(device* dev, const char* id);
void devm_clk_put(device* dev, clk* c);
clk* devm_get_clk_from_child(device* dev, void* np, const char* con_id);

// Callbacks a loadable driver hooks onto a clock by name: 0, or -ENOENT for no name or
// an unknown clock.
int brcm_pm_register_cb(const char* name, int (*cb)(int, void*), void* arg);
int brcm_pm_unregister_cb(const char* name);
// One enable or disable of the "sata" clock.
void brcm_pm_sata3(int enable);
// The callback flags: power on and power off.
constexpr int PM_EVENT_RESUME = 0x10, PM_EVENT_SUSPEND = 0x2;

}  // namespace krevo
