// Processor numbers and per-processor data.
#pragma once
#include <krevo/types.h>
#include "asm/thread_info.h"

namespace krevo {

constexpr unsigned NR_CPUS = 2;

inline unsigned raw_smp_processor_id() { return current_thread_info()->cpu; }
inline unsigned smp_processor_id() { return raw_smp_processor_id(); }

// What is added to a per-CPU address to reach processor cpu's instance: the distance
// from the static per-CPU section to that processor's unit of the first chunk (0 for
// every processor until start-up has laid the chunk out, so that early code reaches the
// section itself).
extern unsigned long __per_cpu_offset[NR_CPUS];

// A per-processor variable: the object is the section's copy (the image every
// processor's instance starts from); on(cpu) is processor cpu's instance.
template <typename T>
struct percpu_var {
  T value;
  T& on(unsigned cpu) {
    return *reinterpret_cast<T*>(reinterpret_cast<uintptr_t>(&value) + __per_cpu_offset[cpu]);
  }
  T& mine() { return on(smp_processor_id()); }
  // The per-CPU pointer (what per_cpu_ptr takes).
  T* ptr() { return &value; }
};

template <typename T>
T* __per_cpu_ptr(percpu_var<T>& v, unsigned cpu) { return &v.on(cpu); }

// Counters kept per processor: an add goes to the running processor's instance as an
// atomic add (so one made just after a move to the other processor still counts), and
// the reader sums them without a lock; a negative sum reads as 0.
template <typename T>
void percpu_count_add(percpu_var<T>& v, T n) { __atomic_fetch_add(&v.mine(), n, __ATOMIC_RELAXED); }
template <typename T>
T percpu_count_sum_positive(percpu_var<T>& v) {
  T sum = 0;
  for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) sum += __atomic_load_n(&v.on(cpu), __ATOMIC_RELAXED);
  return sum < 0 ? 0 : sum;
}

}  // namespace krevo

// The static per-CPU section, bounded by __per_cpu_start and __per_cpu_end
// (krevo/sections.h).
#define DEFINE_PER_CPU(type, name) __attribute__((section("krevo_percpu"))) ::krevo::percpu_var<type> name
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
struct cpumask;
// Runs func(info) on every online processor with interrupts disabled, this one included;
// with wait set, returns once all have run it.
void on_each_cpu(smp_call_func_t func, void* info, int wait);
// Runs func(info) on every other online processor (in its call-function interrupt); with
// wait set, returns once all have run it. 0.
int smp_call_function(smp_call_func_t func, void* info, int wait);
// The same for the online processors of mask other than the caller.
void smp_call_function_many(const cpumask* mask, smp_call_func_t func, void* info, bool wait);
// Runs func(info) on cpu (here, with interrupts disabled, when it is this one); 0, or
// -ENXIO for a processor that is not online.
int smp_call_function_single(int cpu, smp_call_func_t func, void* info, int wait);
// Runs the calls queued for this processor (from its call-function interrupt).
void generic_smp_call_function_single_interrupt();
// How the calls reach another processor: its call-function interrupt (the platform's
// SMP operations).
void arch_send_call_function_ipi_mask(const cpumask* mask);
void arch_send_call_function_single_ipi(int cpu);

}  // namespace krevo
