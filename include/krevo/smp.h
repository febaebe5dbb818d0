// Processor numbers and per-processor data.
#pragma once
#include <krevo/types.h>
#include "asm/thread_info.h"

namespace krevo {

constexpr unsigned NR_CPUS = 2;

inline unsigned raw_smp_processor_id() { return current_thread_info()->cpu; }
inline unsigned smp_processor_id() { return raw_smp_processor_id(); }

// Per-processor variables: one instance per processor.
template <typename T>
struct percpu_var {
  T slot[NR_CPUS];
  T& on(unsigned cpu) { return slot[cpu]; }
  T& mine() { return slot[smp_processor_id()]; }
};

template <typename T>
T* __per_cpu_ptr(percpu_var<T>& v, unsigned cpu) { return &v.on(cpu); }

}  // namespace krevo

#define DEFINE_PER_CPU(type, name) ::krevo::percpu_var<type> name
#define DECLARE_PER_CPU(type, name) extern ::krevo::percpu_var<type> name
#define per_cpu(var, cpu) ((var).on(cpu))
// per_cpu_ptr and this_cpu_ptr also take the addresses of dynamic per-processor areas
// (krevo/percpu.h).
#define per_cpu_ptr(var, cpu) (::krevo::__per_cpu_ptr((var), (cpu)))
#define this_cpu_ptr(var) (::krevo::__per_cpu_ptr((var), ::krevo::smp_processor_id()))
#define this_cpu_read(var) ((var).mine())
#define this_cpu_write(var, v) ((var).mine() = (v))

namespace krevo {

using smp_call_func_t = void (*)(void* info);
// Runs func(info) on every online processor with interrupts disabled, this one included;
// with wait set, returns once all have run it.
void on_each_cpu(smp_call_func_t func, void* info, int wait);

}  // namespace krevo
