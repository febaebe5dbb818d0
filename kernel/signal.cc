// Sending signals (interim: each signal sent is recorded in the task's signal record;
// delivery comes with the signal code).
#include <krevo/sched.h>
#include <krevo/signal.h>
#include <krevo/spinlock.h>
#include <krevo/lock_guard.h>
#include "asm/irqflags.h"

namespace krevo {

namespace {

DEFINE_SPINLOCK(siglock);

void record(int sig, const siginfo& info, task_struct* p) {
  if (sig <= 0 || sig > _NSIG) return;
  SpinLockIrqSave g(siglock);
  unsigned bit = static_cast<unsigned>(sig - 1);
  p->signals.pending[bit / 64] |= 1ull << (bit % 64);
  p->signals.count++;
  p->signals.last = info;
}

}  // namespace

int force_sig_info(int sig, siginfo* info, task_struct* p) {
  record(sig, *info, p);
  return 0;
}

int force_sig(int sig, task_struct* p) {
  siginfo info{sig, SI_KERNEL, 0, nullptr};
  record(sig, info, p);
  return 0;
}

int send_sig(int sig, task_struct* p, int priv) {
  siginfo info{sig, priv ? SI_KERNEL : SI_USER, 0, nullptr};
  record(sig, info, p);
  return 0;
}

bool sigismember_pending(const task_struct* p, int sig) {
  if (sig <= 0 || sig > _NSIG) return false;
  unsigned bit = static_cast<unsigned>(sig - 1);
  return p->signals.pending[bit / 64] & (1ull << (bit % 64));
}

}  // namespace krevo
