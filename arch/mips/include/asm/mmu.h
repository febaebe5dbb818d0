// The MIPS part of an address space: its context word on each processor, the mask of
// the processors it is live on, its vDSO, the count of FP mode switches in progress
// (threads entering the lazy-FP trap wait while it is non-zero), and the FP emulator's
// delay-slot frames in use.
#pragma once
#include <krevo/atomic.h>
#include <krevo/cpumask.h>
#include <krevo/smp.h>
#include <krevo/spinlock.h>
#include <krevo/types.h>
#include <krevo/wait_types.h>

namespace krevo {

struct mm_context_t {
  // Per processor: 0 while the space has no ASID there; else the ASID in the low 8 bits
  // and the version it was handed out in above them.
  u32 asid[NR_CPUS];
  cpumask_t cpu_mask{};  // the processors whose EntryHi holds one of its ASIDs
  void* vdso = nullptr;  // where the vDSO code is mapped (the signal-return trampolines)
  atomic_t fp_mode_switching{};
  // The delay-slot frames (asm/dsemul.h): a bit per frame of the frame page in use (null
  // until the first frame is taken), under the lock; threads wait on the queue for a
  // free frame.
  spinlock_t bd_emupage_lock{};
  unsigned long* bd_emupage_allocmap = nullptr;
  wait_queue_head bd_emupage_queue{};
};

// The context word the address space mm (an mm_struct, whose record includes this one)
// has on a processor.
template <class Mm>
inline u32& cpu_context(unsigned cpu, Mm* mm) {
  return mm->context.asid[cpu];
}

// The processors the address space is live on.
template <class Mm>
inline cpumask_t* mm_cpumask(Mm* mm) {
  return &mm->context.cpu_mask;
}

}  // namespace krevo
