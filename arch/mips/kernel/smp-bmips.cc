// The BMIPS platform's SMP operations: which hardware thread is logical CPU 0, interrupt
// routing between the threads, starting thread 1 through its relocated reset vector,
// IPIs over the two software interrupt lines, and taking a CPU offline and back.
#include <krevo/cpuhotplug.h>
#include <krevo/errno.h>
#include <krevo/interrupt.h>
#include <krevo/kernel.h>
#include <krevo/lock_guard.h>
#include <krevo/printk.h>
#include <krevo/sched.h>
#include <krevo/spinlock.h>
#include <krevo/string.h>
#include "asm/bmips.h"
#include "asm/hosted_stack.h"
#include "asm/io.h"
#include "asm/mipsregs.h"
#include "asm/ptrace.h"
#include "asm/smp.h"
#include "asm/thread_info.h"
#include "asm/time.h"
#include "asm/tlbflush.h"
#include "asm/traps.h"

// The relocated vectors (MIPS code assembled at build time).
extern "C" const char bmips_reset_nmi_vec[], bmips_reset_nmi_vec_end[];
extern "C" const char bmips_smp_int_vec[], bmips_smp_int_vec_end[];

namespace krevo {

int bmips_smp_enabled = 1;
unsigned long bmips_tp1_irqs = 0x800;
unsigned long bmips_smp_boot_sp;
unsigned long bmips_smp_boot_gp;
cpumask_t bmips_booted_mask;
int bmips_cpu_offset;

namespace {

constexpr u32 C_SW0 = 1u << 8, C_SW1 = 1u << 9, CAUSEF_IV_BIT = 1u << 23;
constexpr u32 IE_SW0 = 1u << 8, IE_SW1 = 1u << 9, IE_IRQ5 = 1u << 15;

DEFINE_PER_CPU(u32, ipi_action_mask);
DEFINE_SPINLOCK(ipi_lock);

uintptr_t bmips_cbr() { return (read_c0(CP0_BRCM, 6) & 0xFFFC0000u) | 0x80000000u; }

u32 addr32(const void* p) { return static_cast<u32>(reinterpret_cast<uintptr_t>(p)); }

// Gates the reset vector calls: the upper-memory window set-up (a routine: returns to
// ra), and the secondary entry, which moves onto the boot stack for good.
void xks01_gate(u32) {
  bmips_enable_xks01();
  hw_regs* r = hw_get_regs();
  r->pc = r->gpr[31];
}

void secondary_on_stack(void*) {
  hosted_stack_switch_end(nullptr);
  start_secondary();
}

void secondary_entry_gate(u32) {
  hw_regs* r = hw_get_regs();
  uintptr_t sp = r->gpr[29];
  uintptr_t gp = r->gpr[28];
  hw_set_gp(static_cast<u32>(gp));
  void* save = nullptr;
  hosted_stack_switch_begin(&save, reinterpret_cast<void*>(gp), THREAD_SIZE);
  krevo_call_on_stack(sp, secondary_on_stack, nullptr);
}

// The gate addresses: words of the kernel image that no MIPS code runs.
u32 xks01_gate_addr() { return addr32(reinterpret_cast<const void*>(&xks01_gate)); }
u32 secondary_gate_addr() { return addr32(reinterpret_cast<const void*>(&secondary_entry_gate)); }

void bmips43xx_send_ipi_single(int cpu, unsigned int action) {
  SpinLockIrqSave g(ipi_lock);
  write_c0_cause(read_c0_cause() | (cpu ? C_SW1 : C_SW0));
  per_cpu(ipi_action_mask, cpu) |= action;
  hw_sync();  // hazard barrier
}

void bmips43xx_send_ipi_mask(const cpumask* mask, unsigned int action) {
  unsigned i;
  for_each_cpu(i, mask) bmips43xx_send_ipi_single(static_cast<int>(i), action);
}

void bmips5000_send_ipi_single(int cpu, unsigned int action) {
  u32 v = (static_cast<u32>(cpu + bmips_cpu_offset) << 9) | 0x3000u;
  if (action == SMP_CALL_FUNCTION) v |= 0x100u;
  write_c0(CP0_BRCM, 2, v);
}

void bmips5000_send_ipi_mask(const cpumask* mask, unsigned int action) {
  unsigned i;
  for_each_cpu(i, mask) bmips5000_send_ipi_single(static_cast<int>(i), action);
}

irqreturn_t bmips43xx_ipi_interrupt(int irq, void*) {
  unsigned n = static_cast<unsigned>(irq) - 129;
  u32 action;
  {
    SpinLockIrqSave g(ipi_lock);
    action = this_cpu_read(ipi_action_mask);
    per_cpu(ipi_action_mask, n) = 0;
    write_c0_cause(read_c0_cause() & ~(1u << (8 + n)));
  }
  if (action & SMP_RESCHEDULE_YOURSELF) scheduler_ipi();
  if (action & SMP_CALL_FUNCTION) generic_smp_call_function_single_interrupt();
  return IRQ_HANDLED;
}

void bmips_smp_setup() {
  write_c0(CP0_BRCM, 2, read_c0(CP0_BRCM, 2) & ~0x30u);
  write_c0(CP0_BRCM, 0, read_c0(CP0_BRCM, 0) | 0x30000u);
  int boot_cpu = static_cast<int>(read_c0(CP0_BRCM, 3) >> 31);
  u32 route = read_c0(CP0_BRCM, 1) & ~(0x1Fu << 27);
  route |= (boot_cpu == 0 ? 0x02u : 0x1Du) << 27;
  write_c0(CP0_BRCM, 1, route | (1u << 15) | (1u << 16));
  int max_cpus = bmips_smp_enabled ? 2 : 1;
  if (!board_ebase_setup) board_ebase_setup = bmips_ebase_setup;
  __cpu_number_map[boot_cpu] = 0;
  __cpu_logical_map[0] = boot_cpu;
  for (int i = 0; i < 2; i++) set_cpu_possible(i, false), set_cpu_present(i, false);
  for (int i = 0; i < max_cpus; i++) {
    if (i) {
      __cpu_number_map[1 - boot_cpu] = i;
      __cpu_logical_map[i] = 1 - boot_cpu;
    }
    set_cpu_possible(i, true);
    set_cpu_present(i, true);
  }
}

void bmips_prepare_cpus(unsigned int) {
  if (request_irq(129, bmips43xx_ipi_interrupt, IRQ_REQ_PERCPU, "smp_ipi0", nullptr))
    panic("Can't request IPI0 interrupt");
  if (request_irq(130, bmips43xx_ipi_interrupt, IRQ_REQ_PERCPU, "smp_ipi1", nullptr))
    panic("Can't request IPI1 interrupt");
}

int bmips_boot_secondary(int cpu, task_struct* idle) {
  auto* ti = static_cast<thread_info*>(idle->stack);
  bmips_smp_boot_gp = reinterpret_cast<unsigned long>(ti);
  bmips_smp_boot_sp = reinterpret_cast<unsigned long>(ti) + THREAD_SIZE - 32 - sizeof(pt_regs);
  smp_mb();
  pr_info("SMP: Booting CPU%d...\n", cpu);
  int thread = cpu_logical_map(cpu);
  if (cpumask_test_cpu(static_cast<unsigned>(cpu), &bmips_booted_mask)) {
    bmips_set_reset_vec(thread, BMIPS_RELO_VECTOR);
    bmips43xx_send_ipi_single(cpu, 0);
  } else {
    bmips_set_reset_vec(thread, BMIPS_RELO_VECTOR_FIRST);
    if (thread == 1) write_c0(CP0_BRCM, 2, read_c0(CP0_BRCM, 2) | 1u);
    cpumask_set_cpu(static_cast<unsigned>(cpu), &bmips_booted_mask);
  }
  return 0;
}

void bmips_init_secondary() {
  write_c0_cause(read_c0_cause() & ~(smp_processor_id() ? C_SW1 : C_SW0));
}

void bmips_smp_finish() {
  pr_info("SMP: CPU%d is running\n", smp_processor_id());
  write_c0_compare(read_c0_count() + mips_hpt_frequency / 1000);
  write_c0_status(read_c0_status() | static_cast<u32>(bmips_tp1_irqs) | IE_SW0 | IE_SW1 | IE_IRQ5 |
                  ST0_IE);
}

// The level-1 controller's blocks (thread 0, thread 1) in the register window, with the
// mask-status, mask-set and mask-clear words.
constexpr uintptr_t L1_BLOCK[2] = {0x90411400u, 0x90411600u};
constexpr uintptr_t L1_MASK_STATUS = 0x0C, L1_MASK_SET = 0x18, L1_MASK_CLEAR = 0x24;
constexpr unsigned L1_WORDS = 3;

void l1_write(uintptr_t reg, u32 v) {
  __raw_writel(v, reg);
  (void)__raw_readl(reg);  // every mask write is read back
}

// A thread going down hands the sources it serves to the other: unmasked there exactly
// where the leaving thread had them unmasked, masked on the leaving one, and served by
// the other from now on (nothing would serve them on an offline thread).
void bmips_move_irqs_away(unsigned leaving) {
  unsigned stays = 1 - leaving;
  for (unsigned w = 0; w < L1_WORDS; w++) {
    u32 open = ~__raw_readl(L1_BLOCK[leaving] + L1_MASK_STATUS + 4 * w);
    if (!open) continue;
    l1_write(L1_BLOCK[stays] + L1_MASK_CLEAR + 4 * w, open);
    l1_write(L1_BLOCK[leaving] + L1_MASK_SET + 4 * w, open);
    for (unsigned b = 0; b < 32; b++)
      if (open & (1u << b)) next_cpu[32 * w + b + 1] = stays;
  }
}

int bmips_cpu_disable() {
  unsigned cpu = smp_processor_id();
  if (cpu == 0) return -EBUSY;
  pr_info("SMP: CPU%d is offline\n", cpu);
  bmips_move_irqs_away(static_cast<unsigned>(cpu_logical_map(static_cast<int>(cpu))));
  set_cpu_online(cpu, false);
  calculate_cpu_foreign_map();
  cpumask_clear_cpu(cpu, &cpu_callin_map);
  write_c0_status(read_c0_status() & ~IE_IRQ5);
  local_flush_tlb_all();
  hw_icache_invalidate(0x80000000u, 0x10000000u);
  return 0;
}

void bmips_cpu_die(unsigned int) {}

}  // namespace

const plat_smp_ops bmips43xx_smp_ops = {
    .send_ipi_single = bmips43xx_send_ipi_single,
    .send_ipi_mask = bmips43xx_send_ipi_mask,
    .init_secondary = bmips_init_secondary,
    .smp_finish = bmips_smp_finish,
    .boot_secondary = bmips_boot_secondary,
    .smp_setup = bmips_smp_setup,
    .prepare_cpus = bmips_prepare_cpus,
    .cpu_disable = bmips_cpu_disable,
    .cpu_die = bmips_cpu_die,
};

const plat_smp_ops bmips5000_smp_ops = {
    .send_ipi_single = bmips5000_send_ipi_single,
    .send_ipi_mask = bmips5000_send_ipi_mask,
    .init_secondary = bmips_init_secondary,
    .smp_finish = bmips_smp_finish,
    .boot_secondary = bmips_boot_secondary,
    .smp_setup = bmips_smp_setup,
    .prepare_cpus = bmips_prepare_cpus,
    .cpu_disable = bmips_cpu_disable,
    .cpu_die = bmips_cpu_die,
};

void bmips_set_reset_vec(int thread, u32 val) {
  uintptr_t reg = bmips_cbr() + (thread ? 0x38000u : 0x30000u);
  __raw_writel(val, reg);
  smp_mb();
  hw_sync();
}

void bmips_wr_vec(unsigned long dst, const char* start, const char* end) {
  memcpy(reinterpret_cast<void*>(dst), start, static_cast<size_t>(end - start));
  hw_icache_invalidate(static_cast<u32>(dst), static_cast<u32>(end - start));
}

void bmips_nmi_handler_setup() {
  bmips_wr_vec(0x80000000ul, bmips_reset_nmi_vec, bmips_reset_nmi_vec_end);
  bmips_wr_vec(0x80000380ul, bmips_smp_int_vec, bmips_smp_int_vec_end);
  // The reset vector's last four words: where it finds the boot stack and thread
  // information, and the two routines it calls.
  u32* lit =
      reinterpret_cast<u32*>(0x80000000ul + (bmips_reset_nmi_vec_end - bmips_reset_nmi_vec)) - 4;
  lit[0] = addr32(&bmips_smp_boot_sp);
  lit[1] = addr32(&bmips_smp_boot_gp);
  lit[2] = xks01_gate_addr();
  lit[3] = secondary_gate_addr();
  hw_icache_invalidate(addr32(lit), 16);
  hw_bind_gate(xks01_gate_addr(), xks01_gate);
  hw_bind_gate(secondary_gate_addr(), secondary_entry_gate);
}

void bmips_ebase_setup() {
  bmips_set_reset_vec(0, BMIPS_RELO_VECTOR);
  board_nmi_handler_setup = bmips_nmi_handler_setup;
  ebase = 0x80000400ul;
}

void play_dead() {
  idle_task_exit();
  // The data cache holds nothing on this board: nothing to write back.
  write_c0_cause(read_c0_cause() & ~(C_SW0 | C_SW1 | CAUSEF_IV_BIT));
  u32 st = read_c0_status();
  st |= ST0_BEV | IE_SW0 | IE_SW1 | ST0_IE;
  st &= ~(IE_IRQ5 | static_cast<u32>(bmips_tp1_irqs));
  write_c0_status(st);
  // Gone: from here on a wake-up IPI stays pending until the wait.
  cpu_report_death();
  hw_wait();
  // Woken: start again on the boot stack and thread information.
  hw_set_gp(static_cast<u32>(bmips_smp_boot_gp));
  void* save = nullptr;
  hosted_stack_switch_begin(&save, reinterpret_cast<void*>(bmips_smp_boot_gp), THREAD_SIZE);
  krevo_call_on_stack(bmips_smp_boot_sp, secondary_on_stack, nullptr);
}

}  // namespace krevo
