// The MIPS part of an address space: its ASID on each processor and its vDSO.
#pragma once
#include <krevo/smp.h>
#include <krevo/types.h>

namespace krevo {

struct mm_context_t {
  u32 asid[NR_CPUS];     // 0: none on that processor yet
  void* vdso = nullptr;  // where the vDSO code is mapped (the signal-return trampolines)
};

// The ASID the address space mm (an mm_struct, whose record includes this one) has on
// a processor.
template <class Mm>
inline u32& cpu_context(unsigned cpu, Mm* mm) {
  return mm->context.asid[cpu];
}

}  // namespace krevo
