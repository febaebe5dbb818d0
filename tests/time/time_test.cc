// Time sources: the Count rate measured against the wake-up timer, the wake-up timer as
// clock source and persistent clock, the Count/Compare clock events and their interrupt,
// the vDSO data page and the vDSO code image.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "host_clocks_off.h"
#include "host_errno_off.h"
#include <krevo/errno.h>
#include <krevo/interrupt.h>
#include <krevo/irq.h>
#include <krevo/mm.h>
#include <krevo/percpu_counter.h>
#include <krevo/rwsem.h>
#include <krevo/sched.h>
#include <krevo/tick.h>
#include <krevo/timekeeper_internal.h>
#include "krevo_test.h"
#include "asm/irq.h"
#include "asm/traps.h"
#include "log_capture.h"
#include "asm/cpu-info.h"
#include "asm/io.h"
#include "asm/mipsregs.h"
#include "asm/time.h"
#include "asm/pgtable.h"
#include "asm/vdso.h"
#include "asm/pgtable.h"

using namespace krevo;
using krevo_test::KernelEnv;

namespace {

sim::Settings virtual_board() {
  sim::Settings s = KernelEnv::small_board();
  s.clock = sim::Clock::Mode::Virtual;
  return s;
}

// A board on the virtual clock with the interrupt core set up as start-up leaves it.
struct VirtualBoard {
  KernelEnv e{virtual_board()};
  VirtualBoard() {
    e.run([] {
      cpu_probe();
      per_cpu_trap_init(true);  // the timer's line
      early_irq_init();
      arch_init_irq();
    });
  }
  KernelEnv& env() { return e; }
};

constexpr u32 kCausePendingIp7 = 1u << 15;

// Reading Count moves the virtual clock; reading Cause alone would not.
void wait_timer_pending() {
  while (!(read_c0_cause() & kCausePendingIp7)) (void)read_c0_count();
}

// --- Measurement and the wake-up timer ------------------------------------------------

KERNEL_TEST_ON(VirtualBoard, Time, MeasurementFindsTheCounterRate) {
  LogCapture log;
  plat_time_init();
  EXPECT_NE(log.text().find("Measuring MIPS counter frequency...\n"), std::string::npos);
  // 20 ms measured by 27 MHz reads that each cost board time: the count overshoots by
  // at most a few reads.
  EXPECT_NE(log.text().find("Detected MIPS clock frequency: 810 MHz (405.0"), std::string::npos)
      << log.text();
  EXPECT_GE(brcm_cpu_khz, 810000u);
  EXPECT_LT(brcm_cpu_khz, 810020u);
  EXPECT_GE(mips_hpt_frequency, 405000000u);
  EXPECT_LT(mips_hpt_frequency, 405010000u);
  EXPECT_EQ(list_entry(clocksource_list.next, clocksource, list), &clocksource_wktmr);
  EXPECT_EQ(clocksource_wktmr.rating, 250);
  EXPECT_STREQ(clocksource_wktmr.name, "wktmr");
  EXPECT_EQ(clocksource_wktmr.mask, ~0ull);
  EXPECT_EQ(clocksource_wktmr.archdata.vdso_clock_mode, VDSO_CLOCK_NONE);
  // The registered factors turn one second of 27 MHz ticks into 10^9 ns.
  u64 ns = (static_cast<u64>(WKTMR_FREQ) * clocksource_wktmr.mult) >> clocksource_wktmr.shift;
  EXPECT_NEAR(static_cast<double>(ns), 1e9, 1e3);
}

KERNEL_TEST(Time, CounterRateFromTheMeasuredCount) {
  LogCapture log;
  brcm_set_counter_rate(8100000);
  EXPECT_EQ(log.text(), "Detected MIPS clock frequency: 810 MHz (405.000 MHz counter)\n");
  EXPECT_EQ(brcm_cpu_khz, 810000u);
  EXPECT_EQ(mips_hpt_frequency, 405000000u);
  log.clear();
  brcm_set_counter_rate(5400123);
  EXPECT_EQ(log.text(), "Detected MIPS clock frequency: 540 MHz (270.006 MHz counter)\n");
  EXPECT_EQ(brcm_cpu_khz, 540012u);
}

TEST(Time, WakeTimerTicksBetweenReadings) {
  struct Case {
    wktmr_time t, now;
    u32 ticks;
  } cases[] = {
      {{5, 26999000}, {6, 1000}, 2000},  // across a seconds boundary
      {{5, 1000}, {5, 28000}, 27000},
      {{5, 1000}, {5, 1000}, 0},
      {{5, 1000}, {7, 1000}, 2 * WKTMR_FREQ},
  };
  for (const Case& c : cases)
    EXPECT_EQ(wktmr_ticks_between(&c.t, &c.now), c.ticks) << c.t.sec << "." << c.t.pre;
}

KERNEL_TEST_ON(VirtualBoard, Time, WakeTimerReadsAndPersistentClock) {
  // A new second starts when the counter is written; 1 ms later the timer reads 5 s and
  // about 27,000 ticks.
  __raw_writel(5, uintptr_t{0x10408E84u + 0x80000000u});
  u32 c = read_c0_count();
  while (read_c0_count() - c < 405000) {}
  wktmr_time t;
  wktmr_read(&t);
  EXPECT_EQ(t.sec, 5u);
  EXPECT_GE(t.pre, 27000u);
  EXPECT_LT(t.pre, 27100u);
  krevo::timespec ts;
  read_persistent_clock(&ts);
  EXPECT_EQ(ts.tv_sec, 5);
  EXPECT_EQ(ts.tv_nsec % 37, 0);
  EXPECT_GE(ts.tv_nsec, 27000 * 37);
  EXPECT_LT(ts.tv_nsec, 27200 * 37);
  cycle_t cs = wktmr_cs_read(&clocksource_wktmr);
  EXPECT_GE(cs, 5ull * WKTMR_FREQ + 27000);
  EXPECT_LT(cs, 5ull * WKTMR_FREQ + 27300);
  EXPECT_EQ(update_persistent_clock(ts), -ENODEV);
  EXPECT_EQ(rtc_mips_set_mmss(1), -ENODEV);
  EXPECT_EQ(rtc_mips_set_time(1), -ENODEV);
}

// --- Clock events ---------------------------------------------------------------------

KERNEL_TEST_ON(VirtualBoard, Time, CompareInterruptIsUsable) {
  EXPECT_EQ(c0_compare_int_usable(), 1);
  EXPECT_FALSE(read_c0_cause() & kCausePendingIp7);
  EXPECT_EQ(get_c0_compare_int(), 136);
}

KERNEL_TEST_ON(VirtualBoard, Time, NextEventInThePastReportsETime) {
  u32 before = read_c0_count();
  EXPECT_EQ(mips_next_event(0, nullptr), -ETIME);
  u32 cmp = read_c0_compare();
  EXPECT_GE(cmp - before, 0u);
  EXPECT_LT(cmp - before, 1000u);  // written, with Count at the time of the call
  before = read_c0_count();
  EXPECT_EQ(mips_next_event(100000, nullptr), 0);
  EXPECT_GE(read_c0_compare() - before, 100000u);
  EXPECT_LT(read_c0_compare() - before, 101000u);
}

int events_seen[NR_CPUS];
void count_event(clock_event_device* dev) { events_seen[dev->cpumask == cpumask_of(1)]++; }

TEST(Time, ClockEventsOnBothProcessorsShareOneTimerAction) {
  KernelEnv env(virtual_board());
  int ret[2] = {1, 1};
  env.run([] {
    cpu_probe();
    per_cpu_trap_init(true);  // the timer's line
    early_irq_init();
    arch_init_irq();
    mips_hpt_frequency = 405000000;
  });
  env.run_both([&] { ret[0] = r4k_clockevent_init(); }, [&] { ret[1] = r4k_clockevent_init(); });
  EXPECT_EQ(ret[0], 0);
  EXPECT_EQ(ret[1], 0);
  for (unsigned cpu = 0; cpu < 2; cpu++) {
    clock_event_device* cd = mips_clockevent_of(cpu);
    EXPECT_EQ(tick_get_device(cpu)->evtdev, cd);
    EXPECT_STREQ(cd->name, "MIPS");
    EXPECT_EQ(cd->rating, 300);
    EXPECT_EQ(cd->irq, 136);
    EXPECT_EQ(cd->features, CLOCK_EVT_FEAT_ONESHOT | CLOCK_EVT_FEAT_C3STOP | CLOCK_EVT_FEAT_PERCPU);
    EXPECT_EQ(cd->cpumask, cpumask_of(cpu));
    EXPECT_GE(cd->min_delta_ticks, 0x300u);
    EXPECT_EQ(cd->max_delta_ticks, 0x7FFFFFFFu);
    EXPECT_EQ(cd->set_next_event, mips_next_event);
  }
  EXPECT_EQ(cp0_timer_irq_installed, 1);
  EXPECT_EQ(c0_compare_irqaction.irq, 136u);
  EXPECT_EQ(c0_compare_irqaction.next, nullptr);  // installed once
  EXPECT_STREQ(c0_compare_irqaction.name, "timer");

  // The interrupt acknowledges by rewriting Compare and runs this CPU's event handler.
  events_seen[0] = events_seen[1] = 0;
  auto fire = [] {
    clock_event_device* cd = mips_clockevent_of(smp_processor_id());
    void (*handler)(clock_event_device*) = cd->event_handler;
    cd->event_handler = count_event;
    // The other processor's reads move the shared board clock too: a Compare written
    // after Count already passed it would match only after a full wrap, so write again.
    while (mips_next_event(1000, cd) == -ETIME && !(read_c0_cause() & kCausePendingIp7)) {
    }
    wait_timer_pending();
    EXPECT_EQ(generic_handle_irq(136), 0);
    EXPECT_FALSE(read_c0_cause() & kCausePendingIp7);
    cd->event_handler = handler;
  };
  env.run_both(fire, fire);
  EXPECT_EQ(events_seen[0], 1);
  EXPECT_EQ(events_seen[1], 1);
}

KERNEL_TEST_ON(VirtualBoard, Time, NoCounterRateNoClockEvents) {
  cpu_probe();
  unsigned saved = mips_hpt_frequency;
  mips_hpt_frequency = 0;
  EXPECT_EQ(r4k_clockevent_init(), -ENXIO);
  mips_hpt_frequency = saved;
}

int perf_handled() { return IRQ_HANDLED; }

KERNEL_TEST_ON(VirtualBoard, Time, PerformanceInterruptOnTheTimerLineIsServedFirst) {
  cpu_probe();
  perf_irq = perf_handled;
  write_c0_compare(read_c0_count() + 100);
  wait_timer_pending();
  EXPECT_EQ(c0_compare_interrupt(136, nullptr), IRQ_HANDLED);
  EXPECT_TRUE(read_c0_cause() & kCausePendingIp7);  // the timer itself is left pending
  perf_irq = null_perf_irq;
  EXPECT_EQ(c0_compare_interrupt(136, nullptr), IRQ_HANDLED);
  EXPECT_FALSE(read_c0_cause() & kCausePendingIp7);
}

// --- vDSO ------------------------------------------------------------------------------

KERNEL_TEST(Vdso, DataPageFollowsTheTimekeeper) {
  vdso_data* d = vdso_data_page();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(d) & (PAGE_SIZE - 1), 0u);
  EXPECT_GE(reinterpret_cast<uintptr_t>(d), 0x80000000u);  // a page of RAM
  EXPECT_LT(reinterpret_cast<uintptr_t>(d), 0xE0000000u);
  std::memset(d, 0, sizeof(*d));
  d->tz_minuteswest = 11;
  d->tz_dsttime = 22;

