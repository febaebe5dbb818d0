// The MIPS part of an address space: its ASID on each processor, the vDSO's base and the
// count of FP mode switches in progress (threads entering the lazy-FP trap wait while it
// is non-zero).
#pragma once
#include <krevo/atomic.h>
#include <krevo/smp.h>
#include <krevo/types.h>

namespace krevo {

struct mm_context_t {
  u32 asid[NR_CPUS];  // 0: none on that processor yet
  unsigned long vdso;
  atomic_t fp_mode_switching;
};

// The ASID the address space mm (an mm_struct, whose record includes this one) has on
// a processor.
template <class Mm>
inline u32& cpu_context(unsigned cpu, Mm* mm) {
  return mm->context.asid[cpu];
}

}  // namespace krevo
