// Signal numbers, signal information and the per-task signal record.
#pragma once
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

// Signal numbers of this architecture.
enum : int {
  SIGHUP = 1, SIGINT = 2, SIGQUIT = 3, SIGILL = 4, SIGTRAP = 5, SIGABRT = 6, SIGEMT = 7,
  SIGFPE = 8, SIGKILL = 9, SIGBUS = 10, SIGSEGV = 11, SIGSYS = 12, SIGPIPE = 13,
  SIGALRM = 14, SIGTERM = 15,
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

// The signals sent to a task (interim: recorded, not yet delivered): the pending set
// (bit n - 1 for signal n), the number sent, and what the last one carried.
struct sigrecord {
  u64 pending[2];
  unsigned count;
  siginfo last;
};

}  // namespace krevo
