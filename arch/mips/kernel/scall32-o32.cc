// o32 system-call entry: the syscall exception (ExcCode 8) and the system-call table.
#include <krevo/binfmts.h>
#include <krevo/dcache.h>
#include <krevo/errno.h>
#include <krevo/eventpoll.h>
#include <krevo/fdtable.h>
#include <krevo/mm.h>
#include <krevo/posix-timers.h>
#include <krevo/signalfd.h>
#include <krevo/splice.h>
#include <krevo/timerfd.h>
#include <krevo/fs.h>
#include <krevo/hrtimer.h>
#include <krevo/signal.h>
#include <krevo/sched.h>
#include <krevo/capability.h>
#include <krevo/cred.h>
#include <krevo/sched_param.h>
#include <krevo/smp.h>
#include <krevo/signal.h>
#include <krevo/syscalls.h>
#include <krevo/task.h>
#include <krevo/time.h>

#include "asm/stackframe.h"
#include "asm/cacheflush.h"
#include "asm/syscall.h"
#include "asm/uaccess.h"
#include "asm/ucontext.h"

namespace krevo {

namespace {

enum : unsigned { R_V0 = 2, R_A0 = 4, R_A3 = 7, R_K0 = 26, R_S0 = 16, R_SP = 29, R_FP = 30 };

// The user stack words the o32 convention passes arguments 5-8 in: sp + 16 .. sp + 28.
constexpr u32 kStackArgOffset = 16, kStackArgBlock = 32;

// A result in -1133..-1 is an error.
constexpr unsigned long kMaxErrno = 1133;

bool direct_return[NR_CPUS];

// Arguments 5-8 into frame words 4-7. The block was checked against the address limit;
// a word whose load faults is 0, and the others are still loaded.
void load_stack_args(pt_regs* regs, u32 sp) {
  const void __user* block = reinterpret_cast<const void __user*>(static_cast<uintptr_t>(sp + kStackArgOffset));
  if (access_ok(VERIFY_READ, block, 16) && !__copy_from_user(&regs->pad0[4], block, 16)) return;
  for (unsigned i = 0; i < 4; i++) {
    u32 word = 0;
    const void __user* p = reinterpret_cast<const void __user*>(static_cast<uintptr_t>(sp + kStackArgOffset + 4 * i));
    if (!access_ok(VERIFY_READ, p, 4) || __copy_from_user(&word, p, 4)) word = 0;
    regs->pad0[4 + i] = word;
  }
}

void fail(pt_regs* regs, u32 err) {
  regs->regs[R_V0] = err;
  regs->regs[R_A3] = 1;
}

// Runs the call the frame's v0 names and encodes its result.
void syscall_dispatch(pt_regs* regs) {
  u32 index = regs->regs[R_V0] - __NR_O32_Linux;
  if (index >= __NR_O32_Linux_syscalls || !sys_call_table[index]) {
    fail(regs, ENOSYS);
    return syscall_exit_partial(regs);
  }
  long r = sys_call_table[index](regs);
  bool& direct = direct_return[entry_cpu_slot()];
  if (direct) {
    direct = false;  // the call has returned to its caller already
    return;
  }
  syscall_set_return_value(regs, r);
  syscall_exit_partial(regs);
}

}  // namespace

void syscall_set_return_value(pt_regs* regs, long r) {
  if (static_cast<unsigned long>(r) >= -kMaxErrno) {
    regs->regs[0] = regs->regs[R_V0];  // the restart word: the number of the failed call
    fail(regs, static_cast<u32>(-r));
  } else {
    regs->regs[R_V0] = static_cast<u32>(r);
    regs->regs[R_A3] = 0;
  }
}

void handle_sys() {
  pt_regs frame{};
  pt_regs* regs = save_some(&frame);
  stub_irq_enable();
  regs->cp0_epc += 4;  // return behind the syscall instruction
  regs->regs[R_K0] = regs->regs[R_A3];
  thread_info* ti = current_thread_info();
  // The argument block [sp, sp + 32) must lie below the address limit: the sum alone
  // would let a stack pointer just below 4 GB wrap around to 0.
  u32 sp = regs->regs[R_SP];
  if ((sp | (sp + kStackArgBlock)) & ti->addr_limit) {
    fail(regs, EFAULT);
    return syscall_exit_partial(regs);
  }
  load_stack_args(regs, sp);
  if (__atomic_load_n(&ti->flags, __ATOMIC_RELAXED) & _TIF_WORK_SYSCALL_ENTRY) {
    // Tracing: the frame gets every register, and the hook may change the number and
    // the first four arguments (words 4-7 are not read again).
    save_rest(regs);
    u32 nr = regs->regs[R_V0];
    long run = syscall_trace_enter(regs, nr == NR_syscall ? regs->regs[R_A0] : nr);
    if (run < 0) return syscall_exit(regs);
    hw_regs* live = hw_get_regs();
    for (unsigned i = 0; i < 8; i++) live->gpr[R_S0 + i] = regs->regs[R_S0 + i];
    live->gpr[R_FP] = regs->regs[R_FP];
  }
  syscall_dispatch(regs);
}

void syscall_return_frame(pt_regs* regs) {
  direct_return[entry_cpu_slot()] = true;
  syscall_exit(regs);
}

void syscall_return_direct(pt_regs* regs) {
  save_rest(regs);
  syscall_return_frame(regs);
}

long sys_ni_syscall() { return -ENOSYS; }

long sys_syscall(pt_regs* regs) {
  u32 nr = regs->regs[R_A0];
  u32 index = nr - __NR_O32_Linux;
  if (index == 0 || index >= __NR_O32_Linux_syscalls) return -ENOSYS;
  regs->regs[R_V0] = nr;
  for (unsigned i = 0; i < 3; i++) regs->regs[R_A0 + i] = regs->regs[R_A0 + i + 1];
  regs->regs[R_A3] = regs->pad0[4];
  for (unsigned i = 4; i < 7; i++) regs->pad0[i] = regs->pad0[i + 1];  // word 7 keeps its value
  regs->regs[R_K0] = regs->regs[R_A3];
  return sys_call_table[index](regs);
}

// --- The table ---------------------------------------------------------------------------

namespace {

struct Slot {
  unsigned nr;
  sys_call_fn fn;
};

// The calls this kernel has so far (fork and clone reach the task code's handlers, which
// cannot create tasks yet; the scheduling, group-list and capability calls); every other slot is not implemented.
constexpr Slot kSlots[] = {
    {NR_syscall, sys_syscall},
    {NR_fork, __sys_fork},
    {NR_time, syscall_entry<sys_time>},
    {NR_stime, syscall_entry<sys_stime>},
    {NR_gettimeofday, syscall_entry<sys_gettimeofday>},
    {NR_settimeofday, syscall_entry<sys_settimeofday>},
    {NR_getgroups, syscall_entry<sys_getgroups>},
    {NR_setgroups, syscall_entry<sys_setgroups>},
    {NR_adjtimex, syscall_entry<sys_adjtimex>},
    {NR_nanosleep, syscall_entry<sys_nanosleep>},
    {NR_restart_syscall, syscall_entry<sys_restart_syscall>},
    {NR_timer_create, syscall_entry<sys_timer_create>},
    {NR_timer_settime, syscall_entry<sys_timer_settime>},
    {NR_timer_gettime, syscall_entry<sys_timer_gettime>},
    {NR_timer_getoverrun, syscall_entry<sys_timer_getoverrun>},
    {NR_timer_delete, syscall_entry<sys_timer_delete>},
    {NR_clock_settime, syscall_entry<sys_clock_settime>},
    {NR_clock_gettime, syscall_entry<sys_clock_gettime>},
    {NR_clock_getres, syscall_entry<sys_clock_getres>},
    {NR_clock_nanosleep, syscall_entry<sys_clock_nanosleep>},
    {NR_clock_adjtime, syscall_entry<sys_clock_adjtime>},
    {NR_clone, __sys_clone},
    {NR_execve, __sys_execve},
    {NR_uselib, syscall_entry<sys_uselib>},
    {NR_execveat, __sys_execveat},
    {NR_getpid, syscall_entry<sys_getpid>},
    {NR_gettid, syscall_entry<sys_gettid>},
    {NR_getppid, syscall_entry<sys_getppid>},
    {NR_getuid, syscall_entry<sys_getuid>},
    {NR_geteuid, syscall_entry<sys_geteuid>},
    {NR_getgid, syscall_entry<sys_getgid>},
    {NR_getegid, syscall_entry<sys_getegid>},
    {NR_getresuid, syscall_entry<sys_getresuid>},
    {NR_getresgid, syscall_entry<sys_getresgid>},
    {NR_newuname, syscall_entry<sys_newuname>},
    {NR_umask, syscall_entry<sys_umask>},
    {NR_prlimit64, syscall_entry<sys_prlimit64>},
    {NR_pipe, sysm_pipe},
    {NR_brk, syscall_entry<sys_brk>},
    {NR_mmap, syscall_entry<sys_mips_mmap>},
    {NR_munmap, syscall_entry<sys_munmap>},
    {NR_mprotect, syscall_entry<sys_mprotect>},
    {NR_cacheflush, syscall_entry<sys_cacheflush>},
    {NR_cachectl, syscall_entry<sys_cachectl>},
    {NR_sigreturn, sys_sigreturn},
    {NR_rt_sigreturn, sys_rt_sigreturn},
    {NR_capget, syscall_entry<sys_capget>},
    {NR_capset, syscall_entry<sys_capset>},
    {NR_sysmips, sys_sysmips},
    {NR_mmap2, syscall_entry<sys_mips_mmap2>},
    {NR_set_thread_area, syscall_entry<sys_set_thread_area>},
    {NR_nice, syscall_entry<sys_nice>},
    {NR_sched_setparam, syscall_entry<sys_sched_setparam>},
    {NR_sched_getparam, syscall_entry<sys_sched_getparam>},
    {NR_sched_setscheduler, syscall_entry<sys_sched_setscheduler>},
    {NR_sched_getscheduler, syscall_entry<sys_sched_getscheduler>},
    {NR_sched_yield, syscall_entry<sys_sched_yield>},
    {NR_sched_get_priority_max, syscall_entry<sys_sched_get_priority_max>},
    {NR_sched_get_priority_min, syscall_entry<sys_sched_get_priority_min>},
    {NR_sched_rr_get_interval, syscall_entry<sys_sched_rr_get_interval>},
    {NR_sched_setaffinity, syscall_entry<sys_sched_setaffinity>},
    {NR_sched_getaffinity, syscall_entry<sys_sched_getaffinity>},
    {NR_sched_setattr, syscall_entry<sys_sched_setattr>},
    {NR_sched_getattr, syscall_entry<sys_sched_getattr>},
    {NR_membarrier, syscall_entry<sys_membarrier>},
    {NR_personality, syscall_entry<sys_personality>},
    {NR_setns, syscall_entry<sys_setns>},
    {NR_mount, syscall_entry<sys_mount>},
    {NR_umount, syscall_entry<sys_oldumount>},
    {NR_umount2, syscall_entry<sys_umount>},
    {NR_pivot_root, syscall_entry<sys_pivot_root>},
    {NR_read, syscall_entry<sys_read>},
    {NR_write, syscall_entry<sys_write>},
    {NR_open, syscall_entry<sys_open>},
    {NR_openat, syscall_entry<sys_openat>},
    {NR_creat, syscall_entry<sys_creat>},
    {NR_close, syscall_entry<sys_close>},
    {NR_vhangup, syscall_entry<sys_vhangup>},
    {NR_sysfs, syscall_entry<sys_sysfs>},
    {NR_lseek, syscall_entry<sys_lseek>},
    {NR_dup, syscall_entry<sys_dup>},
    {NR_dup2, syscall_entry<sys_dup2>},
    {NR__llseek, syscall_entry<sys_llseek>},
    {NR_readv, syscall_entry<sys_readv>},
    {NR_writev, syscall_entry<sys_writev>},
    {NR_pread64, syscall_entry<sys_pread64>},
    {NR_pwrite64, syscall_entry<sys_pwrite64>},
    {NR_getcwd, syscall_entry<sys_getcwd>},
    {NR_sendfile, syscall_entry<sys_sendfile>},
    {NR_sendfile64, syscall_entry<sys_sendfile64>},
    {NR_dup3, syscall_entry<sys_dup3>},
    {NR_pipe2, syscall_entry<sys_pipe2>},
    {NR_splice, syscall_entry<sys_splice>},
    {NR_tee, syscall_entry<sys_tee>},
    {NR_vmsplice, syscall_entry<sys_vmsplice>},
    {NR_signalfd, syscall_entry<sys_signalfd>},
    {NR_eventfd, syscall_entry<sys_eventfd>},
    {NR_timerfd_create, syscall_entry<sys_timerfd_create>},
    {NR_timerfd_gettime, syscall_entry<sys_timerfd_gettime>},
    {NR_timerfd_settime, syscall_entry<sys_timerfd_settime>},
    {NR_signalfd4, syscall_entry<sys_signalfd4>},
    {NR_eventfd2, syscall_entry<sys_eventfd2>},
    {NR__newselect, syscall_entry<sys_select>},
    {NR_poll, syscall_entry<sys_poll>},
    {NR_pselect6, syscall_entry<sys_pselect6>},
    {NR_ppoll, syscall_entry<sys_ppoll>},
    {NR_epoll_create, syscall_entry<sys_epoll_create>},
    {NR_epoll_ctl, syscall_entry<sys_epoll_ctl>},
    {NR_epoll_wait, syscall_entry<sys_epoll_wait>},
    {NR_epoll_pwait, syscall_entry<sys_epoll_pwait>},
    {NR_epoll_create1, syscall_entry<sys_epoll_create1>},
    {NR_preadv, syscall_entry<sys_preadv>},
    {NR_pwritev, syscall_entry<sys_pwritev>},
    {NR_copy_file_range, syscall_entry<sys_copy_file_range>},
    {NR_preadv2, syscall_entry<sys_preadv2>},
    {NR_pwritev2, syscall_entry<sys_pwritev2>},
    {NR_link, syscall_entry<sys_link>},
    {NR_unlink, syscall_entry<sys_unlink>},
    {NR_chdir, syscall_entry<sys_chdir>},
    {NR_mknod, syscall_entry<sys_mknod>},
    {NR_chmod, syscall_entry<sys_chmod>},
    {NR_lchown, syscall_entry<sys_lchown>},
    {NR_utime, syscall_entry<sys_utime>},
    {NR_access, syscall_entry<sys_access>},
    {NR_rename, syscall_entry<sys_rename>},
    {NR_mkdir, syscall_entry<sys_mkdir>},
    {NR_rmdir, syscall_entry<sys_rmdir>},
    {NR_chroot, syscall_entry<sys_chroot>},
    {NR_symlink, syscall_entry<sys_symlink>},
    {NR_readlink, syscall_entry<sys_readlink>},
    {NR_readdir, syscall_entry<sys_old_readdir>},
    {NR_truncate, syscall_entry<sys_truncate>},
    {NR_ftruncate, syscall_entry<sys_ftruncate>},
    {NR_fchmod, syscall_entry<sys_fchmod>},
    {NR_fchown, syscall_entry<sys_fchown>},
    {NR_stat, syscall_entry<sys_stat>},
    {NR_lstat, syscall_entry<sys_lstat>},
    {NR_fstat, syscall_entry<sys_fstat>},
    {NR_fchdir, syscall_entry<sys_fchdir>},
    {NR_getdents, syscall_entry<sys_getdents>},
    {NR_chown, syscall_entry<sys_chown>},
    {NR_truncate64, syscall_entry<sys_truncate64>},
    {NR_ftruncate64, syscall_entry<sys_ftruncate64>},
    {NR_stat64, syscall_entry<sys_stat64>},
    {NR_lstat64, syscall_entry<sys_lstat64>},
    {NR_fstat64, syscall_entry<sys_fstat64>},
    {NR_getdents64, syscall_entry<sys_getdents64>},
    {NR_utimes, syscall_entry<sys_utimes>},
    {NR_mkdirat, syscall_entry<sys_mkdirat>},
    {NR_mknodat, syscall_entry<sys_mknodat>},
    {NR_fchownat, syscall_entry<sys_fchownat>},
    {NR_futimesat, syscall_entry<sys_futimesat>},
    {NR_fstatat64, syscall_entry<sys_fstatat64>},
    {NR_unlinkat, syscall_entry<sys_unlinkat>},
    {NR_renameat, syscall_entry<sys_renameat>},
    {NR_linkat, syscall_entry<sys_linkat>},
    {NR_symlinkat, syscall_entry<sys_symlinkat>},
    {NR_readlinkat, syscall_entry<sys_readlinkat>},
    {NR_fchmodat, syscall_entry<sys_fchmodat>},
    {NR_faccessat, syscall_entry<sys_faccessat>},
    {NR_utimensat, syscall_entry<sys_utimensat>},
    {NR_fallocate, syscall_entry<sys_fallocate>},
    {NR_renameat2, syscall_entry<sys_renameat2>},
    {NR_exit, syscall_entry<sys_exit>},
    {NR_exit_group, syscall_entry<sys_exit_group>},
    {NR_waitpid, syscall_entry<sys_waitpid>},
    {NR_wait4, syscall_entry<sys_wait4>},
    {NR_waitid, syscall_entry<sys_waitid>},
    {NR_set_tid_address, syscall_entry<sys_set_tid_address>},
    {NR_kill, syscall_entry<sys_kill>},
    {NR_tkill, syscall_entry<sys_tkill>},
    {NR_tgkill, syscall_entry<sys_tgkill>},
    {NR_rt_sigqueueinfo, syscall_entry<sys_rt_sigqueueinfo>},
    {NR_rt_tgsigqueueinfo, syscall_entry<sys_rt_tgsigqueueinfo>},
    {NR_rt_sigaction, syscall_entry<sys_rt_sigaction>},
    {NR_rt_sigprocmask, syscall_entry<sys_rt_sigprocmask>},
    {NR_sigprocmask, syscall_entry<sys_sigprocmask>},
    {NR_rt_sigpending, syscall_entry<sys_rt_sigpending>},
    {NR_sigpending, syscall_entry<sys_sigpending>},
    {NR_rt_sigtimedwait, syscall_entry<sys_rt_sigtimedwait>},
    {NR_rt_sigsuspend, syscall_entry<sys_rt_sigsuspend>},
    {NR_sigaltstack, syscall_entry<sys_sigaltstack>},
    {NR_pause, syscall_entry<sys_pause>},
    {NR_sgetmask, syscall_entry<sys_sgetmask>},
    {NR_ssetmask, syscall_entry<sys_ssetmask>},
    // Sessions and process groups; descriptor and file controls.
    {NR_setpgid, syscall_entry<sys_setpgid>},
    {NR_getpgid, syscall_entry<sys_getpgid>},
    {NR_getpgrp, syscall_entry<sys_getpgrp>},
    {NR_getsid, syscall_entry<sys_getsid>},
    {NR_setsid, syscall_entry<sys_setsid>},
    {NR_ioctl, syscall_entry<sys_ioctl>},
    {NR_fcntl, syscall_entry<sys_fcntl>},
    {NR_fcntl64, syscall_entry<sys_fcntl64>},
};

struct Table {
  sys_call_fn slot[__NR_O32_Linux_syscalls];
};

constexpr Table make_table() {
  Table t{};
  for (sys_call_fn& s : t.slot) s = syscall_entry<sys_ni_syscall>;
  for (const Slot& s : kSlots) t.slot[s.nr - __NR_O32_Linux] = s.fn;
  return t;
}
constexpr Table kTable = make_table();

}  // namespace

const sys_call_fn (&sys_call_table)[__NR_O32_Linux_syscalls] = kTable.slot;

}  // namespace krevo
