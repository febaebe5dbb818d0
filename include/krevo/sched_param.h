// Scheduling policies and the records of the scheduling-parameter calls.
#pragma once
#include <krevo/compiler.h>
#include <krevo/types.h>

namespace krevo {

struct task_struct;
struct cpumask;

// Policies (the task's `policy` word); 4 is not one.
constexpr unsigned SCHED_NORMAL = 0, SCHED_FIFO = 1, SCHED_RR = 2, SCHED_BATCH = 3, SCHED_IDLE = 5,
                   SCHED_DEADLINE = 6;
// The legacy calls' policy bit asking for reset-on-fork.
constexpr int SCHED_RESET_ON_FORK = 0x40000000;
// sched_attr flags: the only valid one.
constexpr u64 SCHED_FLAG_RESET_ON_FORK = 0x01;
// The policy of a request that keeps the task's policy (sched_setparam).
constexpr int SETPARAM_POLICY = -1;

// The legacy calls' record.
struct sched_param {
  int priority;
};
static_assert(sizeof(sched_param) == 4);

// The record of sched_setattr and sched_getattr, version 0.
constexpr u32 SCHED_ATTR_SIZE_VER0 = 48;
struct sched_attr {
  u32 size;      // as the caller knows the record; 0 means 48
  u32 policy;
  u64 flags;
  s32 nice;      // normal and batch
  u32 priority;  // FIFO and round-robin
  u64 runtime, deadline, period;  // deadline: budget, relative deadline, period (ns)
};
static_assert(sizeof(sched_attr) == 48);
static_assert(__builtin_offsetof(sched_attr, flags) == 8 && __builtin_offsetof(sched_attr, nice) == 16 &&
              __builtin_offsetof(sched_attr, priority) == 20 && __builtin_offsetof(sched_attr, runtime) == 24 &&
              __builtin_offsetof(sched_attr, deadline) == 32 && __builtin_offsetof(sched_attr, period) == 40);

// Changes a task's policy and parameters, with the permission checks (0 or an error).
[[nodiscard]] int sched_setscheduler(task_struct* p, int policy, const sched_param* param);
// The same without the checks (kernel threads, the stop task).
[[nodiscard]] int sched_setscheduler_nocheck(task_struct* p, int policy, const sched_param* param);
[[nodiscard]] int sched_setattr(task_struct* p, const sched_attr* attr);
// Whether the task's nice limit or the caller's capability allows nice (1) or not (0).
int can_nice(const task_struct* p, int nice);
// The priority /proc shows: prio - 100.
int task_prio(const task_struct* p);
// Applies a priority-inheritance boost (or its end).
void rt_mutex_setprio(task_struct* p, int prio);
// The affinity work of the system calls, for kernel code too.
[[nodiscard]] long sched_setaffinity(int pid, const cpumask* new_mask);
[[nodiscard]] long sched_getaffinity(int pid, cpumask* mask);
// The cpuset controller's checks.
int cpuset_cpumask_can_shrink(const cpumask* cur, const cpumask* trial);
int task_can_attach(task_struct* p, const cpumask* cs_cpus_allowed);
// The 20-bit fixed-point ratio runtime / period (1 << 20 for an unlimited run time).
u64 to_ratio(u64 period, u64 runtime);

// The real-time sysctl values.
extern int sysctl_sched_rt_period, sysctl_sched_rt_runtime, sched_rr_timeslice;
constexpr int RR_TIMESLICE = 100;  // jiffies

struct ctl_table;
// The handlers of "sched_rt_period_us" and "sched_rt_runtime_us", and of
// "sched_rr_timeslice_ms".
int sched_rt_handler(ctl_table* table, int write, void __user* buffer, size_t* lenp, loff_t* ppos);
int sched_rr_handler(ctl_table* table, int write, void __user* buffer, size_t* lenp, loff_t* ppos);

// The system calls.
long sys_nice(int increment);
long sys_sched_setscheduler(int pid, int policy, sched_param __user* param);
long sys_sched_setparam(int pid, sched_param __user* param);
long sys_sched_getscheduler(int pid);
long sys_sched_getparam(int pid, sched_param __user* param);
long sys_sched_setattr(int pid, sched_attr __user* uattr, unsigned flags);
long sys_sched_getattr(int pid, sched_attr __user* uattr, unsigned size, unsigned flags);
long sys_sched_setaffinity(int pid, unsigned len, unsigned long __user* user_mask_ptr);
long sys_sched_getaffinity(int pid, unsigned len, unsigned long __user* user_mask_ptr);
long sys_sched_yield();
long sys_sched_get_priority_max(int policy);
long sys_sched_get_priority_min(int policy);
struct timespec32 {
  s32 tv_sec, tv_nsec;
};
long sys_sched_rr_get_interval(int pid, timespec32 __user* interval);
long sys_membarrier(int cmd, int flags);

}  // namespace krevo
