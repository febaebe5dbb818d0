// Job-control test support: kernel threads that take the signals a terminal sends (each
// one counted), run commands they are handed, and end when told; and terminal opens with
// a chosen file mode. Include after the host's headers and host_errno_off.h.
#pragma once
#include <functional>
#include <initializer_list>

#include "../task/task_support.h"
#include "krevo_test.h"
#include "loopback.h"
#include <krevo/syscalls.h>
#include <krevo/cred.h>
#include <krevo/signal.h>

namespace jobctrl_test {

using namespace krevo;
using namespace tty_test;
using task_test::run_until;

constexpr u32 kHandled = 2;  // a handler word that is neither default nor ignore

// The signals the workers (and the test body) take with a handler.
constexpr int kTaken[] = {SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT, SIGIO, SIGUSR1, SIGUSR2,
                          SIGWINCH};

// A kernel thread in a session and a process group of the test's choosing.
struct Worker {
  volatile int started = 0, end = 0;
  volatile int cmd = 0, done = 0;
  const std::function<long()>* fn = nullptr;
  volatile long result = 0;
  unsigned long sigs = 0;  // bit n: signal n was taken (atomic)
  siginfo last{};          // what the last signal carried
  int pid = 0;

  bool took(int sig) const { return (__atomic_load_n(&sigs, __ATOMIC_SEQ_CST) >> sig) & 1; }
  void forget() { __atomic_store_n(&sigs, 0ul, __ATOMIC_SEQ_CST); }
};

inline void take_signals(Worker* w) {
  if (!signal_pending(current)) return;
  ksignal ks;
  krevo::sigset_t blocked = current->blocked;
  if (get_signal(&ks)) {
    if (w) {
      w->last = ks.info;
      __atomic_fetch_or(&w->sigs, 1ul << ks.sig, __ATOMIC_SEQ_CST);
    }
    // The handler "returns" at once: what it would block while running is let go again.
    signal_setup_done(0, &ks, 0);
    set_current_blocked(&blocked);
  }
}

inline void handle_signals() {
  for (int sig : kTaken) kernel_sigaction(sig, kHandled);
}

inline int worker_loop(void* arg) {
  auto* w = static_cast<Worker*>(arg);
  handle_signals();
  __atomic_store_n(&w->started, 1, __ATOMIC_SEQ_CST);
  for (;;) {
    take_signals(w);
    int c = w->cmd;
    if (c != w->done) {
      w->result = (*w->fn)();
      __atomic_store_n(&w->done, c, __ATOMIC_SEQ_CST);
      continue;  // take what the command raised before sleeping
    }
    if (w->end) do_exit(0);
    schedule_timeout_interruptible(1);
  }
}

// Starts the worker as a child of the current task.
inline void start(Worker& w) {
  w.pid = kernel_thread(worker_loop, &w, SIGCHLD);
  BUG_ON(w.pid <= 0);
  run_until([&] { return w.started != 0; });
}

// Runs fn in the worker; its result.
inline long run_in(Worker& w, const std::function<long()>& fn) {
  w.fn = &fn;
  int c = w.cmd + 1;
  __atomic_store_n(&w.cmd, c, __ATOMIC_SEQ_CST);
  run_until([&] { return w.done == c; });
  return w.result;
}

// Tells a worker that is the current task's child to end and reaps it.
inline void finish(Worker& w) {
  w.end = 1;
  int status;
  BUG_ON(sys_wait4(w.pid, &status, 0, nullptr) != w.pid);
}

// Whether sig reached the worker: the sending is over when this is asked, so the signal
// is pending or taken (a taking in progress shows up after a short sleep).
inline bool got(Worker& w, int sig) {
  for (int i = 0; i < 3; i++) {
    if (w.took(sig)) return true;
    schedule_timeout_uninterruptible(2);
  }
  return w.took(sig);
}

inline krevo::dev_t line_dev(Loopback* lb, int index) { return MKDEV(lb->driver->major, lb->driver->minor_start + index); }

// A shell's set-up: the current task leads a new session whose controlling terminal is
// line 0 of a new loopback driver; it takes the terminal's signals and ignores SIGTTOU
// (so it may move the foreground group while in the background).
struct Shell {
  Loopback* lb = nullptr;
  OpenFile f;

  void begin() {
    handle_signals();
    kernel_sigaction(SIGTTOU, SIG_IGN);
    ASSERT_EQ(sys_setsid(), current->pid);
    lb = make_loopback();
    f = open_dev(line_dev(lb, 0));
    ASSERT_EQ(f.err, 0);
  }
  void end() {
    close_file(f);
    destroy_loopback(lb);
  }
};

inline void start_all(std::initializer_list<Worker*> ws) {
  for (Worker* w : ws) start(*w);
}
inline void finish_all(std::initializer_list<Worker*> ws) {
  for (Worker* w : ws) finish(*w);
}

// An int-argument ioctl through the file, the value read back.
inline long ioctl_int(OpenFile& f, unsigned cmd, int* v) { return ioctl_arg(f, cmd, v); }
inline long ioctl_val(OpenFile& f, unsigned cmd, unsigned long arg) {
  return f.file->fops->unlocked_ioctl(f.file, cmd, arg);
}

// The current task without CAP_SYS_ADMIN.
inline void drop_sys_admin() {
  cred* n = prepare_creds();
  BUG_ON(!n);
  cap_lower(n->cap_effective, CAP_SYS_ADMIN);
  BUG_ON(commit_creds(n) != 0);
}

}  // namespace jobctrl_test