  clocksource cs = clocksource_wktmr;
  krevo::timekeeper tk{};
  tk.mono = {&cs, cs.read, 0xFFFF, 1234, 77, 9, 5ull << 9, 0};
  tk.wall_sec = 0x1'0000'0002ll;
  tk.wall_to_mono = {-100, 500};
  update_vsyscall(&tk);
  EXPECT_EQ(d->seq_count, 2u);
  EXPECT_EQ(d->xtime_sec, 0x1'0000'0002ull);
  EXPECT_EQ(d->xtime_nsec, 5ull << 9);
  EXPECT_EQ(d->wall_to_mono_sec, static_cast<u32>(-100));
  EXPECT_EQ(d->wall_to_mono_nsec, 500u);
  EXPECT_EQ(d->cs_shift, 9u);
  EXPECT_EQ(d->clock_mode, VDSO_CLOCK_NONE);
  EXPECT_EQ(d->cs_mult, 0u);  // mode 0: the counter words are left alone
  EXPECT_EQ(d->cs_cycle_last, 0u);
  krevo::sys_tz = {60, 1};
  update_vsyscall_tz();
  EXPECT_EQ(d->tz_minuteswest, 11);  // mode 0: time zone unchanged
  EXPECT_EQ(d->tz_dsttime, 22);

