// The start-up sequence, the boot-option passes and the running of the initcalls.
#include <krevo/rcupdate.h>
#include <krevo/completion.h>
#include <krevo/cpuhotplug.h>
#include <krevo/dcache.h>
#include <krevo/do_mounts.h>
#include <krevo/delay.h>
#include <krevo/fs.h>
#include <krevo/mount.h>
#include <krevo/gfp.h>
#include <krevo/mm.h>
#include <krevo/rmap.h>
#include <krevo/bootmem.h>
#include <krevo/init.h>
#include <krevo/initrd.h>
#include <krevo/initramfs.h>
#include <krevo/interrupt.h>
#include <krevo/irq.h>
#include <krevo/irqdesc.h>
#include <krevo/capability.h>
#include <krevo/cred.h>
#include <krevo/kallsyms.h>
#include <krevo/kernel.h>
#include <krevo/kthread.h>
#include <krevo/ktime.h>
#include <krevo/list.h>
#include <krevo/memblock.h>
#include <krevo/moduleparam.h>
#include <krevo/preempt.h>
#include <krevo/proc_fs.h>
#include <krevo/pid.h>
#include <krevo/sched.h>
#include <krevo/signal.h>
#include <krevo/sched_clock.h>
#include <krevo/hrtimer.h>
#include <krevo/tick.h>
#include <krevo/timex.h>
#include <krevo/slab.h>
#include <krevo/smpboot.h>
#include <krevo/pagemap.h>
#include <krevo/percpu.h>
#include <krevo/vmalloc.h>
#include <krevo/task.h>
#include <krevo/timer.h>
#include <krevo/string.h>
#include <krevo/idr.h>
#include <krevo/workqueue.h>
#include "asm/bootinfo.h"
#include "asm/brcmstb.h"
#include "asm/brcmstb/pm.h"
#include "asm/cacheflush.h"
#include "asm/cpu-info.h"
#include "asm/idle.h"
#include "asm/irq.h"
#include "asm/irqflags.h"
#include "asm/page.h"
#include "asm/smp.h"
#include "asm/time.h"
#include "asm/tlbex.h"
#include "asm/tlbflush.h"
#include "asm/traps.h"

