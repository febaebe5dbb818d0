// o32 system-call numbers: 4000 + the index into sys_call_table.
#pragma once

namespace krevo {

constexpr unsigned __NR_O32_Linux = 4000;
constexpr unsigned __NR_O32_Linux_syscalls = 366;

// The numbers this layer names itself.
enum : unsigned {
  NR_syscall = 4000,
  NR_exit = 4001,
  NR_fork = 4002,
  NR_read = 4003,
  NR_write = 4004,
  NR_open = 4005,
  NR_close = 4006,
  NR_creat = 4008,
  NR_time = 4013,
  NR_lseek = 4019,
  NR_getpid = 4020,
  NR_stime = 4025,
  NR_nice = 4034,
  NR_dup = 4041,
  NR_pipe = 4042,
  NR_dup2 = 4063,
  NR_sigaction = 4067,
  NR_sigsuspend = 4072,
  NR_gettimeofday = 4078,
  NR_settimeofday = 4079,
  NR_getgroups = 4080,
  NR_setgroups = 4081,
  NR_mmap = 4090,
  NR_sigreturn = 4119,
  NR_clone = 4120,
  NR_adjtimex = 4124,
  NR_personality = 4136,
  NR_sysfs = 4135,
  NR__llseek = 4140,
  NR_readv = 4145,
  NR_writev = 4146,
  NR_cacheflush = 4147,
  NR_cachectl = 4148,
  NR_sysmips = 4149,
  NR_sched_setparam = 4158,
  NR_sched_getparam = 4159,
  NR_sched_setscheduler = 4160,
  NR_sched_getscheduler = 4161,
  NR_sched_yield = 4162,
  NR_sched_get_priority_max = 4163,
  NR_sched_get_priority_min = 4164,
  NR_sched_rr_get_interval = 4165,
  NR_nanosleep = 4166,
  NR_rt_sigreturn = 4193,
  NR_pread64 = 4200,
  NR_pwrite64 = 4201,
  NR_getcwd = 4203,
  NR_capget = 4204,
  NR_capset = 4205,
  NR_sendfile = 4207,
  NR_mmap2 = 4210,
  NR_sendfile64 = 4237,
  NR_sched_setaffinity = 4239,
  NR_sched_getaffinity = 4240,
  NR_exit_group = 4246,
  NR_restart_syscall = 4253,
  NR_set_thread_area = 4283,
  NR_openat = 4288,
  NR_dup3 = 4327,
  NR_preadv = 4330,
  NR_pwritev = 4331,
  NR_setns = 4344,
  NR_sched_setattr = 4349,
  NR_sched_getattr = 4350,
  NR_membarrier = 4358,
  NR_copy_file_range = 4360,
  NR_preadv2 = 4361,
  NR_pwritev2 = 4362,
};

// sysmips commands.
enum : long { MIPS_FIXADE = 7, MIPS_ATOMIC_SET = 2001, FLUSH_CACHE = 3 };

}  // namespace krevo