  cs.archdata.vdso_clock_mode = VDSO_CLOCK_R4K;
  update_vsyscall(&tk);
  EXPECT_EQ(d->seq_count, 4u);
  EXPECT_EQ(d->clock_mode, VDSO_CLOCK_R4K);
  EXPECT_EQ(d->cs_mult, 77u);
  EXPECT_EQ(d->cs_cycle_last, 1234u);
  EXPECT_EQ(d->cs_mask, 0xFFFFu);
  update_vsyscall_tz();
  EXPECT_EQ(d->tz_minuteswest, 60);
  EXPECT_EQ(d->tz_dsttime, 1);
  krevo::sys_tz = {0, 0};
}

u32 word_at(const vdso_image& img, u32 offset) {
  auto* p = static_cast<const u8*>(page_address(img.pages[offset >> PAGE_SHIFT]));
  u32 w;
  std::memcpy(&w, p + (offset & (PAGE_SIZE - 1)), 4);
  return w;
}

KERNEL_TEST(Vdso, CodeImageHasTheTrampolinesAtTheirOffsets) {
  ASSERT_EQ(init_vdso(), 0);
  ASSERT_GE(vdso_code.npages, 1u);
  EXPECT_EQ(vdso_code.size, vdso_code.npages * PAGE_SIZE);
  EXPECT_EQ(word_at(vdso_code, 0), 0x464C457Fu);                             // an ELF image
  EXPECT_EQ(word_at(vdso_code, VDSO_RT_SIGRETURN_OFFSET), 0x24021061u);      // li v0, 4193
  EXPECT_EQ(word_at(vdso_code, VDSO_RT_SIGRETURN_OFFSET + 4), 0x0000000Cu);  // syscall
  EXPECT_EQ(word_at(vdso_code, VDSO_SIGRETURN_OFFSET), 0x24021017u);         // li v0, 4119
  EXPECT_EQ(word_at(vdso_code, VDSO_SIGRETURN_OFFSET + 4), 0x0000000Cu);
}

