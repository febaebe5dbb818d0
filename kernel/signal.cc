// Sending and delivering signals (interim: each signal sent is recorded in the task's
// signal record; the record's pending set is the queue, one siginfo (the last) is kept,
// and a signal is delivered only to a handler: one with the default action stays
// recorded, an ignored one is dropped. The task life cycle brings the full queue, stops
// and the default actions.)
#include <krevo/errno.h>
#include <krevo/lock_guard.h>
#include <krevo/sched.h>
#include <krevo/signal.h>
#include <krevo/spinlock.h>
#include <krevo/string.h>
#include "asm/irqflags.h"
#include "asm/stackframe.h"
#include "asm/uaccess.h"

namespace krevo {

namespace {

DEFINE_SPINLOCK(siglock);

bool valid_signal(int sig) { return sig > 0 && sig <= _NSIG; }

bool pending(const task_struct* p, int sig) {
  unsigned bit = static_cast<unsigned>(sig - 1);
  return p->signals.pending[bit / 64] & (1ull << (bit % 64));
}

void clear_pending(task_struct* p, int sig) {
  unsigned bit = static_cast<unsigned>(sig - 1);
  p->signals.pending[bit / 64] &= ~(1ull << (bit % 64));
}

k_sigaction* action(task_struct* p, int sig) { return p->sighand ? &p->sighand->action[sig - 1] : nullptr; }

// Whether sig would reach a handler of the task now: pending, not blocked, with a handler.
bool deliverable(task_struct* p, int sig) {
  const k_sigaction* ka = action(p, sig);
  return pending(p, sig) && !sigismember(&p->blocked, sig) && ka && ka->sa_handler != SIG_DFL &&
         ka->sa_handler != SIG_IGN;
}

// The task's signal-pending flag: set while a signal is there for a handler. Called with
// siglock held.
void recalc_sigpending_tsk(task_struct* p) {
  // The running task's flags are those of the thread information it runs on.
  thread_info* ti = p == current ? current_thread_info() : p->stack ? task_thread_info(p) : nullptr;
  if (!ti) return;
  for (int sig = 1; sig <= _NSIG; sig++)
    if (deliverable(p, sig)) return set_ti_thread_flag(ti, TIF_SIGPENDING);
  clear_ti_thread_flag(ti, TIF_SIGPENDING);
}

void record(int sig, const siginfo& info, task_struct* p, bool force) {
  if (!valid_signal(sig)) return;
  SpinLockIrqSave g(siglock);
  if (force) {
    // A forced signal cannot be lost: unblocked, and an ignored one gets its default.
    sigdelset(&p->blocked, sig);
    k_sigaction* ka = action(p, sig);
    if (ka && ka->sa_handler == SIG_IGN) ka->sa_handler = SIG_DFL;
  }
  unsigned bit = static_cast<unsigned>(sig - 1);
  p->signals.pending[bit / 64] |= 1ull << (bit % 64);
  p->signals.count++;
  p->signals.last = info;
  recalc_sigpending_tsk(p);
}

void remove_unblockable(sigset_t* set) {
  sigdelset(set, SIGKILL);
  sigdelset(set, SIGSTOP);
}

}  // namespace

int force_sig_info(int sig, siginfo* info, task_struct* p) {
  record(sig, *info, p, true);
  return 0;
}

int force_sig(int sig, task_struct* p) {
  siginfo info{sig, SI_KERNEL, 0, nullptr};
  record(sig, info, p, true);
  return 0;
}

int send_sig(int sig, task_struct* p, int priv) {
  siginfo info{sig, priv ? SI_KERNEL : SI_USER, 0, nullptr};
  record(sig, info, p, false);
  return 0;
}

bool sigismember_pending(const task_struct* p, int sig) { return valid_signal(sig) && pending(p, sig); }

int get_signal(ksignal* ksig) {
  task_struct* p = current;
  SpinLockIrqSave g(siglock);
  for (int sig = 1; sig <= _NSIG; sig++) {
    if (!pending(p, sig) || sigismember(&p->blocked, sig)) continue;
    k_sigaction* ka = action(p, sig);
    if (!ka || ka->sa_handler == SIG_DFL) continue;
    clear_pending(p, sig);
    if (ka->sa_handler == SIG_IGN) continue;
    ksig->ka = *ka;
    if (ka->sa_flags & SA_RESETHAND) ka->sa_handler = SIG_DFL;
    ksig->info = p->signals.last.si_signo == sig ? p->signals.last : siginfo{sig, SI_USER, 0, nullptr};
    ksig->sig = sig;
    recalc_sigpending_tsk(p);
    return sig;
  }
  recalc_sigpending_tsk(p);
  return 0;
}

void __set_current_blocked(const sigset_t* newset) {
  task_struct* p = current;
  SpinLockIrqSave g(siglock);
  p->blocked = *newset;
  remove_unblockable(&p->blocked);
  recalc_sigpending_tsk(p);
}

void set_current_blocked(sigset_t* newset) {
  remove_unblockable(newset);
  __set_current_blocked(newset);
}

void signal_setup_done(int failed, ksignal* ksig, int) {
  if (failed) {
    // The handler of SIGSEGV itself could not be entered: its default takes over.
    if (ksig->sig == SIGSEGV) {
      k_sigaction* ka = action(current, SIGSEGV);
      if (ka) ka->sa_handler = SIG_DFL;
    }
    force_sig(SIGSEGV, current);
    return;
  }
  sigset_t blocked = current->blocked;
  for (unsigned i = 0; i < SIGSET_WORDS; i++) blocked.sig[i] |= ksig->ka.sa_mask.sig[i];
  if (!(ksig->ka.sa_flags & SA_NODEFER)) sigaddset(&blocked, ksig->sig);
  set_current_blocked(&blocked);
  clear_ti_thread_flag(current_thread_info(), TIF_RESTORE_SIGMASK);
}

int do_sigaction(int sig, const k_sigaction* act, k_sigaction* oact) {
  task_struct* p = current;
  if (!valid_signal(sig) || !p->sighand || (act && (sig == SIGKILL || sig == SIGSTOP))) return -EINVAL;
  SpinLockIrqSave g(siglock);
  k_sigaction* ka = action(p, sig);
  if (oact) *oact = *ka;
  if (act) {
    *ka = *act;
    remove_unblockable(&ka->sa_mask);
    recalc_sigpending_tsk(p);
  }
  return 0;
}

int copy_siginfo_to_user(void __user* to, const siginfo* from) {
  // The user layout: number, code and error number, then the fault address (where the
  // signal carries one) at the start of the 116-byte union.
  u32 image[32] = {};
  image[0] = static_cast<u32>(from->si_signo);
  image[1] = static_cast<u32>(from->si_code);
  image[2] = static_cast<u32>(from->si_errno);
  image[3] = static_cast<u32>(reinterpret_cast<uintptr_t>(from->si_addr));
  if (!access_ok(VERIFY_WRITE, to, sizeof(image))) return -EFAULT;
  return __copy_to_user(to, image, sizeof(image)) ? -EFAULT : 0;
}

bool on_sig_stack(unsigned long sp) {
  const task_struct* p = current;
  // A stack that disarms itself is left when a frame is built on it: never "on" it.
  if (p->sas_ss_flags & SS_AUTODISARM) return false;
  return sp > p->sas_ss_sp && sp - p->sas_ss_sp <= p->sas_ss_size;
}

u32 sas_ss_flags(unsigned long sp) {
  if (!current->sas_ss_size) return SS_DISABLE;
  return on_sig_stack(sp) ? SS_ONSTACK : 0;
}

int __save_altstack(void __user* uss, unsigned long sp) {
  task_struct* p = current;
  u32 desc[3] = {p->sas_ss_sp, p->sas_ss_size, p->sas_ss_flags | sas_ss_flags(sp)};
  if (__copy_to_user(uss, desc, sizeof(desc))) return -EFAULT;
  if (p->sas_ss_flags & SS_AUTODISARM) {
    p->sas_ss_sp = 0;
    p->sas_ss_size = 0;
    p->sas_ss_flags = 0;
  }
  return 0;
}

int restore_altstack(const void __user* uss) {
  u32 desc[3];
  if (!access_ok(VERIFY_READ, uss, sizeof(desc)) || __copy_from_user(desc, uss, sizeof(desc))) return -EFAULT;
  task_struct* p = current;
  // While the task runs on its alternate stack (a nested handler's return), the stack
  // stays as it is.
  if (on_sig_stack(current_user_frame()->regs[29])) return 0;
  u32 mode = desc[2] & ~SS_AUTODISARM;
  if (mode != 0 && mode != SS_ONSTACK && mode != SS_DISABLE) return -EINVAL;
  if (mode == SS_DISABLE) {
    p->sas_ss_sp = 0;
    p->sas_ss_size = 0;
    p->sas_ss_flags = 0;
    return 0;
  }
  if (desc[1] < MINSIGSTKSZ) return -ENOMEM;
  p->sas_ss_sp = desc[0];
  p->sas_ss_size = desc[1];
  p->sas_ss_flags = desc[2] & SS_AUTODISARM;
  return 0;
}

long do_no_restart_syscall(restart_block*) { return -EINTR; }

}  // namespace krevo
