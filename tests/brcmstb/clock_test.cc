// The clock tree: look-up by name prefix and by Ethernet device, use counts with parents
// enabled first and disabled last, the block power sequences on the power block (each
// one's ordered writes as the hardware expects them), wake-on-LAN, "nopm", rates,
// callbacks, the managed forms and the programming errors that stop the kernel.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "brcmstb_support.h"

#include <krevo/console.h>
#include <krevo/printk.h>
#include <krevo/slab.h>

using namespace krevo;
using brcmstb_test::has;
using brcmstb_test::reset_platform;
using W = sim::RegStore::Write;
using Log = std::vector<W>;

namespace {

clk* find(const char* name) { return brcm_pm_clk_find(name); }

// Writes to the power block while fn runs, with the debug lines logged meanwhile.
Log power_writes(krevo_test::KernelEnv& env, const std::function<void()>& fn, std::string* log = nullptr) {
  sim::RegStore& pwr = sim::power_block(env.board());
  pwr.clear_log();
  int saved = console_loglevel;
  console_loglevel = 8;
  {
    LogCapture cap;
    fn();
    if (log) *log = cap.text();
  }
  console_loglevel = saved;
  return pwr.log();
}

KERNEL_TEST(Clock, LookupByPrefixAndDevice) {
  reset_platform();
  EXPECT_STREQ(clk_get(nullptr, "sat")->name, "sata");
  EXPECT_STREQ(clk_get(nullptr, "")->name, "sata");
  EXPECT_STREQ(clk_get(nullptr, "moca")->name, "moca");
  EXPECT_STREQ(clk_get(nullptr, "moca_")->name, "moca_genet");
  EXPECT_EQ(clk_get(nullptr, "xyz"), ERR_PTR<clk>(-ENOENT));
  EXPECT_EQ(clk_get(nullptr, nullptr), ERR_PTR<clk>(-ENOENT));
  // The Ethernet devices choose their clocks by platform id.
  platform_device* e0 = platform_device_alloc("bcmgenet", 0);
  platform_device* e1 = platform_device_alloc("bcmgenet", 1);
  platform_device* e2 = platform_device_alloc("bcmgenet", 2);
  ASSERT_EQ(platform_device_add(e0), 0);
  ASSERT_EQ(platform_device_add(e1), 0);
  ASSERT_EQ(platform_device_add(e2), 0);
  EXPECT_STREQ(clk_get(&e0->dev, "enet")->name, "enet");
  EXPECT_STREQ(clk_get(&e0->dev, "enet-wol")->name, "enet-wol");
  EXPECT_STREQ(clk_get(&e1->dev, "enet")->name, "moca");
  EXPECT_STREQ(clk_get(&e1->dev, "enet-wol")->name, "moca-wol");
  EXPECT_STREQ(clk_get(&e2->dev, "enet")->name, "enet");
  EXPECT_STREQ(clk_get(&e1->dev, "sata")->name, "sata");
  // A device that is no platform device gets no mapping.
  device plain{};
  EXPECT_STREQ(clk_get(&plain, "enet")->name, "enet");
  for (platform_device* p : {e0, e1, e2}) platform_device_unregister(p);
}

// Twice on, once off: Ethernet and the network block stay on; the second off turns
// Ethernet off, then the network block. The debug lines name each step.
KERNEL_TEST(Clock, ParentsFirstOnLastOff) {
  reset_platform();
  clk* enet = find("enet");
  std::string log;
  EXPECT_EQ(power_writes(env, [&] {
              EXPECT_EQ(clk_enable(enet), 0);
              EXPECT_EQ(clk_enable(enet), 0);
              clk_disable(enet);
            }, &log),
            (Log{{0x10420274, 2}, {0x10420274, 0}, {0x10420258, 0x18000},
                 {0x10420250, 0}, {0x10420258, 0x180FF}}));
  EXPECT_TRUE(has(log, "__clk_enable: network [1]\nbcm7584_pm_network_enable 00\n"
                       "__clk_enable: enet [1]\nbcm7584_pm_genet_enable 00\n")) << log;
  EXPECT_EQ(enet->count, 1);
  EXPECT_EQ(find("network")->count, 1);
  EXPECT_EQ(power_writes(env, [&] { clk_disable(enet); }, &log),
            (Log{{0x10420250, 0xF}, {0x10420258, 0x18000}, {0x10420258, 0}, {0x10420274, 3}}));
  EXPECT_TRUE(has(log, "__clk_disable: enet [0]\nbcm7584_pm_genet_disable 00\n"
                       "__clk_disable: network [0]\nbcm7584_pm_network_disable 00\n")) << log;
  EXPECT_EQ(find("network")->count, 0);
}

// Wake-on-LAN armed: Ethernet keeps its wake-up logic and the network block stays on.
KERNEL_TEST(Clock, WakeOnLanPaths) {
  reset_platform();
  clk* enet = find("enet");
  clk* wol = clk_get(nullptr, "enet-wol");
  std::string log;
  EXPECT_EQ(power_writes(env, [&] {
              EXPECT_EQ(clk_enable(wol), 0);
              EXPECT_EQ(brcm_pm_flags, BRCM_PM_ENET_WOL);
              EXPECT_EQ(clk_enable(enet), 0);
              clk_disable(enet);
            }, &log),
            (Log{{0x10420258, 0x83}, {0x10420268, 0}, {0x10420268, 0},
                 {0x10420268, 1}, {0x10420268, 3}, {0x10420258, 0}}));
  EXPECT_TRUE(has(log, "bcm7584_pm_network_enable 02\n")) << log;
  EXPECT_TRUE(has(log, "bcm7584_pm_genet_disable 02\n")) << log;
  clk_disable(wol);
  EXPECT_EQ(brcm_pm_flags, 0u);
  // MoCA through its MAC: the MAC's wake-on-LAN path, with the MoCA bit keeping the
  // network block on too.
  clk* moca = find("moca");
  clk* moca_wol = find("moca-wol");
  EXPECT_EQ(power_writes(env, [&] {
              EXPECT_EQ(clk_enable(moca_wol), 0);
              EXPECT_EQ(clk_enable(moca), 0);
              clk_disable(moca);
              clk_disable(moca_wol);
            }),
            (Log{{0x10420258, 0x7F00}, {0x10420250, 0}, {0x10420258, 0}, {0x10420250, 0xF0}}));
  EXPECT_EQ(brcm_pm_flags, 0u);
}

// Each block's own sequence, from power-block registers at 0.
KERNEL_TEST(Clock, BlockSequences) {
  reset_platform();
  struct Case {
    const char* name;
    Log on, off;
  };
  const Case cases[] = {
      {"sata",
       {{0x10420390, 0}, {0x10420398, 1}, {0x10420398, 3}, {0x104203AC, 2}, {0x104203AC, 0}},
       {{0x104203AC, 3}, {0x10420398, 1}, {0x10420398, 0}, {0x10420390, 1}}},
      {"usb",
       {{0x104203F0, 2}, {0x104203F0, 3}, {0x10420400, 2}, {0x10420400, 0}},
       {{0x10420400, 3}, {0x104203F0, 1}, {0x104203F0, 0}}},
      {"moca_genet",
       {{0x10420274, 2}, {0x10420274, 0}, {0x10420258, 0x18000}, {0x10420258, 0x1FF00},
        {0x10420250, 0}},
       {{0x10420258, 0x18000}, {0x10420250, 0xF0}, {0x10420258, 0}, {0x10420274, 3}}},
  };
  for (const Case& c : cases) {
    clk* k = find(c.name);
    sim::power_block(env.board()).set(0x10420250, 0);
    sim::power_block(env.board()).set(0x10420258, 0);
    sim::power_block(env.board()).set(0x10420274, 0);
    EXPECT_EQ(power_writes(env, [&] { EXPECT_EQ(clk_enable(k), 0); }), c.on) << c.name;
    EXPECT_EQ(power_writes(env, [&] { clk_disable(k); }), c.off) << c.name;
  }
  // The USB controller's own bits: bit 28 up then bit 31 down on, the reverse off.
  sim::RegStore& usb = sim::usb_block(env.board());
  usb.clear_log();
  clk* u = find("usb");
  EXPECT_EQ(clk_enable(u), 0);
  clk_disable(u);
  // (bit 31 is still set from the sequence above).
  EXPECT_EQ(usb.log(), (Log{{0x10480204, (1u << 28) | (1u << 31)}, {0x10480204, 1u << 28},
                            {0x10480204, (1u << 28) | (1u << 31)}, {0x10480204, 1u << 31}}));
}

// Without power management the counts move and no register is written.
KERNEL_TEST(Clock, NopmOnlyCounts) {
  reset_platform();
  char empty[] = "";
  EXPECT_EQ(nopm_setup(empty), 0);
  EXPECT_EQ(brcm_pm_enabled, 0);
  clk* enet = find("enet");
  EXPECT_EQ(power_writes(env, [&] {
              EXPECT_EQ(clk_enable(enet), 0);
              EXPECT_EQ(enet->count, 1);
              clk_disable(enet);
            }),
            Log{});
  EXPECT_EQ(enet->count, 0);
  EXPECT_EQ(find("network")->count, 0);
  brcm_pm_enabled = 1;
}

KERNEL_TEST(Clock, RatesParentsAndBadPointers) {
  reset_platform();
  clk* phy = find("moca-phy");
  clk* sata = find("sata");
  EXPECT_EQ(clk_set_rate(phy, 1000), -ENOENT);
  EXPECT_EQ(clk_get_rate(phy), 0u);
  EXPECT_EQ(clk_set_rate(sata, 1000), -EINVAL);
  sata->rate = 300;
  EXPECT_EQ(clk_round_rate(sata, 12345), 300);
  EXPECT_EQ(clk_get_rate(sata), 300u);
  sata->rate = 0;
  clk* bad = ERR_PTR<clk>(-ENOENT);
  for (clk* c : {static_cast<clk*>(nullptr), bad}) {
    EXPECT_EQ(clk_enable(c), -EINVAL);
    clk_disable(c);
    EXPECT_EQ(clk_get_rate(c), 0u);
    EXPECT_EQ(clk_set_rate(c, 1), -EINVAL);
    EXPECT_EQ(clk_round_rate(c, 1), 0);
    EXPECT_EQ(clk_set_parent(c, sata), -EINVAL);
    EXPECT_EQ(clk_get_parent(c), nullptr);
  }
  clk* usb = find("usb");
  EXPECT_EQ(clk_set_parent(usb, sata), 0);
  EXPECT_EQ(clk_get_parent(usb), sata);
  EXPECT_EQ(clk_set_parent(usb, nullptr), 0);
  EXPECT_EQ(clk_get_parent(find("moca")), find("moca_genet"));
}

int record_cb(int flags, void* arg) {
  *static_cast<int*>(arg) = flags;
  return 0;
}

KERNEL_TEST(Clock, CallbacksAndManagedForms) {
  reset_platform();
  int seen = 0;
  EXPECT_EQ(brcm_pm_register_cb("xyz", record_cb, &seen), -ENOENT);
  EXPECT_EQ(brcm_pm_register_cb(nullptr, record_cb, &seen), -ENOENT);
  EXPECT_EQ(brcm_pm_register_cb("sata", record_cb, &seen), 0);
  EXPECT_EQ(find("sata")->cb, record_cb);
  EXPECT_EQ(brcm_pm_unregister_cb("sata"), 0);
  EXPECT_EQ(find("sata")->cb, nullptr);
  EXPECT_EQ(brcm_pm_unregister_cb("xyz"), -ENOENT);

  device dev{};
  clk* c = devm_clk_get(&dev, "usb");
  EXPECT_STREQ(c->name, "usb");
  EXPECT_EQ(devm_clk_get(&dev, "xyz"), ERR_PTR<clk>(-ENOENT));
  EXPECT_EQ(devm_get_clk_from_child(&dev, nullptr, "usb"), ERR_PTR<clk>(-ENOENT));
  EXPECT_EQ(devres_release_all(&dev), 1);  // only the clock that was found
  c = devm_clk_get(&dev, "sata");
  devm_clk_put(&dev, c);
  EXPECT_EQ(devres_release_all(&dev), 0);
}

// Programming errors stop the kernel: a second callback, a count below zero.
void stop_with(void (*fn)()) {
  krevo_test::KernelEnv env(brcmstb_test::settings());
  env.exit_on_kernel_stop();
  env.run([fn] {
    static console to_stderr = {.name = "stderr",
                               .write = [](console*, const char* t, unsigned n) { fwrite(t, 1, n, stderr); },
                               .flags = CON_ENABLED | CON_ANYTIME};
    register_console(&to_stderr);
    fn();
  });
  std::exit(0);
}

TEST(ClockDeathTest, ProgrammingErrorsStop) {
  krevo_test::set_death_test_style();
  EXPECT_EXIT(stop_with([] {
                (void)brcm_pm_register_cb("sata", record_cb, nullptr);
                (void)brcm_pm_register_cb("sata", record_cb, nullptr);
              }),
              ::testing::ExitedWithCode(1), "Kernel bug detected");
  EXPECT_EXIT(stop_with([] { clk_disable(brcm_pm_clk_find("usb")); }),
              ::testing::ExitedWithCode(1), "Kernel bug detected");
}

}  // namespace
