// Sending, queueing and delivering signals (interim: a task's signals are recorded in its
// signal record; one at a time is delivered to a handler, with its action, the blocked
// mask and the alternate stack; a signal whose action is the default stays recorded).
#pragma once
#include <krevo/compiler.h>
#include <krevo/signal_types.h>
#include <krevo/task_work.h>

namespace krevo {

struct task_struct;

// Sends sig to the task so that it cannot be lost (unblocked, not ignored); 0.
int force_sig(int sig, task_struct* p);
// As force_sig, with the given information; 0.
int force_sig_info(int sig, siginfo* info, task_struct* p);
// Queues sig for the task; 0.
int send_sig(int sig, task_struct* p, int priv);
// True when sig is in the task's pending set.
bool sigismember_pending(const task_struct* p, int sig);

// The next signal the current task runs a handler for: non-zero with the record filled
// (its action, information and number), the signal taken from the pending set. Ignored
// signals are dropped on the way; a signal with the default action stays recorded.
[[nodiscard]] int get_signal(ksignal* ksig);
// After a handler's frame was built (failed 0) or could not be (failed 1): blocks the
// action's mask and the signal (unless SA_NODEFER) and drops the saved mask, or forces
// SIGSEGV.
void signal_setup_done(int failed, ksignal* ksig, int stepping);
// Replaces the current task's blocked mask (SIGKILL and SIGSTOP are never blocked).
void set_current_blocked(sigset_t* newset);
void __set_current_blocked(const sigset_t* newset);
// Sets (act) and reads (oact) the current thread group's action for sig; 0 or -EINVAL.
[[nodiscard]] int do_sigaction(int sig, const k_sigaction* act, k_sigaction* oact);
// Writes the signal information in the user layout (128 bytes); 0 or -EFAULT.
[[nodiscard]] int copy_siginfo_to_user(void __user* to, const siginfo* from);

// The alternate stack of the current task: whether sp lies on it, the flags a stack
// description gets for sp, the description written to user memory (base, size, flags)
// and set from it; 0 or a negative error.
bool on_sig_stack(unsigned long sp);
u32 sas_ss_flags(unsigned long sp);
[[nodiscard]] int __save_altstack(void __user* uss, unsigned long sp);
[[nodiscard]] int restore_altstack(const void __user* uss);

// The restart-block function that makes a restart fail with EINTR.
long do_no_restart_syscall(restart_block* block);
// Resumes the current task's interrupted call through its restart block.
long sys_restart_syscall();


// Ends the current task with the exit code; never returns.
[[noreturn]] void do_exit(long code);

}  // namespace krevo
