// The MIPS SMP glue: the platform's SMP operations, the processor masks and topology, the
// secondary CPU's start-up path, stopping CPUs and TLB shoot-downs across CPUs.
#include <krevo/cpuhotplug.h>
#include <krevo/kernel.h>
#include <krevo/preempt.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/spinlock.h>
#include "asm/cpu-info.h"
#include "asm/delay.h"
#include "asm/irqflags.h"
#include "asm/smp.h"
#include "asm/time.h"
#include "asm/tlbflush.h"
#include "asm/traps.h"

namespace krevo {

cpumask_t cpu_sibling_map[NR_CPUS];
cpumask_t cpu_core_map[NR_CPUS];
cpumask_t cpu_foreign_map[NR_CPUS];
cpumask_t cpu_callin_map;
cpumask_t cpu_coherent_mask;
cpumask_t cpu_sibling_setup_map;
cpumask_t cpu_core_setup_map;
int __cpu_number_map[NR_CPUS];
int __cpu_logical_map[NR_CPUS];

const plat_smp_ops* mp_ops;

namespace {

// Threads per core: both BMIPS threads share one core.
constexpr unsigned kSmtPerCore = 2;

void set_cpu_sibling_map(unsigned cpu) {
  cpumask_set_cpu(cpu, &cpu_sibling_setup_map);
  if (kSmtPerCore > 1) {
    unsigned i;
    for_each_cpu(i, &cpu_sibling_setup_map) {
      if (cpu_data[cpu].package == cpu_data[i].package && cpu_data[cpu].core == cpu_data[i].core) {
        cpumask_set_cpu(i, &cpu_sibling_map[cpu]);
        cpumask_set_cpu(cpu, &cpu_sibling_map[i]);
      }
    }
  } else {
    cpumask_set_cpu(cpu, &cpu_sibling_map[cpu]);
  }
}

void set_cpu_core_map(unsigned cpu) {
  cpumask_set_cpu(cpu, &cpu_core_setup_map);
  unsigned i;
  for_each_cpu(i, &cpu_core_setup_map) {
    if (cpu_data[cpu].package == cpu_data[i].package) {
      cpumask_set_cpu(i, &cpu_core_map[cpu]);
      cpumask_set_cpu(cpu, &cpu_core_map[i]);
    }
  }
}

void stop_this_cpu(void*) {
  set_cpu_online(smp_processor_id(), false);
  calculate_cpu_foreign_map();
  local_irq_disable();
  // With interrupts off nothing is taken here; the relax is where the board can stop the
  // processor.
  for (;;) cpu_relax();
}

// Whether mm is used only by the current task: then the other CPUs need no IPI, only a
// fresh ASID when they next run it.
bool mm_is_current_only(mm_struct* mm) {
  return atomic_read(&mm->mm_users) == 1 && current->mm == mm;
}

// Resets mm's ASID on every other online CPU that has one.
void drop_other_asids(mm_struct* mm, u32 value) {
  unsigned cpu;
  for_each_online_cpu(cpu) if (cpu != smp_processor_id() && cpu_context(cpu, mm))
      cpu_context(cpu, mm) = value;
}

struct flush_tlb_data {
  vm_area_struct* vma;
  unsigned long addr1;
  unsigned long addr2;
};

}  // namespace

void register_smp_ops(const plat_smp_ops* ops) {
  if (mp_ops) pr_warn("Overriding previously set SMP ops\n");
  mp_ops = ops;
}

void calculate_cpu_foreign_map() {
  cpumask_t temp;
  cpumask_clear(&temp);
  unsigned i, k;
  for_each_online_cpu(i) {
    bool core_present = false;
    for_each_cpu(k, &temp) {
      if (cpu_data[i].package == cpu_data[k].package && cpu_data[i].core == cpu_data[k].core) {
        core_present = true;
        break;
      }
    }
    if (!core_present) cpumask_set_cpu(i, &temp);
  }
  for_each_online_cpu(i) cpumask_andnot(&cpu_foreign_map[i], &temp, &cpu_sibling_map[i]);
}

void smp_prepare_boot_cpu() {
  set_cpu_possible(0, true);
  set_cpu_online(0, true);
  cpumask_set_cpu(0, &cpu_callin_map);
}

void smp_prepare_cpus(unsigned int max_cpus) {
  unsigned cpu;
  for_each_possible_cpu(cpu) cpu_context(cpu, &init_mm) = 0;
  current_thread_info()->cpu = 0;
  if (mp_ops && mp_ops->prepare_cpus) mp_ops->prepare_cpus(max_cpus);
  set_cpu_sibling_map(0);
  set_cpu_core_map(0);
  calculate_cpu_foreign_map();
  cpumask_copy(&cpu_coherent_mask, cpu_possible_mask);
}

int __cpu_up(unsigned int cpu, task_struct* idle) {
  (void)mp_ops->boot_secondary(static_cast<int>(cpu), idle);
  // No time limit: a CPU that never calls in leaves this waiting.
  while (!cpumask_test_cpu(cpu, &cpu_callin_map)) {
    udelay(100);
    schedule();
  }
  return 0;
}

void start_secondary() {
  cpu_probe();
  per_cpu_trap_init(false);
  (void)r4k_clockevent_init();
  mp_ops->init_secondary();
  cpu_report();
  unsigned cpu = smp_processor_id();
  // Until the delay loop is calibrated per processor, it is the boot processor's.
  cpu_data[cpu].udelay_val = cpu_data[0].udelay_val;

  cpumask_set_cpu(cpu, &cpu_coherent_mask);
  notify_cpu_starting(cpu);
  cpumask_set_cpu(cpu, &cpu_callin_map);
  set_cpu_online(cpu, true);
  set_cpu_sibling_map(cpu);
  set_cpu_core_map(cpu);
  calculate_cpu_foreign_map();

  WARN_ON_ONCE(!irqs_disabled());
  mp_ops->smp_finish();
  cpu_startup_entry(CPUHP_AP_ONLINE_IDLE);
}

void smp_cpus_done(unsigned int) {}
int setup_profiling_timer(unsigned int) { return 0; }

void smp_send_stop() { (void)smp_call_function(stop_this_cpu, nullptr, 0); }

void smp_send_reschedule(int cpu) { mp_ops->send_ipi_single(cpu, SMP_RESCHEDULE_YOURSELF); }

void arch_send_call_function_single_ipi(int cpu) {
  if (mp_ops) mp_ops->send_ipi_single(cpu, SMP_CALL_FUNCTION);
}

void arch_send_call_function_ipi_mask(const cpumask* mask) {
  if (mp_ops) mp_ops->send_ipi_mask(mask, SMP_CALL_FUNCTION);
}

// --- TLB shoot-down --------------------------------------------------------------------

void flush_tlb_all_ipi(void*) { local_flush_tlb_all(); }
void flush_tlb_mm_ipi(void* mm) { local_flush_tlb_mm(static_cast<mm_struct*>(mm)); }
void flush_tlb_range_ipi(void* info) {
  auto* fd = static_cast<flush_tlb_data*>(info);
  local_flush_tlb_range(fd->vma, fd->addr1, fd->addr2);
}
void flush_tlb_kernel_range_ipi(void* info) {
  auto* fd = static_cast<flush_tlb_data*>(info);
  local_flush_tlb_kernel_range(fd->addr1, fd->addr2);
}
void flush_tlb_page_ipi(void* info) {
  auto* fd = static_cast<flush_tlb_data*>(info);
  local_flush_tlb_page(fd->vma, fd->addr1);
}
void flush_tlb_one_ipi(void* info) { local_flush_tlb_one(reinterpret_cast<unsigned long>(info)); }

void flush_tlb_all() { on_each_cpu(flush_tlb_all_ipi, nullptr, 1); }

void flush_tlb_mm(mm_struct* mm) {
  preempt_disable();
  if (mm_is_current_only(mm))
    drop_other_asids(mm, 0);
  else
    (void)smp_call_function(flush_tlb_mm_ipi, mm, 1);
  local_flush_tlb_mm(mm);
  preempt_enable();
}

void flush_tlb_range(vm_area_struct* vma, unsigned long start, unsigned long end) {
  mm_struct* mm = vma->owner;
  preempt_disable();
  if (mm_is_current_only(mm)) {
    drop_other_asids(mm, (vma->flags & VM_EXEC) ? 0 : 1);
  } else {
    flush_tlb_data fd = {vma, start, end};
    (void)smp_call_function(flush_tlb_range_ipi, &fd, 1);
  }
  local_flush_tlb_range(vma, start, end);
  preempt_enable();
}

void flush_tlb_kernel_range(unsigned long start, unsigned long end) {
  flush_tlb_data fd = {nullptr, start, end};
  on_each_cpu(flush_tlb_kernel_range_ipi, &fd, 1);
}

void flush_tlb_page(vm_area_struct* vma, unsigned long page) {
  mm_struct* mm = vma->owner;
  preempt_disable();
  if (mm_is_current_only(mm)) {
    drop_other_asids(mm, 1);
  } else {
    flush_tlb_data fd = {vma, page, 0};
    (void)smp_call_function(flush_tlb_page_ipi, &fd, 1);
  }
  local_flush_tlb_page(vma, page);
  preempt_enable();
}

void flush_tlb_one(unsigned long vaddr) {
  (void)smp_call_function(flush_tlb_one_ipi, reinterpret_cast<void*>(vaddr), 1);
  local_flush_tlb_one(vaddr);
}

}  // namespace krevo
