// The processor's per-thread state kept in the task record (interim: the fault fields
// the trap and page-fault paths record and the user-copy fix-ups read).
#pragma once
#include <krevo/types.h>

namespace krevo {

struct thread_struct {
  u32 cp0_badvaddr;  // last faulting address
  u32 cp0_baduaddr;  // last faulting user-access address: what a user-copy fix-up reads
  u32 error_code;
  u32 trap_nr;
};

}  // namespace krevo
