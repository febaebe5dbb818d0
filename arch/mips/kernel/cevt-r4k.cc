// Clock events of the Count/Compare pair: one device per processor on the timer line
// (processor line 7, interrupt 136), the Compare interrupt's usability test and the
// per-CPU timer action.
#include <krevo/errno.h>
#include <krevo/kernel.h>
#include <krevo/smp.h>
#include "asm/bmips.h"
#include "asm/cpu-info.h"
#include "asm/mipsregs.h"
#include "asm/time.h"

namespace krevo {

namespace {

constexpr int MIPS_CPU_IRQ_BASE = 129;
DEFINE_PER_CPU(clock_event_device, mips_clockevent_device);

// The timer line's pending bit in Cause.
bool compare_pending() { return read_c0_cause() & (1u << (8 + cp0_compare_irq)); }

// Waits until the pending bit reads `want` or 50 counts have passed; true when it does.
bool wait_pending(bool want) {
  u32 start = read_c0_count();
  while (compare_pending() != want)
    if (read_c0_count() - start >= 50) return compare_pending() == want;
  return true;
}

// Cycles of: read Count, write Compare with it, read Count again.
u32 compare_write_cycles() {
  u32 c0 = read_c0_count();
  write_c0_compare(c0);
  return read_c0_count() - c0;
}

void insertion_sort(u32* v, unsigned n) {
  for (unsigned i = 1; i < n; i++)
    for (unsigned j = i; j > 0 && v[j] < v[j - 1]; j--) {
      u32 t = v[j];
      v[j] = v[j - 1];
      v[j - 1] = t;
    }
}

// The least delta a Compare write can be trusted with: twice the median over 5 passes
// of each pass's 4th-smallest of 5 write timings, at least 0x300 counts.
unsigned long calculate_min_delta() {
  u32 passes[5];
  for (u32& pass : passes) {
    u32 samples[5];
    for (u32& s : samples) s = compare_write_cycles();
    insertion_sort(samples, 5);
    pass = samples[3];
  }
  insertion_sort(passes, 5);
  unsigned long d = 2ul * passes[2];
  return d > 0x300 ? d : 0x300;
}

}  // namespace

int cp0_timer_irq_installed;

int null_perf_irq() { return 0; }
int (*perf_irq)() = null_perf_irq;

irq_action c0_compare_irqaction = {
    .handler = c0_compare_interrupt,
    .dev_id = nullptr,
    .next = nullptr,
    .thread_fn = nullptr,
    .irq = 0,
    .flags = IRQ_REQ_SHARED | IRQ_REQ_TIMER | IRQ_REQ_PERCPU | IRQ_REQ_NO_SUSPEND |
             IRQ_REQ_NO_THREAD,
    .name = "timer",
};

int get_c0_compare_int() { return MIPS_CPU_IRQ_BASE + cp0_compare_irq; }

clock_event_device* mips_clockevent_of(unsigned cpu) {
  return &per_cpu(mips_clockevent_device, cpu);
}

int mips_next_event(unsigned long delta, clock_event_device*) {
  u32 cnt = read_c0_count();
  cnt += brcm_fixup_ticks(static_cast<u32>(delta));
  write_c0_compare(cnt);
  int passed = static_cast<s32>(read_c0_count() - cnt) >= 0;
  return passed ? -ETIME : 0;
}

void mips_event_handler(clock_event_device*) {}

irqreturn_t c0_compare_interrupt(int, void*) {
  bool r6 = boot_cpu_data().isa_level & MIPS_CPU_ISA_R6;
  if (cp0_perfcount_irq < 0 && perf_irq() == IRQ_HANDLED && !r6) return IRQ_HANDLED;
  // Release 6 reports the timer in Cause.TI; without it the line cannot be told apart.
  if (r6 && !(read_c0_cause() & (1u << 30))) return IRQ_NONE;
  write_c0_compare(read_c0_compare());
  clock_event_device* cd = this_cpu_ptr(mips_clockevent_device);
  if (cd->event_handler) cd->event_handler(cd);
  return IRQ_HANDLED;
}

int c0_compare_int_usable() {
  // A pending interrupt must clear with a Compare write.
  if (compare_pending()) {
    write_c0_compare(read_c0_count());
    if (!wait_pending(false)) return 0;
  }
  // A point in the future, while the counter has not reached it.
  u32 delta = 16, cnt = 0;
  for (int i = 0; i < 19; i++) {
    cnt = read_c0_count() + delta;
    write_c0_compare(cnt);
    if (static_cast<s32>(read_c0_count() - cnt) < 0) break;
    delta <<= 1;
  }
  while (static_cast<s32>(read_c0_count() - cnt) <= 0) {}
  if (!wait_pending(true)) return 0;
  write_c0_compare(read_c0_count());
  return wait_pending(false) ? 1 : 0;
}

int r4k_clockevent_init() {
  if (!(boot_cpu_data().options & MIPS_CPU_COUNTER) || !mips_hpt_frequency) return -ENXIO;
  if (!c0_compare_int_usable()) return -ENXIO;
  unsigned cpu = smp_processor_id();
  int irq = get_c0_compare_int();
  clock_event_device* cd = &per_cpu(mips_clockevent_device, cpu);
  cd->name = "MIPS";
  cd->features = CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_C3STOP | CLOCK_EVT_FEAT_PERCPU;
  cd->rating = 300;
  cd->irq = irq;
  cd->cpumask = cpumask_of(cpu);
  cd->set_next_event = mips_next_event;
  cd->event_handler = mips_event_handler;
  clockevents_config_and_register(cd, mips_hpt_frequency, calculate_min_delta(), 0x7FFFFFFF);
  if (cp0_timer_irq_installed) return 0;
  cp0_timer_irq_installed = 1;
  (void)setup_irq(static_cast<unsigned>(irq), &c0_compare_irqaction);
  return 0;
}

}  // namespace krevo
