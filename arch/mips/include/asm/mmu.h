// The MIPS part of an address space: its ASID on each processor.
#pragma once
#include <krevo/smp.h>
#include <krevo/types.h>

namespace krevo {

struct mm_context_t {
  u32 asid[NR_CPUS];  // 0: none on that processor yet
};

}  // namespace krevo

// The ASID the address space has on a processor.
#define cpu_context(cpu, mm) ((mm)->context.asid[cpu])
