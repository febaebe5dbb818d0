// The per-processor CPU descriptor (interim: the fields the library reads; the CPU probe
// fills them).
#pragma once
#include <krevo/smp.h>
#include <krevo/types.h>

namespace krevo {

// Option flags.
constexpr u64 MIPS_CPU_TLB = 1ull << 0;
constexpr u64 MIPS_CPU_HTW = 1ull << 1;      // hardware page-table walker
constexpr u64 MIPS_CPU_XPA = 1ull << 2;      // large physical addresses
constexpr u64 MIPS_CPU_TLBINV = 1ull << 3;   // TLB entries can be invalidated (EntryHi.EHINV)
constexpr u64 MIPS_CPU_SEGMENTS = 1ull << 4;  // segment control (SegCtl0-2)
// Application-specific extensions.
constexpr u32 MIPS_ASE_VZ = 1u << 7;         // virtualisation: guest-control registers

struct cpu_data_entry {
  u64 options;
  u32 ases;
  u32 udelay_val;    // delay-loop value: loops per jiffy of this processor
  u32 processor_id;
  u32 tlbsize;
};

extern cpu_data_entry cpu_data[NR_CPUS];
inline cpu_data_entry& current_cpu_data() { return cpu_data[smp_processor_id()]; }

inline bool cpu_has_htw() { return current_cpu_data().options & MIPS_CPU_HTW; }
inline bool cpu_has_xpa() { return current_cpu_data().options & MIPS_CPU_XPA; }
inline bool cpu_has_tlbinv() { return current_cpu_data().options & MIPS_CPU_TLBINV; }
inline bool cpu_has_guestctl1() { return current_cpu_data().ases & MIPS_ASE_VZ; }
inline bool cpu_has_segments() { return current_cpu_data().options & MIPS_CPU_SEGMENTS; }

}  // namespace krevo
