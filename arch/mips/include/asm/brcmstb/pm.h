// Power management of the Broadcom platform: the standby settings user space writes,
// the power-management flags the clock hooks see, the clock lock and the halt-to-standby
// step.
#pragma once
#include <krevo/clk.h>
#include <krevo/list.h>
#include <krevo/spinlock.h>
#include <krevo/types.h>

namespace krevo {

// Bit 0: a deep (S3) suspend is under way; bit 1: Ethernet wake-on-LAN armed; bit 2:
// MoCA wake-on-LAN armed.
constexpr u32 BRCM_PM_S3 = 1u << 0, BRCM_PM_ENET_WOL = 1u << 1, BRCM_PM_MOCA_WOL = 1u << 2;
extern u32 brcm_pm_flags;
// Over the platform clocks' use counts, parents and callbacks, and the block sequences.
extern spinlock_t brcm_pm_clk_lock;

// The clock table (in look-up order) and the clocks added at run time (none).
extern clk brcm_clk_table[10];
extern list_head brcm_dyn_clk_list;
clk* brcm_pm_clk_find(const char* name);
struct device;
void devm_clk_release(device* dev, void* res);
int devm_clk_match(device* dev, void* res, void* data);

// Standby settings (written through the platform's sysfs files).
extern unsigned long brcm_pm_standby_flags;
extern unsigned long brcm_pm_standby_timeout;
extern u32 brcm_pm_time_at_wakeup[2];
extern int brcm_pm_halt_mode;  // 1: the halt hook powers the chip down
extern int brcm_pm_ddr_timeout;
// The DDR power-down setting.
void brcm_pm_set_ddr_timeout(int value);
// The suspend state under way: 0 none, 3 deep standby.
int brcm_pm_suspend_state();
// The halt-to-standby step of the halt hook.
void brcm_pm_s3_cold_boot();
// "nopm": the platform clocks only count.
int nopm_setup(char* str);

}  // namespace krevo
