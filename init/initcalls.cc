// The initcall tables: every built-in start-up function in the order it runs. A function
// is listed here under its level once its code exists; the rest of each level's order is
// kept by where the next ones go.
#include <krevo/init.h>
#include <krevo/kernel.h>

namespace krevo {

extern initcall_t __initcall_spawn_ksoftirqdearly;
extern initcall_t __initcall_migration_initearly;
extern initcall_t __initcall_rcu_spawn_gp_kthreadearly;
extern initcall_t __initcall_consistent_init1;
extern initcall_t __initcall_wq_sysfs_init1;
extern initcall_t __initcall_ksysfs_init1;
extern initcall_t __initcall_rcu_exp_runtime_mode1;
extern initcall_t __initcall_init_jiffies_clocksource1;
extern initcall_t __initcall_init_script_binfmt1;
extern initcall_t __initcall_init_elf_binfmt1;
extern initcall_t __initcall_prandom_init1;
extern initcall_t __initcall_brcm_memc1_bmem1;
extern initcall_t __initcall_frame_info_init3;
extern initcall_t __initcall_debugfs_mips3;
extern initcall_t __initcall_signal_setup3;
extern initcall_t __initcall_trap_pm_init3;
extern initcall_t __initcall_debugfs_unaligned3;
extern initcall_t __initcall_r4k_tlb_init_pm3;
extern initcall_t __initcall_debugfs_fpuemu3;
extern initcall_t __initcall_bmem_region_setup3;
extern initcall_t __initcall_platform_devices_setup3;
extern initcall_t __initcall_brcm_pdev_init3;
extern initcall_t __initcall_topology_init4;
extern initcall_t __initcall_init_vdso4;
extern initcall_t __initcall_uid_cache_init4;
extern initcall_t __initcall_user_namespace_sysctl_init4;
extern initcall_t __initcall_default_bdi_init4;
extern initcall_t __initcall_percpu_enable_async4;
extern initcall_t __initcall_clocksource_done_booting5;
extern initcall_t __initcall_eventpoll_init5;
extern initcall_t __initcall_init_ramfs_fs5;
extern initcall_t __initcall_populate_rootfsrootfs;
extern initcall_t __initcall_proc_execdomains_init6;
extern initcall_t __initcall_init_posix_timers6;
extern initcall_t __initcall_fcntl_init6;
extern initcall_t __initcall_setup_vmstat6;
extern initcall_t __initcall_cpucache_init6;
extern initcall_t __initcall_slab_proc_init6;
extern initcall_t __initcall_proc_vmalloc_init6;
extern initcall_t __initcall_sg_pool_init6;
extern initcall_t __initcall_init_oops_id7;
extern initcall_t __initcall_printk_late_init7;
extern initcall_t __initcall_prandom_reseed7;
extern initcall_t __initcall_brcmstb_mtd_setup7;

namespace {

#define INITCALL(fn, level) {#fn, &__initcall_##fn##level}

// The early table: spawn_ksoftirqd, migration_init, check_cpu_stall_init ...
const initcall_entry early[] = {
    INITCALL(spawn_ksoftirqd, early),
    INITCALL(migration_init, early),
    INITCALL(rcu_spawn_gp_kthread, early),
};

// Level 1 ("core"): consistent_init ... wq_sysfs_init, ksysfs_init ... debugfs_init, prandom_init, brcm_memc1_bmem ...
const initcall_entry level1[] = {
    INITCALL(consistent_init, 1),
    INITCALL(wq_sysfs_init, 1),
    INITCALL(ksysfs_init, 1),
    INITCALL(rcu_exp_runtime_mode, 1),
    INITCALL(init_jiffies_clocksource, 1),
    INITCALL(init_script_binfmt, 1),
    INITCALL(init_elf_binfmt, 1),
    INITCALL(prandom_init, 1),
    INITCALL(brcm_memc1_bmem, 1),
};

// Level 3 ("arch"): frame_info_init, debugfs_mips, signal_setup ... trap_pm_init,
// debugfs_unaligned ... r4k_tlb_init_pm, debugfs_fpuemu, bmem_region_setup,
// platform_devices_setup, brcm_pdev_init
const initcall_entry level3[] = {
    INITCALL(frame_info_init, 3),
    INITCALL(debugfs_mips, 3),
    INITCALL(signal_setup, 3),
    INITCALL(trap_pm_init, 3),
    INITCALL(debugfs_unaligned, 3),
    INITCALL(r4k_tlb_init_pm, 3),
    INITCALL(debugfs_fpuemu, 3),
    INITCALL(bmem_region_setup, 3),
    INITCALL(platform_devices_setup, 3),
    INITCALL(brcm_pdev_init, 3),
};

// Level 4 ("subsys"): topology_init, init_vdso, uid_cache_init, param_sysfs_init,
// user_namespace_sysctl_init ... default_bdi_init, percpu_enable_async ...
const initcall_entry level4[] = {
    INITCALL(topology_init, 4),
    INITCALL(init_vdso, 4),
    INITCALL(uid_cache_init, 4),
    INITCALL(user_namespace_sysctl_init, 4),
    INITCALL(default_bdi_init, 4),
    INITCALL(percpu_enable_async, 4),
};

// Level 5 ("fs"): mips_dma_init, clocksource_done_booting, init_pipe_fs ... init_ramfs_fs ...
const initcall_entry level5[] = {
    INITCALL(clocksource_done_booting, 5),
    INITCALL(eventpoll_init, 5),
    INITCALL(init_ramfs_fs, 5),
};

// Level 6 ("device"): ... kswapd_init, setup_vmstat, mm_compute_batch_init ... percpu_counter_startup,
// sg_pool_init, pty_init ...
const initcall_entry level6[] = {
    INITCALL(proc_execdomains_init, 6),
    INITCALL(init_posix_timers, 6),
    INITCALL(fcntl_init, 6),
    INITCALL(setup_vmstat, 6),
    INITCALL(cpucache_init, 6),
    INITCALL(slab_proc_init, 6),
    INITCALL(proc_vmalloc_init, 6),
    INITCALL(sg_pool_init, 6),
};

// Level 7 ("late"): init_oops_id ... pm_debugfs_init, printk_late_init, tk_debug_sleep_time_init ...
// init_root_keyring, prandom_reseed, brcmstb_mtd_setup ...
const initcall_entry level7[] = {
    INITCALL(init_oops_id, 7),
    INITCALL(printk_late_init, 7),
    INITCALL(prandom_reseed, 7),
    INITCALL(brcmstb_mtd_setup, 7),
};

// The root-file-system step at the end of level 5.
const initcall_entry rootfs_level[] = {
    INITCALL(populate_rootfs, rootfs),
};

#undef INITCALL

template <size_t N>
constexpr initcall_span span(const initcall_entry (&t)[N]) {
  return {t, t + N};
}

}  // namespace

initcall_span initcall_early = span(early);
initcall_span initcall_levels[NR_INITCALL_LEVELS] = {
    {nullptr, nullptr}, span(level1),       {nullptr, nullptr}, span(level3),
    span(level4),       span(level5),       span(level6),       span(level7),
};
initcall_span initcall_rootfs = span(rootfs_level);

const char* const initcall_level_names[NR_INITCALL_LEVELS] = {
    "early", "core", "postcore", "arch", "subsys", "fs", "device", "late",
};

}  // namespace krevo
