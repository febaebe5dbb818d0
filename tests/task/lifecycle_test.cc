// The task life cycle through kernel threads that take signals: queueing and the order
// signals are taken in, the sending rules and their errors, exit statuses and the wait
// calls, group stop, continue and kill of a three-thread group, automatic reaping,
// re-parenting to a subreaper, and the death of process 1.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "task_support.h"
#include "host_errno_off.h"
#include "../support/log_capture.h"
#include <krevo/cred.h>
#include <krevo/errno.h>
#include <krevo/signal.h>
#include <krevo/time.h>
#include "asm/uaccess.h"

namespace {

using namespace task_test;
using namespace krevo;

constexpr int kWNOHANG = 1, kWUNTRACED = 2, kWEXITED = 4, kWCONTINUED = 8, kWNOWAIT = 0x1000000;
constexpr int kPALL = 0, kPPID = 1;
constexpr u32 kHandled = 2;  // a handler word that is neither default nor ignore

class Lifecycle : public ::testing::Test {
 protected:
  krevo_test::KernelEnv env{virtual_board()};
};

krevo::sigset_t set_of(std::initializer_list<int> sigs) {
  krevo::sigset_t s{};
  for (int sig : sigs) sigaddset(&s, sig);
  return s;
}

// Takes what is queued for the current task (blocked or not), in the order taken.
std::vector<int> take_all() {
  std::vector<int> got;
  krevo::sigset_t none{};
  krevo::siginfo info;
  SpinLockIrq g(current->sighand->siglock);
  while (int sig = dequeue_signal(current, &none, &info)) got.push_back(sig);
  return got;
}

unsigned entries(const krevo::sigpending& p, int sig) {
  unsigned n = 0;
  krevo::sigqueue* q;
  list_for_each_entry(q, &p.list, list) n += q->info.si_signo == sig;
  return n;
}

// What a child thread does: takes its signals (a handled one is counted) until told to
// end, then exits with its code.
struct Child {
  volatile int handled = 0;
  volatile int started = 0;
  volatile int end = 0;
  int code = 0;
  unsigned long extra_threads = 0;  // CLONE_THREAD siblings to start first
};

int taker_loop(Child* c) {
  __atomic_fetch_add(&c->started, 1, __ATOMIC_SEQ_CST);
  for (;;) {
    if (signal_pending(current)) {
      ksignal ks;
      if (get_signal(&ks)) {
        __atomic_fetch_add(&c->handled, 1, __ATOMIC_SEQ_CST);
        signal_setup_done(0, &ks, 0);
      }
    }
    if (c->end) do_exit(c->code);
    schedule_timeout_interruptible(1);
  }
}

int thread_fn(void* arg) { return taker_loop(static_cast<Child*>(arg)); }

int leader_fn(void* arg) {
  auto* c = static_cast<Child*>(arg);
  kernel_sigaction(SIGUSR1, kHandled);
  for (unsigned long i = 0; i < c->extra_threads; i++)
    BUG_ON(kernel_thread(thread_fn, c, CLONE_THREAD | CLONE_SIGHAND | CLONE_VM) <= 0);
  return taker_loop(c);
}

int exit_fn(void* arg) {
  sys_exit(static_cast<int>(reinterpret_cast<uintptr_t>(arg)));
  return 0;
}

// Tells a one-thread child to end (a handled signal wakes it).
void finish(Child* c, int pid) {
  c->end = 1;
  BUG_ON(sys_kill(pid, SIGUSR1) != 0);
}

int start(Child* c) {
  int pid = kernel_thread(leader_fn, c, SIGCHLD);
  BUG_ON(pid <= 0);
  run_until([&] { return c->started == static_cast<int>(c->extra_threads) + 1; });
  return pid;
}

// The SIGCHLD notices the current task was sent (its handler counts them), by code.
std::vector<int> take_sigchld() {
  std::vector<int> codes;
  krevo::sigset_t others = set_of({SIGCHLD});
  signotset(&others);
  krevo::siginfo info;
  SpinLockIrq g(current->sighand->siglock);
  while (dequeue_signal(current, &others, &info) == SIGCHLD) codes.push_back(info.si_code);
  return codes;
}

TEST_F(Lifecycle, LegacySignalsQueueOnceRealTimeOnesEachTimeAndAreTakenInPriorityOrder) {
  with_kthreadd(env, [] {
    krevo::sigset_t all;
    sigfillset(&all);
    set_current_blocked(&all);
    task_struct* me = current;
    ASSERT_EQ(send_sig(SIGUSR1, me, 0), 0);
    ASSERT_EQ(send_sig(SIGUSR1, me, 0), 0);
    ASSERT_EQ(send_sig(SIGRTMIN + 1, me, 0), 0);
    ASSERT_EQ(send_sig(SIGRTMIN + 1, me, 0), 0);
    EXPECT_EQ(entries(me->pending, SIGUSR1), 1u);
    EXPECT_EQ(entries(me->pending, SIGRTMIN + 1), 2u);
    // Group-queued SIGINT comes after every private signal; a synchronous signal first.
    ASSERT_EQ(sys_kill(me->pid, SIGINT), 0);
    ASSERT_EQ(send_sig(SIGUSR2, me, 0), 0);
    ASSERT_EQ(send_sig(SIGSEGV, me, 1), 0);
    EXPECT_EQ(take_all(), (std::vector<int>{SIGSEGV, SIGUSR1, SIGUSR2, SIGRTMIN + 1, SIGRTMIN + 1, SIGINT}));

    // Blocking SIGKILL or SIGSTOP is ignored; a bad "how" changes nothing.
    krevo::sigset_t none{}, got;
    sigprocmask(SIG_SETMASK, &none, nullptr);
    krevo::sigset_t kill_stop = set_of({SIGKILL, SIGSTOP, SIGUSR1});
    ASSERT_EQ(sys_rt_sigprocmask(SIG_BLOCK, &kill_stop, nullptr, sizeof(krevo::sigset_t)), 0);
    EXPECT_EQ(current->blocked.sig[0], 1ul << (SIGUSR1 - 1));
    for (int how : {0, 4}) EXPECT_EQ(sys_rt_sigprocmask(how, &none, &got, sizeof(krevo::sigset_t)), -EINVAL);
    EXPECT_EQ(current->blocked.sig[0], 1ul << (SIGUSR1 - 1));
    sigprocmask(SIG_SETMASK, &none, nullptr);
  });
}

TEST_F(Lifecycle, PerUserLimitRefusesRealTimeInformationButNotAPlainKill) {
  with_kthreadd(env, [] {
    krevo::sigset_t all;
    sigfillset(&all);
    set_current_blocked(&all);
    user_struct* u = current_user();
    current->signal->rlim[RLIMIT_SIGPENDING].rlim_cur = static_cast<unsigned long>(atomic_read(&u->sigpending));
    krevo::siginfo info{};
    info.si_code = krevo::SI_QUEUE;
    EXPECT_EQ(sys_rt_sigqueueinfo(current->pid, SIGRTMIN + 2, &info), -EAGAIN);
    EXPECT_FALSE(sigismember(&current->signal->shared_pending.signal, SIGRTMIN + 2));
    EXPECT_EQ(sys_kill(current->pid, SIGRTMIN + 2), 0);
    EXPECT_TRUE(sigismember(&current->signal->shared_pending.signal, SIGRTMIN + 2)) << "pending without an entry";
    // Information with a non-negative code is the caller's to send to itself only.
    info.si_code = krevo::SI_USER;
    EXPECT_EQ(sys_rt_sigqueueinfo(kthreadd_task->pid, SIGUSR1, &info), -EPERM);
    current->signal->rlim[RLIMIT_SIGPENDING].rlim_cur = 0x7FFFFFFF;
    EXPECT_EQ(take_all(), (std::vector<int>{SIGRTMIN + 2}));
    krevo::sigset_t none{};
    sigprocmask(SIG_SETMASK, &none, nullptr);
  });
}

TEST_F(Lifecycle, SendersRefuseNegativeSignalsAndPidsWithoutAGroup) {
  with_kthreadd(env, [] {
    rcu_read_lock();
    pid* mine = get_pid(task_pid(current));
    rcu_read_unlock();
    for (int sig : {-1, -5, INT_MIN, 129}) {
      SCOPED_TRACE(sig);
      EXPECT_EQ(send_sig_info(sig, SEND_SIG_PRIV, current), -EINVAL);
      EXPECT_EQ(check_kill_permission(sig, SEND_SIG_NOINFO, current), -EINVAL);
      EXPECT_EQ(kill_pid_info_as_cred(sig, SEND_SIG_NOINFO, mine, current_cred()), -EINVAL);
      EXPECT_EQ(sys_kill(current->pid, sig), -EINVAL);
    }
    put_pid(mine);
    EXPECT_EQ(sys_kill(INT_MIN, SIGTERM), -ESRCH);
    EXPECT_EQ(sys_kill(30000, SIGTERM), -ESRCH);
    EXPECT_EQ(sys_kill(current->pid, 0), 0) << "signal 0 only checks";
    EXPECT_FALSE(signal_pending(current));
    EXPECT_EQ(sys_tkill(0, SIGTERM), -EINVAL);
    EXPECT_EQ(sys_tgkill(kthreadd_task->pid, current->pid, SIGTERM), -ESRCH) << "not in that group";
    int status = 0;
    EXPECT_EQ(sys_wait4(INT_MIN, &status, 0, nullptr), -ECHILD);
  });
}

int send_usr1_fn(void* arg) {
  BUG_ON(sys_kill(static_cast<int>(reinterpret_cast<uintptr_t>(arg)), SIGUSR1) != 0);
  sys_exit(0);
  return 0;
}

TEST_F(Lifecycle, SignalWaitsRefuseBadTimesAndTakeWhatArrives) {
  with_kthreadd(env, [] {
    krevo::sigset_t usr1 = set_of({SIGUSR1});
    krevo::siginfo info;
    for (krevo::timespec bad : {krevo::timespec{0, -1}, krevo::timespec{0, 1000000000}, krevo::timespec{-1, 0}})
      EXPECT_EQ(do_sigtimedwait(&usr1, &info, &bad), -EINVAL) << bad.tv_sec << " " << bad.tv_nsec;
    krevo::timespec zero{0, 0};
    EXPECT_EQ(do_sigtimedwait(&usr1, &info, &zero), -EAGAIN);
    sigprocmask(SIG_BLOCK, &usr1, nullptr);
    ASSERT_EQ(sys_tkill(current->pid, SIGUSR1), 0);
    EXPECT_EQ(do_sigtimedwait(&usr1, &info, &zero), SIGUSR1);
    EXPECT_EQ(info.si_code, krevo::SI_TKILL);
    EXPECT_EQ(info.si_pid, current->tgid);
    // Without a time limit the wait sleeps until another task sends the signal.
    int pid = kernel_thread(send_usr1_fn, reinterpret_cast<void*>(static_cast<uintptr_t>(current->pid)), SIGCHLD);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(do_sigtimedwait(&usr1, &info, nullptr), SIGUSR1);
    EXPECT_EQ(info.si_pid, pid);
    int status;
    EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
    EXPECT_EQ(current->blocked.sig[0], 1ul << (SIGUSR1 - 1)) << "the blocked set comes back";
    krevo::sigset_t none{};
    sigprocmask(SIG_SETMASK, &none, nullptr);
  });
}

TEST_F(Lifecycle, ExitStatusesAndTheWaitCallsReportThem) {
  with_kthreadd(env, [] {
    int status = -1;
    // sys_exit keeps the low byte of the code: 300 is 44.
    int pid = kernel_thread(exit_fn, reinterpret_cast<void*>(300), SIGCHLD);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
    EXPECT_EQ(status, 0x2C00);

    // Killed by a signal: its number.
    Child c;
    pid = start(&c);
    ASSERT_EQ(sys_kill(pid, SIGTERM), 0);
    EXPECT_EQ(sys_wait4(-1, &status, 0, nullptr), pid);
    EXPECT_EQ(status, SIGTERM);

    // waitid: no event bit or kWNOWAIT in wait4 are refused; a running child with kWNOHANG
    // gives 0 and zeroed fields; kWNOWAIT leaves the zombie for the next wait.
    krevo::siginfo si;
    EXPECT_EQ(sys_waitid(kPALL, 0, &si, kWNOHANG, nullptr), -EINVAL);
    EXPECT_EQ(sys_wait4(-1, &status, kWNOWAIT, nullptr), -EINVAL);
    EXPECT_EQ(sys_waitid(kPPID, 0, &si, kWEXITED, nullptr), -EINVAL);
    Child d;
    d.code = 5 << 8;
    pid = start(&d);
    std::memset(&si, 0x55, sizeof si);
    EXPECT_EQ(sys_waitid(kPALL, 0, &si, kWNOHANG | kWEXITED, nullptr), 0);
    EXPECT_EQ(si.si_signo, 0);
    EXPECT_EQ(si.si_pid, 0);
    EXPECT_EQ(si.si_status, 0);
    finish(&d, pid);
    EXPECT_EQ(sys_waitid(kPPID, pid, &si, kWEXITED | kWNOWAIT, nullptr), 0);
    EXPECT_EQ(si.si_signo, SIGCHLD);
    EXPECT_EQ(si.si_code, krevo::CLD_EXITED & 0xFFFF);
    EXPECT_EQ(si.si_pid, pid);
    EXPECT_EQ(si.si_status, 5);
    EXPECT_EQ(sys_waitid(kPPID, pid, &si, kWEXITED, nullptr), 0);
    EXPECT_EQ(si.si_status, 5);
    EXPECT_EQ(sys_waitid(kPALL, 0, &si, kWEXITED | kWNOHANG, nullptr), -ECHILD);
  });
}

TEST_F(Lifecycle, AThreeThreadGroupStopsOnceContinuesOnceAndDiesTogether) {
  with_kthreadd(env, [] {
    kernel_sigaction(SIGCHLD, kHandled);
    Child c;
    c.extra_threads = 2;
    int pid = start(&c);
    task_struct* leader;
    {
      rcu_read_lock();
      leader = find_task_by_vpid(pid);
      rcu_read_unlock();
    }
    EXPECT_EQ(leader->signal->nr_threads, 3);

    // A handled group signal reaches exactly one thread.
    ASSERT_EQ(sys_kill(pid, SIGUSR1), 0);
    run_until([&] { return c.handled == 1; });

    ASSERT_EQ(sys_kill(pid, SIGSTOP), 0);
    int status = 0;
    EXPECT_EQ(sys_wait4(pid, &status, kWUNTRACED, nullptr), pid);
    EXPECT_EQ(status, (SIGSTOP << 8) | 0x7F);
    task_struct* t;
    for_each_thread(leader, t) EXPECT_EQ(t->state, TASK_STOPPED);
    EXPECT_EQ(sys_wait4(pid, &status, kWUNTRACED | kWNOHANG, nullptr), 0) << "reported once";
    EXPECT_EQ(take_sigchld(), (std::vector<int>{krevo::CLD_STOPPED})) << "one notice, after the third thread";

    ASSERT_EQ(sys_kill(pid, SIGCONT), 0);
    EXPECT_EQ(sys_wait4(pid, &status, kWCONTINUED, nullptr), pid);
    EXPECT_EQ(status, 0xFFFF);
    run_until([&] { return !take_sigchld().empty(); });  // the first thread through reports it
    EXPECT_EQ(sys_wait4(pid, &status, kWCONTINUED | kWNOHANG, nullptr), 0);

    // A kill of one thread ends all three; the group is reaped once, with status 9.
    int tid = list_entry(leader->thread_group.next, task_struct, thread_group)->pid;
    ASSERT_EQ(sys_tkill(tid, SIGKILL), 0);
    EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
    EXPECT_EQ(status, SIGKILL);
    EXPECT_EQ(sys_wait4(-1, &status, kWNOHANG, nullptr), -ECHILD);
    kernel_sigaction(SIGCHLD, SIG_DFL);
  });
}

TEST_F(Lifecycle, IgnoredSigchldReapsAtExitAndSubreapersAdoptOrphans) {
  with_kthreadd(env, [] {
    int status;
    kernel_sigaction(SIGCHLD, SIG_IGN);
    int pid = kernel_thread(exit_fn, reinterpret_cast<void*>(1), SIGCHLD);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(sys_wait4(-1, &status, 0, nullptr), -ECHILD) << "nothing left to wait for";
    kernel_sigaction(SIGCHLD, SIG_DFL);

    // A grandchild whose parent exits goes to the nearest subreaper: this task.
    current->signal->is_child_subreaper = true;
    struct Pair {
      Child grandchild;
      volatile int gpid = 0;
    } pair;
    auto middle = [](void* arg) -> int {
      auto* p = static_cast<Pair*>(arg);
      p->gpid = kernel_thread(leader_fn, &p->grandchild, SIGCHLD);
      sys_exit(3);
      return 0;
    };
    int mid = kernel_thread(middle, &pair, SIGCHLD);
    ASSERT_GT(mid, 0);
    EXPECT_EQ(sys_wait4(mid, &status, 0, nullptr), mid);
    EXPECT_EQ(status, 3 << 8);
    run_until([&] { return pair.grandchild.started == 1; });
    rcu_read_lock();
    task_struct* g = find_task_by_vpid(pair.gpid);
    EXPECT_EQ(g->real_parent, current);
    rcu_read_unlock();
    finish(&pair.grandchild, pair.gpid);
    EXPECT_EQ(sys_wait4(pair.gpid, &status, 0, nullptr), pair.gpid);
    current->signal->is_child_subreaper = false;
  });
}

TEST_F(Lifecycle, ASignalDuringCreationRestartsItAndTheDefaultStopsARestartableCall) {
  with_kthreadd(env, [] {
    kernel_sigaction(SIGUSR2, kHandled);
    ASSERT_EQ(send_sig(SIGUSR2, current, 0), 0);
    EXPECT_EQ(kernel_thread(exit_fn, nullptr, SIGCHLD), -ERESTARTNOINTR);
    EXPECT_EQ(take_all(), (std::vector<int>{SIGUSR2}));
    kernel_sigaction(SIGUSR2, SIG_DFL);
    // A child's wait for a child that never ends is cut short by a signal.
    Child c;
    int pid = start(&c);
    kernel_sigaction(SIGUSR2, kHandled);
    ASSERT_EQ(send_sig(SIGUSR2, current, 0), 0);
    int status;
    EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), -ERESTARTSYS);
    (void)take_all();
    kernel_sigaction(SIGUSR2, SIG_DFL);
    finish(&c, pid);
    EXPECT_EQ(sys_wait4(pid, &status, 0, nullptr), pid);
  });
}

int init_fn(void* arg) {
  auto* ready = static_cast<volatile int*>(arg);
  init_pid_ns.child_reaper = current;
  current->signal->flags |= SIGNAL_UNKILLABLE;
  *ready = 1;
  sys_exit(0x12);
  return 0;
}

TEST(LifecycleDeathTest, TheLastThreadOfProcessOneStopsTheSystem) {
  krevo_test::set_death_test_style();
  EXPECT_EXIT(
      {
        krevo_test::KernelEnv env{virtual_board()};
        env.exit_on_kernel_stop();
        with_kthreadd(env, [] {
          kernel_log_to_stderr();
          volatile int ready = 0;
          (void)kernel_thread(init_fn, const_cast<int*>(&ready), SIGCHLD);
          for (;;) schedule_timeout_interruptible(1);
        });
        std::exit(50);
      },
      ::testing::ExitedWithCode(1), "Attempted to kill init! exitcode=0x00001200");
}

}  // namespace