// A new program's address space gets the delay-slot page at the top of the stack area,
// the data page and, right after it, the code.
KERNEL_TEST(Vdso, ExecMapsTheDelaySlotPageTheDataPageAndTheCode) {
  ASSERT_EQ(init_vdso(), 0);
  vm_area_cache_init();
  mmap_init();
  sysctl_overcommit_memory = OVERCOMMIT_ALWAYS;
  mm_struct mm{ATOMIC_INIT(1), nullptr, nullptr, {}, {}};
  unsigned long dir = __get_free_page(GFP_KERNEL);
  pgd_init(dir);
  mm.pgd = reinterpret_cast<pgd_t*>(dir);
  mm.mmap_base = TASK_UNMAPPED_BASE;
  mm.get_unmapped_area = arch_get_unmapped_area;
  signal_struct sig{};
  sig.rlim[RLIMIT_AS] = sig.rlim[RLIMIT_DATA] = {RLIM_INFINITY, RLIM_INFINITY};
  signal_struct* saved_sig = current->signal;
  current->signal = &sig;
  mm_struct* saved = current->mm;
  current->mm = &mm;
  vmacache_flush(current);
  ASSERT_EQ(arch_setup_additional_pages(nullptr, 0), 0);
  vm_area_struct* data = mm.mmap;
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->start, TASK_UNMAPPED_BASE);
  EXPECT_EQ(data->end, TASK_UNMAPPED_BASE + PAGE_SIZE);
  EXPECT_EQ(data->flags & (VM_READ | VM_WRITE | VM_EXEC), VM_READ);
  EXPECT_TRUE(data->flags & VM_PFNMAP);
  pte_t* data_pte = pte_offset_map(pgd_offset(&mm, data->start), data->start);
  EXPECT_EQ(pte_pfn(*data_pte), __pa(vdso_data_page()) >> PAGE_SHIFT) << "the data page is mapped at once";
  vm_area_struct* code = data->next;
  ASSERT_NE(code, nullptr);
  EXPECT_EQ(code->start, data->end);
  EXPECT_EQ(code->end - code->start, vdso_code.size);
  EXPECT_EQ(code->flags & (VM_READ | VM_WRITE | VM_EXEC), VM_READ | VM_EXEC);
  ASSERT_NE(code->private_data, nullptr);
  EXPECT_EQ(static_cast<vm_special_mapping*>(code->private_data)->pages, vdso_code.pages);
  EXPECT_EQ(mm.context.vdso, reinterpret_cast<void*>(code->start));
  vm_area_struct* dsemul = code->next;
  ASSERT_NE(dsemul, nullptr);
  EXPECT_EQ(dsemul->start, DSEMUL_PAGE);
  EXPECT_EQ(dsemul->end, DSEMUL_PAGE + PAGE_SIZE);
  EXPECT_EQ(dsemul->flags & (VM_READ | VM_WRITE | VM_EXEC), VM_READ | VM_WRITE | VM_EXEC);
  EXPECT_EQ(dsemul->next, nullptr);

  // A second set-up replaces the delay-slot page and maps another pair; the lock is free
  // again.
  EXPECT_EQ(arch_setup_additional_pages(nullptr, 0), 0);
  EXPECT_EQ(mm.map_count, 5);
  vm_area_struct* again = find_vma(&mm, DSEMUL_PAGE);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->start, DSEMUL_PAGE);
  EXPECT_EQ(again->end, DSEMUL_PAGE + PAGE_SIZE);
  EXPECT_EQ(down_write_killable(&mm.mmap_sem), 0);
  up_write(&mm.mmap_sem);
  exit_mmap(&mm);
  free_pages(dir, 0);
  current->mm = saved;
  current->signal = saved_sig;
  vmacache_flush(current);
  sysctl_overcommit_memory = OVERCOMMIT_GUESS;
  percpu_counter_destroy(&vm_committed_as);
}

}  // namespace
