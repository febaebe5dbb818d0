// Processor bring-up and the processor masks of the two BMIPS hardware threads: the
// platform's SMP operations, the secondary start-up path, inter-processor interrupts and
// TLB shoot-downs.
#pragma once
#include <krevo/cpumask.h>
#include <krevo/smp.h>
#include <krevo/types.h>
#include "asm/smp-ops.h"

namespace krevo {

struct task_struct;
struct mm_struct;
struct vm_area_struct;

// The thread and core siblings, and the CPUs whose TLBs are not this one's (one online
// CPU per core, less this CPU's siblings).
extern cpumask_t cpu_sibling_map[NR_CPUS];
extern cpumask_t cpu_core_map[NR_CPUS];
extern cpumask_t cpu_foreign_map[NR_CPUS];
// CPUs that have reached their start-up path; coherent CPUs; CPUs whose topology is
// recorded.
extern cpumask_t cpu_callin_map;
extern cpumask_t cpu_coherent_mask;
extern cpumask_t cpu_sibling_setup_map;
extern cpumask_t cpu_core_setup_map;

// Logical CPU number <-> hardware thread number.
extern int __cpu_number_map[NR_CPUS];
extern int __cpu_logical_map[NR_CPUS];
inline int cpu_number_map(int thread) { return __cpu_number_map[thread]; }
inline int cpu_logical_map(int cpu) { return __cpu_logical_map[cpu]; }

// IPI actions.
constexpr unsigned SMP_RESCHEDULE_YOURSELF = 0x1;
constexpr unsigned SMP_CALL_FUNCTION = 0x2;

void smp_prepare_boot_cpu();
void smp_prepare_cpus(unsigned int max_cpus);
// Boots cpu with its idle task and waits until it has called in; 0.
int __cpu_up(unsigned int cpu, task_struct* idle);
// The first kernel code of a secondary CPU (entered on its idle task's stack).
[[noreturn]] void start_secondary();
void smp_cpus_done(unsigned int max_cpus);
int setup_profiling_timer(unsigned int multiplier);
// Asks every other processor to stop (with interrupts off, for good); does not wait.
void smp_send_stop();
void calculate_cpu_foreign_map();
void smp_send_reschedule(int cpu);
// The end of an offline CPU's idle loop: waits for the wake-up IPI, then starts the CPU
// again (never returns).
[[noreturn]] void play_dead();

// TLB shoot-downs across the CPUs, and the routines the other CPUs run for them.
void flush_tlb_all();
void flush_tlb_mm(mm_struct* mm);
void flush_tlb_range(vm_area_struct* vma, unsigned long start, unsigned long end);
void flush_tlb_kernel_range(unsigned long start, unsigned long end);
void flush_tlb_page(vm_area_struct* vma, unsigned long page);
void flush_tlb_one(unsigned long vaddr);
void flush_tlb_all_ipi(void* info);
void flush_tlb_mm_ipi(void* mm);
void flush_tlb_range_ipi(void* info);
void flush_tlb_kernel_range_ipi(void* info);
void flush_tlb_page_ipi(void* info);
void flush_tlb_one_ipi(void* info);

// The level-1 interrupt controller's choice of thread for each source (the controller
// code's; the thread an interrupt may be unmasked on).
extern u32 next_cpu[161];

// BMIPS platform state and routines.
extern int bmips_smp_enabled;
extern unsigned long bmips_tp1_irqs;
extern unsigned long bmips_smp_boot_sp;
extern unsigned long bmips_smp_boot_gp;
extern cpumask_t bmips_booted_mask;
extern int bmips_cpu_offset;
void bmips_nmi_handler_setup();
void bmips_wr_vec(unsigned long dst, const char* start, const char* end);
void bmips_set_reset_vec(int thread, u32 val);
// The relocation register values: a thread's first start, and later ones.
constexpr u32 BMIPS_RELO_VECTOR_FIRST = 0xA0080800;
constexpr u32 BMIPS_RELO_VECTOR = 0x80080800;

}  // namespace krevo
