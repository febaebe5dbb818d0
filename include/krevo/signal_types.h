// Signal numbers, signal information and the per-task signal record.
#pragma once
#include <krevo/atomic.h>
#include <krevo/compiler.h>
#include <krevo/types.h>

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

namespace krevo {

struct timespec;

// Signal numbers of this architecture.
enum : int {
  SIGHUP = 1, SIGINT = 2, SIGQUIT = 3, SIGILL = 4, SIGTRAP = 5, SIGABRT = 6, SIGEMT = 7,
  SIGFPE = 8, SIGKILL = 9, SIGBUS = 10, SIGSEGV = 11, SIGSYS = 12, SIGPIPE = 13,
  SIGALRM = 14, SIGTERM = 15, SIGCHLD = 18, SIGSTOP = 23, SIGCONT = 25,
};
constexpr int _NSIG = 128;

// Signal information codes.
enum : int {
  SI_USER = 0, SI_KERNEL = 0x80,
  ILL_ILLOPC = 1,
  FPE_INTDIV = 1, FPE_INTOVF = 2, FPE_FLTDIV = 3, FPE_FLTOVF = 4, FPE_FLTUND = 5,
  FPE_FLTRES = 6, FPE_FLTINV = 7,
  SEGV_MAPERR = 1, SEGV_ACCERR = 2,
  BUS_ADRALN = 1, BUS_ADRERR = 2,
  TRAP_BRKPT = 1, TRAP_TRACE = 2, TRAP_HWBKPT = 4,
};

// What a signal carries (the fields in this architecture's order).
struct siginfo {
  int si_signo;
  int si_code;
  int si_errno;
  void* si_addr;  // faulting address for the fault signals
};
using siginfo_t = siginfo;

// A signal set of 128 signals: signal n is bit (n - 1). (The host C library names the
// signal constants as macros, so these names differ from its.)
constexpr unsigned SIGSET_BITS_PER_WORD = 32, SIGSET_WORDS = 128 / SIGSET_BITS_PER_WORD;
struct sigset_t {
  unsigned long sig[SIGSET_WORDS];
};
static_assert(sizeof(sigset_t) == 16);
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

// Action flags of this architecture.
constexpr u32 SA_SIGINFO = 0x00000008, SA_ONSTACK = 0x08000000, SA_RESTART = 0x10000000,
              SA_NODEFER = 0x40000000, SA_RESETHAND = 0x80000000;
// The handler words that name no handler: the default action and ignoring the signal.
constexpr u32 SIG_DFL = 0, SIG_IGN = 1;

// What a signal does when delivered: the action flags, the handler's user address and
// the signals blocked while it runs.
struct k_sigaction {
  u32 sa_flags;
  u32 sa_handler;
  sigset_t sa_mask;
};

// The actions of a thread group, by signal number - 1, and the tasks sharing them.
struct sighand_struct {
  k_sigaction action[128];
  atomic_t count;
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
};

// The signals sent to a task (interim: recorded, not yet delivered): the pending set
// (bit n - 1 for signal n), the number sent, and what the last one carried.
struct sigrecord {
  u64 pending[2];
  unsigned count;
  siginfo last;
};

}  // namespace krevo