namespace krevo {

extern const char krevo_banner[];

bool early_boot_irqs_disabled;
bool initcall_debug;
int reset_devices;

const char* argv_init[MAX_INIT_ARGS + 1] = {"init", nullptr};
const char* envp_init[MAX_INIT_ENVS + 1] = {"HOME=/", "TERM=krevo", nullptr};
const char* execute_command;
const char* ramdisk_execute_command;
const char* panic_later;
const char* panic_param;

// The functions "initcall_blacklist=" names, in blacklist_entry records.
LIST_HEAD(blacklisted_initcalls);

namespace {

char saved_line[COMMAND_LINE_SIZE];
char static_line[COMMAND_LINE_SIZE];
char initcall_line[COMMAND_LINE_SIZE];
char early_scratch[COMMAND_LINE_SIZE];

struct blacklist_entry {
  list_head next;
  char* buf;
};

// Strings in a null-terminated vector.
int vector_count(const char* const* v) {
  int n = 0;
  while (v[n]) n++;
  return n;
}

// Appends to a vector of at most max strings; an overflow arms the deferred error.
void vector_append(const char** v, int max, const char* s, const char* kind) {
  int n = vector_count(v);
  if (n >= max) {
    panic_later = kind;
    panic_param = s;
    return;
  }
  v[n] = s;
  v[n + 1] = nullptr;
}

// Discards the init arguments gathered so far (every slot after the program path).
void clear_init_args() {
  for (int i = 1; i <= MAX_INIT_ARGS; i++) argv_init[i] = nullptr;
}

int init_setup(char* str) {
  execute_command = str;
  clear_init_args();
  return 1;
}

int rdinit_setup(char* str) {
  ramdisk_execute_command = str;
  clear_init_args();
  return 1;
}

int loglevel(char* str) {
  int newlevel;
  if (get_option(&str, &newlevel)) {
    console_loglevel = newlevel;
    return 0;
  }
  return -EINVAL;
}

int quiet_kernel(char*) {
  console_loglevel = CONSOLE_LOGLEVEL_QUIET;
  return 0;
}

int debug_kernel(char*) {
  console_loglevel = CONSOLE_LOGLEVEL_DEBUG;
  return 0;
}

int set_reset_devices(char*) {
  reset_devices = 1;
  return 1;
}

// Each name goes to the front of the list; the option (now ending at its first comma)
// goes on to the first program's environment.
int initcall_blacklist(char* str) {
  char* name;
  while ((name = strsep(&str, ","))) {
    printk(KERN_DEBUG "blacklisting initcall %s\n", name);
    auto* entry = static_cast<blacklist_entry*>(kmalloc(sizeof(blacklist_entry), GFP_KERNEL));
    char* copy = entry ? kstrdup(name, GFP_KERNEL) : nullptr;
    if (!copy) {
      kfree(entry);
      pr_err("initcall_blacklist: no memory for %s\n", name);
      return 0;
    }
    entry->buf = copy;
    list_add(&entry->next, &blacklisted_initcalls);
  }
  return 0;
}

const obs_kernel_param setup_table[] = {
    {"initcall_blacklist=", initcall_blacklist, 0},
    {"init=", init_setup, 0},
    {"rdinit=", rdinit_setup, 0},
    {"loglevel", loglevel, 1},
    {"quiet", quiet_kernel, 1},
    {"debug", debug_kernel, 1},
    {"reset_devices", set_reset_devices, 0},
    {"noftlb", ftlb_disable, 0},
    {"nohtw", htw_disable, 0},
    {"noxpa", xpa_disable, 1},
    {"nodsp", dsp_disable, 0},
    {"nofpu", fpu_disable, 0},
    {"ieee754", ieee754_setup, 1},
    {"lpj=", lpj_setup, 0},
    {"mem", early_parse_mem, 1},
    {"rd_start", rd_start_early, 1},
    {"rd_size", rd_size_early, 1},
    {"retain_initrd", retain_initrd_param, 0},
    {"root=", root_dev_setup, 0},
    {"rootflags=", root_data_setup, 0},
    {"rootfstype=", fs_names_setup, 0},
    {"rootdelay=", root_delay_setup, 0},
    {"rootwait", rootwait_setup, 0},
    {"ro", readonly, 0},
    {"rw", readwrite, 0},
    {"load_ramdisk=", load_ramdisk, 0},
    {"noinitrd", no_initrd, 0},
    {"rdhwr_noopt", set_rdhwr_noopt, 0},
    {"noulri", ulri_disable, 0},
    {"nol2par", nol2parity, 0},
    {"nol1par", nol1parity, 0},
    {"raw_show_trace", set_raw_show_trace, 0},
    {"sata3_ssc", sata3_ssc_setup, 0},
    {"bmem", bmem_setup, 1},
    {"nandcs", nandcs_setup, 0},
    {"noflash", noflash_setup, 0},
    {"spics", spics_setup, 0},
    {"nommc", nommc_setup, 0},
    {"nopm", nopm_setup, 0},
    {"nowait", wait_disable, 0},
    {"memblock", early_memblock, 1},
    {"bootmem_debug", bootmem_debug_setup, 1},
    {"cca", cca_setup, 1},
    {"percpu_alloc", percpu_alloc_setup, 1},
    {"slab_max_order=", slab_max_order_setup, 0},
    {"noaliencache", noaliencache_setup, 0},
    {"slab_nomerge", slab_nomerge_setup, 0},
    {"isolcpus=", isolated_cpu_setup, 0},
    {"relax_domain_level=", setup_relax_domain_level, 0},
    {"log_buf_len", log_buf_len_setup, 1},
    {"console=", console_setup, 0},
    {"keep_bootcon", keep_bootcon_setup, 1},
    {"ignore_loglevel", ignore_loglevel_setup, 1},
    {"no_console_suspend", console_suspend_disable, 0},
    {"ntlb=", set_ntlb, 0},
    {"clocksource=", boot_override_clocksource, 0},
    {"clock=", boot_override_clock, 0},
    {"skew_tick", skew_tick, 1},
    {"highres=", setup_hrtimer_hres, 0},
    {"ntp_tick_adj=", ntp_tick_adj_setup, 0},
    {"noirqdebug", noirqdebug_setup, 0},
    {"irqfixup", irqfixup_setup, 0},
    {"irqpoll", irqpoll_setup, 0},
    {"threadirqs", setup_forced_irqthreads, 1},
    {"oops", oops_setup, 1},
    {"no_file_caps", file_caps_disable, 0},
    {"print-fatal-signals=", setup_print_fatal_signals, 0},
    {"ihash_entries=", set_ihash_entries, 0},
    {"dhash_entries=", set_dhash_entries, 0},
    {"mhash_entries=", set_mhash_entries, 0},
    {"mphash_entries=", set_mphash_entries, 0},
};

// The late records that take the token, or whether it was an early option.
bool obsolete_checksetup(char* line) {
  bool had_early_param = false;
  for (const obs_kernel_param* p = __setup_start; p < __setup_end; p++) {
    size_t n = strlen(p->str);
    if (!parameqn(line, p->str, n)) continue;
    if (p->early) {
      if (line[n] == '\0' || line[n] == '=') had_early_param = true;
    } else if (p->setup_func(line + n)) {
      return true;
    }
  }
  return had_early_param;
}

}  // namespace

const obs_kernel_param* __setup_start = setup_table;
const obs_kernel_param* __setup_end = setup_table + ARRAY_SIZE(setup_table);

char* saved_command_line = saved_line;
char* static_command_line = static_line;
char* initcall_command_line = initcall_line;

int repair_env_string(char* param, char* val, const char*, void*) {
  if (!val) return 0;
  size_t len = strlen(param);
  if (val == param + len + 1) {
    val[-1] = '=';
  } else if (val == param + len + 2) {
    val[-2] = '=';
    memmove(val - 1, val, strlen(val) + 1);
  } else {
    BUG();
  }
  return 0;
}

int set_init_arg(char* param, char* val, const char* doing, void* arg) {
  if (panic_later) return 0;
  (void)repair_env_string(param, val, doing, arg);
  vector_append(argv_init, MAX_INIT_ARGS, param, "init");
  return 0;
}

int unknown_bootoption(char* param, char* val, const char* doing, void* arg) {
  size_t name_len = strlen(param);
  (void)repair_env_string(param, val, doing, arg);

  if (obsolete_checksetup(param)) return 0;
  // A dotted name is a module parameter that no table took: not passed on.
  if (strnchr(param, name_len, '.')) return 0;
  if (panic_later) return 0;

  if (val) {
    // The name, "=" and (for a quoted value) the opening quote's position.
    size_t k = static_cast<size_t>(val - param);
    int n = vector_count(envp_init);
    for (int i = 0; i < n; i++) {
      if (!strncmp(param, envp_init[i], k)) {
        envp_init[i] = param;
        return 0;
      }
    }
    vector_append(envp_init, MAX_INIT_ENVS, param, "env");
  } else {
    vector_append(argv_init, MAX_INIT_ARGS, param, "init");
  }
  return 0;
}

int do_early_param(char* param, char* val, const char*, void*) {
  for (const obs_kernel_param* p = __setup_start; p < __setup_end; p++) {
    if ((p->early && parameq(param, p->str)) ||
        (!strcmp(param, "console") && !strcmp(p->str, "earlycon"))) {
      if (p->setup_func(val) != 0) pr_warn("Malformed early option '%s'\n", param);
    }
  }
  return 0;
}

void parse_early_options(char* cmdline) {
  (void)parse_args("early options", cmdline, nullptr, 0, 0, 0, nullptr, do_early_param);
}

void parse_early_param() {
  static bool done;
  if (done) return;
  strlcpy(early_scratch, boot_command_line, COMMAND_LINE_SIZE);
  parse_early_options(early_scratch);
  done = true;
}

void setup_command_line(const char* command_line) {
  strlcpy(saved_command_line, boot_command_line, COMMAND_LINE_SIZE);
  strlcpy(static_command_line, command_line, COMMAND_LINE_SIZE);
  initcall_command_line[0] = '\0';
}

void parse_boot_options() {
  unsigned num = static_cast<unsigned>(__stop___param - __start___param);
  char* after_dashes = parse_args("Booting kernel", static_command_line, __start___param, num,
                                  -1, -1, nullptr, unknown_bootoption);
  if (!IS_ERR_OR_NULL(after_dashes))
    (void)parse_args("Setting init args", after_dashes, nullptr, 0, -1, -1, nullptr,
                     set_init_arg);
}

bool initcall_blacklisted(const initcall_entry& call) {
  if (list_empty(&blacklisted_initcalls)) return false;
  char name[KSYM_NAME_LEN];
  strlcpy(name, call.name, sizeof(name));
  if (char* blank = strchr(name, ' ')) *blank = '\0';
  blacklist_entry* entry;
  list_for_each_entry(entry, &blacklisted_initcalls, next) {
    if (!strcmp(name, entry->buf)) {
      printk(KERN_DEBUG "initcall %s blacklisted\n", name);
      return true;
    }
  }
  return false;
}

int do_one_initcall(const initcall_entry& call) {
  s32 count = preempt_count();
  if (initcall_blacklisted(call)) return -1;

  int ret;
  if (initcall_debug) {
    printk(KERN_DEBUG "calling  %s @ %i\n", call.name, current->pid);
    ktime_t calltime = ktime_get();
    ret = (*call.fn)();
    ktime_t delta = ktime_sub(ktime_get(), calltime);
    printk(KERN_DEBUG "initcall %s returned %d after %lld usecs\n", call.name, ret,
           static_cast<long long>(ktime_to_ns(delta) >> 10));
  } else {
    ret = (*call.fn)();
  }

  char msgbuf[64];
  msgbuf[0] = '\0';
  if (preempt_count() != count) {
    strlcpy(msgbuf, "preemption imbalance ", sizeof(msgbuf));
    current_thread_info()->preempt_count = count;
  }
  if (irqs_disabled()) {
    strlcat(msgbuf, "disabled interrupts ", sizeof(msgbuf));
    local_irq_enable();
  }
  WARN(msgbuf[0], "initcall %s returned with %s\n", call.name, msgbuf);
  return ret;
}

namespace {

void run_span(const initcall_span& s) {
  for (const initcall_entry* e = s.begin; e < s.end; e++) (void)do_one_initcall(*e);
}

}  // namespace

void do_pre_smp_initcalls() { run_span(initcall_early); }

void do_initcall_level(int level) {
  strlcpy(initcall_command_line, saved_command_line, COMMAND_LINE_SIZE);
  unsigned num = static_cast<unsigned>(__stop___param - __start___param);
  (void)parse_args(initcall_level_names[level], initcall_command_line, __start___param, num,
                   static_cast<s16>(level), static_cast<s16>(level), nullptr,
                   repair_env_string);
  run_span(initcall_levels[level]);
  if (level == 5) run_span(initcall_rootfs);
}

// The block layer has no loadable schedulers yet: there is nothing to load.
void load_default_elevator_module() {}

void do_initcalls() {
  for (int level = 0; level < NR_INITCALL_LEVELS; level++) do_initcall_level(level);
}

void start_kernel() {
  char* command_line = nullptr;

  set_task_stack_end_magic(&init_task);
  local_irq_disable();
  early_boot_irqs_disabled = true;
  pr_notice("%s", krevo_banner);
  setup_arch(&command_line);
  setup_command_line(command_line);
  setup_per_cpu_areas();
  smp_prepare_boot_cpu();
  build_all_zonelists(nullptr, nullptr);
  page_alloc_init();

  pr_notice("Kernel command line: %s\n", boot_command_line);
  parse_early_param();
  parse_boot_options();

  setup_log_buf(0);
  pidhash_init();
  vfs_caches_init_early();
  trap_init();
  mem_init();
  kmem_cache_init();
  percpu_init_late();
  vmalloc_init();
  sched_init();
  if (WARN(!irqs_disabled(), "Interrupts were enabled *very* early, fixing it\n")) local_irq_disable();
  idr_init_cache();
  workqueue_init_early();
  rcu_init();
  early_irq_init();
  init_IRQ();
  tick_init();
  init_timers();
  hrtimers_init();
  softirq_init();
  timekeeping_init();
  time_init();
  sched_clock_postinit();
  WARN(!irqs_disabled(), "Interrupts were enabled early\n");
  early_boot_irqs_disabled = false;
  local_irq_enable();

  kmem_cache_init_late();

  console_init();
  if (panic_later) panic("Too many boot %s vars at `%s'", panic_later, panic_param);

  if (initrd_start && !initrd_below_start_ok &&
      PFN_DOWN(__pa(reinterpret_cast<void*>(initrd_start))) < min_low_pfn) {
    pr_crit("initrd overwritten (0x%08lx < 0x%08lx) - disabling it.\n",
            PFN_DOWN(__pa(reinterpret_cast<void*>(initrd_start))), min_low_pfn);
    initrd_start = 0;
  }
  setup_per_cpu_pageset();
  sched_clock_init();
  calibrate_delay();  // against the tick, which runs now that interrupts are on
  current_cpu_data().udelay_val = static_cast<u32>(loops_per_jiffy);
  pidmap_init();
  cred_init();
  fork_init();
  proc_caches_init();
  vm_area_cache_init();
  anon_vma_init();
  mmap_init();
  vfs_caches_init();
  pagecache_init();
  signals_init();
  (void)proc_root_init();
  rest_init();
}

namespace {

completion kthreadd_done;

void kernel_init_freeable() {
  // kthreadd must be known before this task makes threads.
  wait_for_completion(&kthreadd_done);
  gfp_allowed_mask = __GFP_BITS_MASK;
  (void)set_cpus_allowed_ptr(current, cpu_possible_mask);
  smp_prepare_cpus(NR_CPUS);
  workqueue_init();
  do_pre_smp_initcalls();
  smp_init();
  sched_init_smp();
  page_alloc_init_late();
}

// Process 1, as far as start-up goes yet: the early initcalls and the secondary
// processor; then the box halts.
int kernel_init(void*) {
  kernel_init_freeable();
  // Files released during start-up are gone before any user program runs.
  flush_delayed_fput();
  show_state_filter(0);
  pr_notice("Start-up goes no further yet: halting.\n");
  machine_halt();
}

}  // namespace

void rest_init() {
  rcu_scheduler_starting();
  init_completion(&kthreadd_done);
  (void)kernel_thread(kernel_init, nullptr, CLONE_FS);
  int pid = kernel_thread(kthreadd, nullptr, CLONE_FS | CLONE_FILES);
  rcu_read_lock();
  kthreadd_task = find_task_by_pid_ns(pid, &init_pid_ns);
  rcu_read_unlock();
  complete(&kthreadd_done);
  init_idle_bootup_task(current);
  schedule_preempt_disabled();
  cpu_startup_entry(CPUHP_ONLINE);
}

}  // namespace krevo
