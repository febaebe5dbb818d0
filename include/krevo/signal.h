// Sending, queueing and delivering signals, job control and the signal system calls.
//
// Every task has a private pending set and every thread group a shared one; both, the
// actions and each thread's blocked set and job-control bits are guarded by the group's
// `sighand->siglock` (interrupts off; `tasklist_lock` before it).
#pragma once
#include <krevo/compiler.h>
#include <krevo/signal_types.h>
#include <krevo/task_work.h>

namespace krevo {

struct task_struct;
struct pid;
struct cred;
struct timespec;

// Job-control bits (`task_struct::jobctl`).
constexpr unsigned long JOBCTL_STOP_SIGMASK = 0xFFFF, JOBCTL_STOP_DEQUEUED = 1ul << 16,
                        JOBCTL_STOP_PENDING = 1ul << 17, JOBCTL_STOP_CONSUME = 1ul << 18,
                        JOBCTL_TRAP_STOP = 1ul << 19, JOBCTL_TRAP_NOTIFY = 1ul << 20,
                        JOBCTL_TRAPPING = 1ul << 21, JOBCTL_LISTENING = 1ul << 22;
constexpr unsigned long JOBCTL_TRAP_MASK = JOBCTL_TRAP_STOP | JOBCTL_TRAP_NOTIFY;
constexpr unsigned long JOBCTL_PENDING_MASK = JOBCTL_STOP_PENDING | JOBCTL_TRAP_MASK;

// Logs fatal signals ("print-fatal-signals=").
extern int print_fatal_signals;

// Start-up: the "sigqueue" cache.
void signals_init();
int setup_print_fatal_signals(char* str);

// Sending. Results are 0 or a negative error; info may be a special value.
int __send_signal(int sig, siginfo* info, task_struct* t, bool group);
int send_sig_info(int sig, siginfo* info, task_struct* p);
int send_sig(int sig, task_struct* p, int priv);
int do_send_sig_info(int sig, siginfo* info, task_struct* p, bool group);
int force_sig_info(int sig, siginfo* info, task_struct* p);
int force_sig(int sig, task_struct* p);
int force_sigsegv(int sig, task_struct* p);
int group_send_sig_info(int sig, siginfo* info, task_struct* p);
int __group_send_sig_info(int sig, siginfo* info, task_struct* p);
int kill_pid_info(int sig, siginfo* info, pid* pid);
int kill_pid(pid* pid, int sig, int priv);
int kill_proc_info(int sig, siginfo* info, int pid);
int __kill_pgrp_info(int sig, siginfo* info, pid* pgrp);
int kill_pgrp(pid* pgrp, int sig, int priv);
int kill_pid_info_as_cred(int sig, siginfo* info, pid* pid, const cred* c);
int check_kill_permission(int sig, siginfo* info, task_struct* t);
// Marks SIGKILL in every other thread of p's group and wakes them; their number.
int zap_other_threads(task_struct* p);

// The task's signal lock, reached without tasklist_lock: the action table locked, or
// null (interrupts restored) when the task has been released.
sighand_struct* __lock_task_sighand(task_struct* t, unsigned long* flags);
inline sighand_struct* lock_task_sighand(task_struct* t, unsigned long* flags) {
  return __lock_task_sighand(t, flags);
}
void unlock_task_sighand(task_struct* t, unsigned long* flags);

// The pending flag: set (and the task woken in the extra states) / recomputed.
void signal_wake_up_state(task_struct* t, unsigned state);
inline void signal_wake_up(task_struct* t, bool resume) { signal_wake_up_state(t, resume ? 0x80 : 0); }
bool recalc_sigpending_tsk(task_struct* t);
void recalc_sigpending();
void recalc_sigpending_and_wake(task_struct* t);
// True when sig is in the task's private pending set.
bool sigismember_pending(const task_struct* p, int sig);

void flush_sigqueue(sigpending* queue);
void flush_signals(task_struct* t);
// Drops the current process's queued POSIX-timer signals (a new program runs).
void flush_itimer_signals();
void ignore_signals(task_struct* t);
void flush_signal_handlers(task_struct* t, int force_default);
// Lets the current task (a kernel thread) take sig with handler (SIG_DFL, SIG_IGN).
void kernel_sigaction(int sig, u32 handler);
inline void allow_signal(int sig) { kernel_sigaction(sig, SIG_DFL + 2); }
inline void disallow_signal(int sig) { kernel_sigaction(sig, SIG_IGN); }
int unhandled_signal(task_struct* tsk, int sig);

// Timer-owned entries.
sigqueue* sigqueue_alloc();
void sigqueue_free(sigqueue* q);
int send_sigqueue(sigqueue* q, task_struct* t, bool group);

// Delivery. get_signal: the next signal the current task runs a handler for (non-zero,
// the record filled), 0 when none; never returns for a fatal one.
[[nodiscard]] int get_signal(ksignal* ksig);
int dequeue_signal(task_struct* tsk, sigset_t* mask, siginfo* info);
void signal_setup_done(int failed, ksignal* ksig, int stepping);
void set_current_blocked(sigset_t* newset);
void __set_current_blocked(const sigset_t* newset);
int sigprocmask(int how, sigset_t* set, sigset_t* oldset);
[[nodiscard]] int do_sigaction(int sig, const k_sigaction* act, k_sigaction* oact);
// Waits for a signal of the set (timeout null: no limit): the signal or a negative error.
int do_sigtimedwait(const sigset_t* which, siginfo* info, const timespec* ts);
// Writes the signal information in the user layout (128 bytes); 0 or -EFAULT.
[[nodiscard]] int copy_siginfo_to_user(void __user* to, const siginfo* from);

// Parent notices: a death (true: release the task at once) and a stop or continue.
bool do_notify_parent(task_struct* tsk, int sig);
void do_notify_parent_cldstop(task_struct* tsk, bool for_ptracer, int why);
// The first step of exit: PF_EXITING, pending group signals handed on.
void exit_signals(task_struct* tsk);

// The alternate stack of the current task.
bool on_sig_stack(unsigned long sp);
u32 sas_ss_flags(unsigned long sp);
int do_sigaltstack(const void __user* uss, void __user* uoss, unsigned long sp);
[[nodiscard]] int __save_altstack(void __user* uss, unsigned long sp);
[[nodiscard]] int restore_altstack(const void __user* uss);

// The restart-block function that makes a restart fail with EINTR.
long do_no_restart_syscall(restart_block* block);
// Resumes the current task's interrupted call through its restart block.
long sys_restart_syscall();

// Ending tasks (kernel/exit.cc).
[[noreturn]] void do_exit(long code);
[[noreturn]] void do_group_exit(int exit_code);
// Whether the caller's process group is orphaned.
bool is_current_pgrp_orphaned();

// The signal system calls.
long sys_kill(int pid, int sig);
long sys_tkill(int pid, int sig);
long sys_tgkill(int tgid, int pid, int sig);
long sys_rt_sigqueueinfo(int pid, int sig, siginfo __user* uinfo);
long sys_rt_tgsigqueueinfo(int tgid, int pid, int sig, siginfo __user* uinfo);
long sys_rt_sigaction(int sig, const k_sigaction __user* act, k_sigaction __user* oact, size_t sigsetsize);
long sys_rt_sigprocmask(int how, sigset_t __user* nset, sigset_t __user* oset, size_t sigsetsize);
long sys_sigprocmask(int how, unsigned long __user* nset, unsigned long __user* oset);
long sys_rt_sigpending(sigset_t __user* uset, size_t sigsetsize);
long sys_sigpending(unsigned long __user* uset);
long sys_rt_sigtimedwait(const sigset_t __user* uthese, siginfo __user* uinfo, const timespec __user* uts,
                         size_t sigsetsize);
long sys_restart_syscall();
long sys_pause();
long sys_rt_sigsuspend(sigset_t __user* unewset, size_t sigsetsize);
long sys_sigaltstack(const void __user* uss, void __user* uoss);
long sys_sgetmask();
long sys_ssetmask(int newmask);

}  // namespace krevo
