// Signal numbers, signal information and the per-task signal record.
#pragma once
#include <krevo/atomic.h>
#include <krevo/compiler.h>
#include <krevo/list.h>
#include <krevo/spinlock.h>
#include <krevo/types.h>
#include <krevo/wait_types.h>

// Host code (tests) may have the host C library's signal macros, which use these names
// for the host's numbers: the kernel's own take their place from here on.
#undef SIGHUP
#undef SIGINT
#undef SIGQUIT
#undef SIGILL
#undef SIGTRAP
#undef SIGABRT
#undef SIGEMT
#undef SIGFPE
#undef SIGKILL
#undef SIGBUS
#undef SIGSEGV
#undef SIGSYS
#undef SIGPIPE
#undef SIGALRM
#undef SIGTERM
#undef SIGSTOP
#undef SIGCHLD
#undef SIGCONT
#undef SA_ONSTACK
#undef SA_RESTART
#undef SA_SIGINFO
#undef SA_NODEFER
#undef SA_RESETHAND
#undef SS_ONSTACK
#undef SS_DISABLE
#undef SS_AUTODISARM
#undef MINSIGSTKSZ
#undef SIG_DFL
#undef SIG_IGN
#undef sa_handler
#undef _NSIG
#undef SI_USER
#undef SI_KERNEL
#undef ILL_ILLOPC
#undef FPE_INTDIV
#undef FPE_INTOVF
#undef FPE_FLTDIV
#undef FPE_FLTOVF
#undef FPE_FLTUND
#undef FPE_FLTRES
#undef FPE_FLTINV
#undef SEGV_MAPERR
#undef SEGV_ACCERR
#undef BUS_ADRALN
#undef BUS_ADRERR
#undef TRAP_BRKPT
#undef TRAP_TRACE
#undef TRAP_HWBKPT
#undef si_addr
#undef si_pid
#undef si_uid
#undef si_status
#undef si_utime
#undef si_stime
#undef si_value
#undef si_band
#undef si_fd
#undef si_addr_lsb
#undef si_lower
#undef si_upper
#undef si_call_addr
#undef si_syscall
#undef si_arch
#undef si_tid
#undef si_overrun
#undef SIGUSR1
#undef SIGUSR2
#undef SIGPWR
#undef SIGWINCH
#undef SIGURG
#undef SIGIO
#undef SIGTSTP
#undef SIGTTIN
#undef SIGTTOU
#undef SIGVTALRM
#undef SIGPROF
#undef SIGXCPU
#undef SIGXFSZ
#undef SIGRTMIN
#undef SA_NOCLDSTOP
#undef SA_NOCLDWAIT
#undef SIG_BLOCK
#undef SIG_UNBLOCK
#undef SIG_SETMASK
#undef SI_QUEUE
#undef SI_ASYNCIO
#undef SI_TIMER
#undef SI_MESGQ
#undef SI_TKILL
#undef CLD_EXITED
#undef CLD_KILLED
#undef CLD_DUMPED
#undef CLD_TRAPPED
#undef CLD_STOPPED
#undef CLD_CONTINUED
#undef SEGV_BNDERR
#undef SEGV_PKUERR
#undef BUS_MCEERR_AR
#undef BUS_MCEERR_AO

namespace krevo {

struct timespec;
struct pollfd;

// Signal numbers of this architecture.
enum : int {
  SIGHUP = 1, SIGINT = 2, SIGQUIT = 3, SIGILL = 4, SIGTRAP = 5, SIGABRT = 6, SIGEMT = 7,
  SIGFPE = 8, SIGKILL = 9, SIGBUS = 10, SIGSEGV = 11, SIGSYS = 12, SIGPIPE = 13,
  SIGALRM = 14, SIGTERM = 15, SIGUSR1 = 16, SIGUSR2 = 17, SIGCHLD = 18, SIGPWR = 19,
  SIGWINCH = 20, SIGURG = 21, SIGIO = 22, SIGSTOP = 23, SIGTSTP = 24, SIGCONT = 25,
  SIGTTIN = 26, SIGTTOU = 27, SIGVTALRM = 28, SIGPROF = 29, SIGXCPU = 30, SIGXFSZ = 31,
  SIGRTMIN = 32,
};
constexpr int _NSIG = 128;

// The signal classes of the first word, by mask (bit n - 1 is signal n).
constexpr unsigned long SIG_SYNCHRONOUS_MASK = 0xE98, SIG_KERNEL_ONLY_MASK = 0x400100,
                        SIG_KERNEL_STOP_MASK = 0x6C00000, SIG_KERNEL_IGNORE_MASK = 0x11A0000,
                        SIG_KERNEL_COREDUMP_MASK = 0x60000EFC;

// Signal information codes. The kernel form carries the class in the upper 16 bits;
// user space sees the low 16 bits, sign-extended.
constexpr int __SI_MASK = static_cast<int>(0xFFFF0000u), __SI_KILL = 0, __SI_TIMER = 1 << 16,
              __SI_POLL = 2 << 16, __SI_FAULT = 3 << 16, __SI_CHLD = 4 << 16, __SI_RT = 5 << 16,
              __SI_MESGQ = 6 << 16, __SI_SYS = 7 << 16;
enum : int {
  SI_USER = 0, SI_KERNEL = 0x80, SI_QUEUE = -1, SI_ASYNCIO = -2, SI_TIMER = __SI_TIMER | 0xFFFD,
  SI_MESGQ = __SI_MESGQ | 0xFFFC, SI_TKILL = -6,
  ILL_ILLOPC = __SI_FAULT | 1,
  FPE_INTDIV = __SI_FAULT | 1, FPE_INTOVF = __SI_FAULT | 2, FPE_FLTDIV = __SI_FAULT | 3,
  FPE_FLTOVF = __SI_FAULT | 4, FPE_FLTUND = __SI_FAULT | 5, FPE_FLTRES = __SI_FAULT | 6,
  FPE_FLTINV = __SI_FAULT | 7,
  SEGV_MAPERR = __SI_FAULT | 1, SEGV_ACCERR = __SI_FAULT | 2, SEGV_BNDERR = __SI_FAULT | 3,
  SEGV_PKUERR = __SI_FAULT | 4,
  BUS_ADRALN = __SI_FAULT | 1, BUS_ADRERR = __SI_FAULT | 2, BUS_MCEERR_AR = __SI_FAULT | 4,
  BUS_MCEERR_AO = __SI_FAULT | 5,
  TRAP_BRKPT = __SI_FAULT | 1, TRAP_TRACE = __SI_FAULT | 2, TRAP_HWBKPT = __SI_FAULT | 4,
  CLD_EXITED = __SI_CHLD | 1, CLD_KILLED = __SI_CHLD | 2, CLD_DUMPED = __SI_CHLD | 3,
  CLD_TRAPPED = __SI_CHLD | 4, CLD_STOPPED = __SI_CHLD | 5, CLD_CONTINUED = __SI_CHLD | 6,
};

// What a signal carries: 128 bytes, laid out as user space sees them (the class's fields
// from byte 12).
struct siginfo {
  int si_signo;
  int si_code;
  int si_errno;
  union {
    void* si_addr;  // fault (first, so that {signo, code, errno, addr} fills it)
    int _pad[29];
    struct {  // kill, real-time, message queue, child
      int si_pid;
      u32 si_uid;
      int si_status;  // child; real-time and message queue: si_value
      int si_utime, si_stime;
    };
    struct {  // timer
      int si_tid, si_overrun, si_value, si_sys_private;
    };
    struct {  // fault details
      void* _fault_addr;
      short si_addr_lsb, _lsb_pad;
      void* si_lower;
      void* si_upper;
    };
    struct {  // poll
      int si_band, si_fd;
    };
    struct {  // system call
      void* si_call_addr;
      int si_syscall;
      u32 si_arch;
    };
  };
};
using siginfo_t = siginfo;
static_assert(sizeof(siginfo) == 128);
static_assert(__builtin_offsetof(siginfo, si_pid) == 12 && __builtin_offsetof(siginfo, si_uid) == 16 &&
              __builtin_offsetof(siginfo, si_status) == 20 && __builtin_offsetof(siginfo, si_utime) == 24 &&
              __builtin_offsetof(siginfo, si_stime) == 28);
static_assert(__builtin_offsetof(siginfo, si_addr) == 12 && __builtin_offsetof(siginfo, si_addr_lsb) == 16 &&
              __builtin_offsetof(siginfo, si_lower) == 20 && __builtin_offsetof(siginfo, si_upper) == 24);
static_assert(__builtin_offsetof(siginfo, si_tid) == 12 && __builtin_offsetof(siginfo, si_overrun) == 16 &&
              __builtin_offsetof(siginfo, si_value) == 20 && __builtin_offsetof(siginfo, si_sys_private) == 24);
static_assert(__builtin_offsetof(siginfo, si_call_addr) == 12 && __builtin_offsetof(siginfo, si_syscall) == 16 &&
              __builtin_offsetof(siginfo, si_arch) == 20 && __builtin_offsetof(siginfo, si_fd) == 16);

// The special values a sender passes in place of information: a user-level send by the
// current task, a kernel send, and a kernel send that bypasses queueing and the
// unkillable rule.
inline siginfo* const SEND_SIG_NOINFO = nullptr;
inline siginfo* const SEND_SIG_PRIV = reinterpret_cast<siginfo*>(1);
inline siginfo* const SEND_SIG_FORCED = reinterpret_cast<siginfo*>(2);
inline bool is_si_special(const siginfo* info) { return info <= SEND_SIG_FORCED; }
// Whether the information says the signal came from the kernel.
inline bool si_fromuser(const siginfo* info) {
  return info == SEND_SIG_NOINFO || (!is_si_special(info) && info->si_code <= 0);
}

// A signal set of 128 signals: signal n is bit (n - 1). (The host C library names the
// signal constants as macros, so these names differ from its.)
constexpr unsigned SIGSET_BITS_PER_WORD = 32, SIGSET_WORDS = 128 / SIGSET_BITS_PER_WORD;
struct sigset_t {
  unsigned long sig[SIGSET_WORDS];
};
static_assert(sizeof(sigset_t) == 16);
// Set operations; the number is taken unsigned, so a caller checks 1..128 first.
inline bool sigismember(const sigset_t* set, int sig) {
  unsigned n = static_cast<unsigned>(sig - 1);
  return (set->sig[n / SIGSET_BITS_PER_WORD] >> (n % SIGSET_BITS_PER_WORD)) & 1;
}
inline void sigaddset(sigset_t* set, int sig) {
  unsigned n = static_cast<unsigned>(sig - 1);
  set->sig[n / SIGSET_BITS_PER_WORD] |= 1ul << (n % SIGSET_BITS_PER_WORD);
}
inline void sigdelset(sigset_t* set, int sig) {
  unsigned n = static_cast<unsigned>(sig - 1);
  set->sig[n / SIGSET_BITS_PER_WORD] &= ~(1ul << (n % SIGSET_BITS_PER_WORD));
}
inline void sigemptyset(sigset_t* set) {
  for (unsigned long& w : set->sig) w = 0;
}
inline void sigfillset(sigset_t* set) {
  for (unsigned long& w : set->sig) w = ~0ul;
}
inline bool sigisemptyset(const sigset_t* set) {
  for (unsigned long w : set->sig)
    if (w) return false;
  return true;
}
inline void sigorsets(sigset_t* r, const sigset_t* a, const sigset_t* b) {
  for (unsigned i = 0; i < SIGSET_WORDS; i++) r->sig[i] = a->sig[i] | b->sig[i];
}
inline void sigandsets(sigset_t* r, const sigset_t* a, const sigset_t* b) {
  for (unsigned i = 0; i < SIGSET_WORDS; i++) r->sig[i] = a->sig[i] & b->sig[i];
}
inline void sigandnsets(sigset_t* r, const sigset_t* a, const sigset_t* b) {
  for (unsigned i = 0; i < SIGSET_WORDS; i++) r->sig[i] = a->sig[i] & ~b->sig[i];
}
inline void signotset(sigset_t* set) {
  for (unsigned long& w : set->sig) w = ~w;
}
inline void sigdelsetmask(sigset_t* set, unsigned long mask) { set->sig[0] &= ~mask; }
inline bool sigequalsets(const sigset_t* a, const sigset_t* b) {
  for (unsigned i = 0; i < SIGSET_WORDS; i++)
    if (a->sig[i] != b->sig[i]) return false;
  return true;
}
// Whether sig (1..31) is in the first-word class mask.
inline bool siginmask(int sig, unsigned long mask) {
  return static_cast<unsigned>(sig) < 32 && ((1ul << (sig - 1)) & mask);
}
inline bool sig_kernel_only(int sig) { return siginmask(sig, SIG_KERNEL_ONLY_MASK); }
inline bool sig_kernel_coredump(int sig) { return siginmask(sig, SIG_KERNEL_COREDUMP_MASK); }
inline bool sig_kernel_ignore(int sig) { return siginmask(sig, SIG_KERNEL_IGNORE_MASK); }
inline bool sig_kernel_stop(int sig) { return siginmask(sig, SIG_KERNEL_STOP_MASK); }

// Action flags of this architecture.
constexpr u32 SA_NOCLDSTOP = 0x00000001, SA_SIGINFO = 0x00000008, SA_NOCLDWAIT = 0x00010000,
              SA_ONSTACK = 0x08000000, SA_RESTART = 0x10000000, SA_NODEFER = 0x40000000,
              SA_RESETHAND = 0x80000000;
// The handler words that name no handler: the default action and ignoring the signal.
constexpr u32 SIG_DFL = 0, SIG_IGN = 1;
// How sigprocmask changes the blocked set.
constexpr int SIG_BLOCK = 1, SIG_UNBLOCK = 2, SIG_SETMASK = 3;

// What a signal does when delivered: the action flags, the handler's user address and
// the signals blocked while it runs (the user sigaction's layout, 24 bytes).
struct k_sigaction {
  u32 sa_flags;
  u32 sa_handler;
  sigset_t sa_mask;
};
static_assert(sizeof(k_sigaction) == 24);

// The actions of a thread group, by signal number - 1, the tasks sharing them, and the
// lock of the group's whole signal state (taken with interrupts off).
struct sighand_struct {
  atomic_t count;
  k_sigaction action[128];
  spinlock_t siglock;
  wait_queue_head signalfd_wqh;
};

// A signal to deliver: its action, what it carries and its number.
struct ksignal {
  k_sigaction ka;
  struct siginfo info;
  int sig;
};

// The alternate signal stack's flags: on it, disabled, and dropped once a frame is
// built on it.
constexpr u32 SS_ONSTACK = 1, SS_DISABLE = 2, SS_AUTODISARM = 1u << 31;
// The smallest alternate stack accepted.
constexpr u32 MINSIGSTKSZ = 2048;

// How a system call interrupted with ERESTART_RESTARTBLOCK continues (restart_syscall
// calls fn with the block).
struct restart_block {
  long (*fn)(restart_block* block) = nullptr;
  // What an interrupted nanosleep resumes with.
  struct {
    int clockid;
    timespec __user* rmtp;
    u64 expires;
  } nanosleep{};
  // What an interrupted poll resumes with: the same records and end time.
  struct {
    struct pollfd __user* ufds;
    int nfds;
    int has_timeout;
    s64 tv_sec;
    long tv_nsec;
  } poll{};
};

struct user_struct;

// A queued signal: its information and the receiving user, whose pending count includes
// it. Preallocated entries belong to a timer and are never freed by the queue code.
constexpr int SIGQUEUE_PREALLOC = 1;
struct sigqueue {
  list_head list;
  int flags;
  siginfo info;
  user_struct* user;
};

// A pending set: the queued entries and the numbers pending (a legacy signal sent with
// no entry is pending without one).
struct sigpending {
  list_head list{&list, &list};
  sigset_t signal{};
};
inline void init_sigpending(sigpending* p) {
  INIT_LIST_HEAD(&p->list);
  sigemptyset(&p->signal);
}

}  // namespace krevo
